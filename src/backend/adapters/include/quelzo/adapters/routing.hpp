#pragma once
// A route is declared once, with what its body, query and path parameters must look like; the checks run before
// the handler, so a handler only ever sees input that passed them. Every route group registers through a Router:
//
//   void setup_history_routes(Router& router) {
//     router.get("/api/history/matches")
//         .query(Param::integer("limit").range(1, 200).fallback(50))
//         .query(Param::integer("offset").at_least(0).fallback(0))
//         .handle([](const RouteRequest& req) { return list_matches(req.query["limit"], req.query["offset"]); });
//     router.post("/api/profiles/{user_id}/rename")
//         .path(Param::text("user_id"))
//         .body(Body::object().field(Param::text("name")))
//         .handle([](const RouteRequest& req) { ... });
//   }
//
// Refusals: a body, query or path value that fails its declaration answers 422 with {"detail": [{loc, msg, type}]},
// and so does a body nested deeper than JSON_MAX_DEPTH levels (refused while it is parsed, before any value of it is
// built or turned back into text); a state-changing request (POST, PUT, PATCH, DELETE) from a foreign browser origin
// answers 403. An exception that leaves a handler answers 500 (the application logs it) and the server goes on.
//
// A path parameter is a whole segment ("/api/users/{user_id}/stats"); it matches one or more characters other than
// "/" of the path as sent, and is decoded after matching ("a%2Fb" is the one value "a/b"). HEAD requests are
// answered by the GET routes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quelzo/adapters/http_server.hpp"
#include "quelzo/adapters/response_utils.hpp"

namespace quelzo::adapters {

inline constexpr int JSON_MAX_DEPTH = 64;  // levels of arrays and objects in a body, the body itself included

enum class ParamType { INTEGER, NUMBER, BOOLEAN, TEXT, ANY, WHOLE_NUMBER };

// One typed value: a query or path parameter, or a field of a JSON body. Required unless it has a fallback or is
// marked optional. Builders return a modified copy so declarations chain on temporaries.
class Param {
 public:
  static Param integer(std::string name);
  static Param number(std::string name);
  static Param boolean(std::string name);
  static Param text(std::string name);
  static Param any(std::string name);  // body fields only: any JSON value
  // A number truncated toward zero, or a text holding a whole number of any length; the value is a real, so that a
  // number too large for any integer still reaches a handler that clamps it.
  static Param whole_number(std::string name);

  Param range(double min, double max) const;  // inclusive
  Param at_least(double min) const;
  Param at_most(double max) const;
  Param within_int() const;  // what an int holds: the stores keep such values as given, nothing larger
  Param one_of(std::vector<std::string> choices) const;  // text only
  Param fallback(Json value) const;  // used when the value is absent (or null in a body)
  Param optional() const;            // absent stays absent

  const std::string& name() const { return name_; }
  ParamType type() const { return type_; }

  // Checks a text value (query or path). The typed value, or the refusal's message.
  struct Outcome {
    std::optional<Json> value;
    std::string error;       // empty when accepted
    std::string error_type;  // machine-readable kind of refusal
  };
  Outcome check_text(const std::string& text) const;
  Outcome check_json(const Json& value) const;
  bool required() const { return !optional_ && !fallback_; }
  const std::optional<Json>& fallback_value() const { return fallback_; }

 private:
  Param(std::string name, ParamType type) : name_(std::move(name)), type_(type) {}
  Outcome check_bounds(Json value) const;

  std::string name_;
  ParamType type_;
  std::optional<double> min_;
  std::optional<double> max_;
  std::vector<std::string> choices_;
  std::optional<Json> fallback_;
  bool optional_ = false;
};

// What a route reads from its body.
class Body {
 public:
  static Body none();             // nothing is read (the default)
  static Body object();           // a JSON object, required
  static Body optional_object();  // a JSON object, or no body at all (then {})
  Body field(Param field) const;  // a checked field of the object; fallbacks are filled in

  bool reads_body() const { return kind_ != Kind::NONE; }
  bool body_required() const { return kind_ == Kind::REQUIRED; }
  const std::vector<Param>& fields() const { return fields_; }

 private:
  enum class Kind { NONE, REQUIRED, OPTIONAL };
  explicit Body(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::vector<Param> fields_;
};

// The checked input of one request.
struct RouteRequest {
  const HttpRequest& http;
  Json body = Json::object();   // the checked object; {} for routes that read no body
  Json query = Json::object();  // declared query parameters, typed; absent optional ones are missing
  Json path = Json::object();   // declared path parameters, typed
};

using JsonHandler = std::function<Json(const RouteRequest&)>;  // answered with HTTP 200
using RawHandler = std::function<void(const RouteRequest&, HttpResponse&)>;

// Whether a browser request's origin may drive the API; requests without an Origin header always may.
using OriginCheck = std::function<bool(const HttpRequest&)>;

class Router;

// Collects one route's declaration; `handle` registers it. Routes answer in registration order, first match wins.
class RouteBuilder {
 public:
  RouteBuilder& body(Body body);
  RouteBuilder& query(Param param);
  RouteBuilder& path(Param param);  // declares the type of a "{name}" segment (text when undeclared)
  void handle(JsonHandler handler);
  void handle_raw(RawHandler handler);

 private:
  friend class Router;
  RouteBuilder(Router& router, std::string method, std::string path);

  Router& router_;
  std::string method_;
  std::string path_;
  Body body_ = Body::none();
  std::vector<Param> query_;
  std::vector<Param> path_params_;
};

// One declared route, as registered.
struct RouteInfo {
  std::string method;
  std::string path;
};

class Router {
 public:
  // `origin_allowed` is consulted for state-changing methods; empty allows every origin.
  explicit Router(OriginCheck origin_allowed = {});
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  RouteBuilder get(std::string path);
  RouteBuilder post(std::string path);
  RouteBuilder put(std::string path);
  RouteBuilder patch(std::string path);
  RouteBuilder del(std::string path);

  const std::vector<RouteInfo>& routes() const { return routes_; }

  // Answers `req` with the first route that matches its method and path; false when none does. Routes are
  // registered before serving starts; dispatching is safe from several threads at once.
  bool dispatch(const HttpRequest& req, HttpResponse& res) const;

 private:
  friend class RouteBuilder;
  struct Compiled;
  void add(RouteBuilder& route, RawHandler handler);

  OriginCheck origin_allowed_;
  std::vector<RouteInfo> routes_;
  std::vector<Compiled> compiled_;
};

// Writes `body` as the JSON answer with `status`.
void send_json(HttpResponse& res, const Json& body, int status = 200);

// A body's JSON text, or absent with the 422 answer's body (not JSON, or nested deeper than JSON_MAX_DEPTH).
struct ParsedBody {
  std::optional<Json> value;
  Json refusal;
};
ParsedBody parse_body(const std::string& text);

// The 422 answer: {"detail": [{"loc": loc, "msg": msg, "type": type}]}.
Json validation_error(const std::vector<std::string>& loc, const std::string& msg, const std::string& type);

}  // namespace quelzo::adapters
