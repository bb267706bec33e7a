// A request body on its own: the depth-limited JSON parse, then the checks of a route's declared fields (every
// parameter kind, bounds, choices, fallbacks). A body is refused with 422 or handed over checked, never more.
#include <cstdint>
#include <string>

#include "quelzo/adapters/routing.hpp"

using namespace quelzo::adapters;

namespace {

const Router& router() {
  static Router* routes = [] {
    auto* r = new Router;
    r->post("/check")
        .body(Body::object()
                  .field(Param::text("name"))
                  .field(Param::integer("count").range(0, 100).fallback(5))
                  .field(Param::number("x").at_least(-1e6).optional())
                  .field(Param::whole_number("ms").at_most(1e9).optional())
                  .field(Param::boolean("flag").optional())
                  .field(Param::text("mode").one_of({"a", "b"}).optional())
                  .field(Param::any("extra").optional()))
        .handle([](const RouteRequest& req) { return Json{{"dump", req.body.dump()}}; });
    return r;
  }();
  return *routes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const ParsedBody parsed = parse_body(text);
  if (parsed.value) (void)parsed.value->dump();
  HttpRequest request;
  request.method = "POST";
  request.target = request.path = "/check";
  request.headers.emplace("Content-Type", "application/json");
  request.body = text;
  HttpResponse response;
  router().dispatch(request, response);
  return 0;
}
