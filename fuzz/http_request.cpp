// Raw bytes as a connection brings them: the request parser with the server's limits, then the router with
// routes that declare every kind of check (path, query and body parameters). Nothing may crash or hang; every
// request is either refused or answered.
#include <cstdint>
#include <string_view>

#include "quelzo/adapters/http_server.hpp"
#include "quelzo/adapters/routing.hpp"

using namespace quelzo::adapters;

namespace {

const Router& router() {
  static Router* routes = [] {
    auto* r = new Router([](const HttpRequest& req) { return req.get_header_value("Origin").empty(); });
    r->get("/api/history/matches")
        .query(Param::integer("limit").range(1, 200).fallback(50))
        .query(Param::integer("offset").at_least(0).fallback(0))
        .handle([](const RouteRequest& req) { return Json{{"limit", req.query["limit"]}}; });
    r->get("/api/users/{user_id}/stats").path(Param::text("user_id")).handle([](const RouteRequest& req) {
      return Json{{"id", req.path["user_id"]}};
    });
    r->put("/api/users/{user_id}")
        .path(Param::text("user_id"))
        .body(Body::object()
                  .field(Param::text("name").optional())
                  .field(Param::boolean("is_biathlete").optional())
                  .field(Param::number("rifle_offset_x").range(-1000, 1000).optional())
                  .field(Param::whole_number("laser_cooldown_ms").range(0, 5000).optional()))
        .handle([](const RouteRequest& req) { return req.body; });
    r->post("/api/detection/mode")
        .body(Body::object().field(Param::text("mode").one_of({"absolute", "adaptive", "auto"})))
        .handle([](const RouteRequest& req) { return req.body; });
    r->post("/api/match/end").body(Body::optional_object().field(Param::any("final_time").optional()))
        .handle([](const RouteRequest& req) { return req.body; });
    return r;
  }();
  return *routes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto request = parse_http_request(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request) return 0;
  HttpResponse response;
  router().dispatch(*request, response);
  return 0;
}
