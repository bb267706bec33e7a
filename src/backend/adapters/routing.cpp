#include "quelzo/adapters/routing.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>
#include <stdexcept>

#include <fmt/format.h>

namespace quelzo::adapters {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string format_bound(double value) {
  if (std::floor(value) == value && std::abs(value) < 1e15) return fmt::format("{}", static_cast<long long>(value));
  return fmt::format("{}", value);
}

std::optional<std::int64_t> parse_integer(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (*first == '+') ++first;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

std::optional<double> parse_number(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<bool> parse_boolean(const std::string& text) {
  const std::string t = lower(text);
  if (t == "true" || t == "1" || t == "yes" || t == "on") return true;
  if (t == "false" || t == "0" || t == "no" || t == "off") return false;
  return std::nullopt;
}

// "150", " -3 ", "+0042": an optional sign and digits, spaces around allowed.
std::optional<double> parse_whole_number(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::size_t digits = begin;
  if (digits < end && (text[digits] == '-' || text[digits] == '+')) ++digits;
  if (digits == end || !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(digits),
                                    text.begin() + static_cast<std::ptrdiff_t>(end),
                                    [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  // Beyond the range of a double the value is an infinity, which still clamps.
  return std::strtod(text.substr(begin, end - begin).c_str(), nullptr);
}

Param::Outcome refuse(std::string msg, std::string type) { return {std::nullopt, std::move(msg), std::move(type)}; }

// "/api/matches/{match_id}" -> "/api/matches/([^/]+)" and the names in order; everything else is literal.
std::string path_pattern(const std::string& path, std::vector<std::string>& names) {
  static const std::string special = R"(\^$.|?*+()[]{})";
  std::string pattern;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '{') {
      const auto close = path.find('}', i);
      if (close == std::string::npos) throw std::invalid_argument("unclosed '{' in route path " + path);
      names.push_back(path.substr(i + 1, close - i - 1));
      pattern += "([^/]+)";
      i = close;
      continue;
    }
    if (special.find(path[i]) != std::string::npos) pattern += '\\';
    pattern += path[i];
  }
  return pattern;
}

bool changes_state(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace

// --- Param ---------------------------------------------------------------------------------------------------

Param Param::integer(std::string name) { return Param(std::move(name), ParamType::INTEGER); }
Param Param::number(std::string name) { return Param(std::move(name), ParamType::NUMBER); }
Param Param::boolean(std::string name) { return Param(std::move(name), ParamType::BOOLEAN); }
Param Param::text(std::string name) { return Param(std::move(name), ParamType::TEXT); }
Param Param::any(std::string name) { return Param(std::move(name), ParamType::ANY); }
Param Param::whole_number(std::string name) { return Param(std::move(name), ParamType::WHOLE_NUMBER); }

Param Param::range(double min, double max) const {
  Param p = *this;
  p.min_ = min;
  p.max_ = max;
  return p;
}
Param Param::at_least(double min) const {
  Param p = *this;
  p.min_ = min;
  return p;
}
Param Param::at_most(double max) const {
  Param p = *this;
  p.max_ = max;
  return p;
}
Param Param::one_of(std::vector<std::string> choices) const {
  Param p = *this;
  p.choices_ = std::move(choices);
  return p;
}
Param Param::fallback(Json value) const {
  Param p = *this;
  p.fallback_ = std::move(value);
  return p;
}
Param Param::optional() const {
  Param p = *this;
  p.optional_ = true;
  return p;
}

Param::Outcome Param::check_bounds(Json value) const {
  if (value.is_number()) {
    const double v = value.get<double>();
    if (min_ && v < *min_) return refuse("Input should be greater than or equal to " + format_bound(*min_), "greater_than_equal");
    if (max_ && v > *max_) return refuse("Input should be less than or equal to " + format_bound(*max_), "less_than_equal");
  }
  if (value.is_string() && !choices_.empty() &&
      std::find(choices_.begin(), choices_.end(), value.get<std::string>()) == choices_.end()) {
    std::string list;
    for (std::size_t i = 0; i < choices_.size(); ++i) list += (i ? ", '" : "'") + choices_[i] + "'";
    return refuse("Input should be one of " + list, "enum");
  }
  return {std::move(value), "", ""};
}

Param::Outcome Param::check_text(const std::string& text) const {
  switch (type_) {
    case ParamType::INTEGER:
      if (auto v = parse_integer(text)) return check_bounds(Json(*v));
      return refuse("Input should be a valid integer", "int_parsing");
    case ParamType::NUMBER:
      if (auto v = parse_number(text)) return check_bounds(Json(*v));
      return refuse("Input should be a valid number", "float_parsing");
    case ParamType::BOOLEAN:
      if (auto v = parse_boolean(text)) return check_bounds(Json(*v));
      return refuse("Input should be a valid boolean", "bool_parsing");
    case ParamType::TEXT:
    case ParamType::ANY: return check_bounds(Json(text));
    case ParamType::WHOLE_NUMBER:
      if (auto v = parse_whole_number(text)) return check_bounds(Json(*v));
      return refuse("Input should be a valid integer, unable to parse string as an integer", "int_parsing");
  }
  return refuse("Unsupported parameter type", "type_error");
}

Param::Outcome Param::check_json(const Json& value) const {
  switch (type_) {
    case ParamType::INTEGER:
      if (value.is_number_integer()) return check_bounds(value);
      if (value.is_number_float()) {
        const double v = value.get<double>();
        if (std::isfinite(v) && std::floor(v) == v && std::abs(v) < 9.0e15)
          return check_bounds(Json(static_cast<std::int64_t>(v)));
        return refuse("Input should be a valid integer, got a number with a fractional part", "int_from_float");
      }
      return refuse("Input should be a valid integer", "int_type");
    case ParamType::NUMBER:
      if (value.is_number()) return check_bounds(value);
      return refuse("Input should be a valid number", "float_type");
    case ParamType::BOOLEAN:
      if (value.is_boolean()) return check_bounds(value);
      return refuse("Input should be a valid boolean", "bool_type");
    case ParamType::TEXT:
      if (value.is_string()) return check_bounds(value);
      return refuse("Input should be a valid string", "string_type");
    case ParamType::ANY: return check_bounds(value);
    case ParamType::WHOLE_NUMBER:
      if (value.is_number()) return check_bounds(Json(std::trunc(value.get<double>())));
      if (value.is_string()) return check_text(value.get<std::string>());
      return refuse("Input should be a valid integer", "int_type");
  }
  return refuse("Unsupported parameter type", "type_error");
}

// --- Body ----------------------------------------------------------------------------------------------------

Body Body::none() { return Body(Kind::NONE); }
Body Body::object() { return Body(Kind::REQUIRED); }
Body Body::optional_object() { return Body(Kind::OPTIONAL); }
Body Body::field(Param field) const {
  Body b = *this;
  if (b.kind_ == Kind::NONE) b.kind_ = Kind::REQUIRED;
  b.fields_.push_back(std::move(field));
  return b;
}

// --- Answers -------------------------------------------------------------------------------------------------

void send_json(httplib::Response& res, const Json& body, int status) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

Json validation_error(const std::vector<std::string>& loc, const std::string& msg, const std::string& type) {
  Json item = Json::object();
  item["loc"] = loc;
  item["msg"] = msg;
  item["type"] = type;
  Json body = Json::object();
  body["detail"] = Json::array({item});
  return body;
}

// --- RouteBuilder --------------------------------------------------------------------------------------------

RouteBuilder::RouteBuilder(Router& router, std::string method, std::string path)
    : router_(router), method_(std::move(method)), path_(std::move(path)) {}

RouteBuilder& RouteBuilder::body(Body body) {
  body_ = std::move(body);
  return *this;
}
RouteBuilder& RouteBuilder::query(Param param) {
  query_.push_back(std::move(param));
  return *this;
}
RouteBuilder& RouteBuilder::path(Param param) {
  path_params_.push_back(std::move(param));
  return *this;
}

void RouteBuilder::handle(JsonHandler handler) {
  router_.add(*this, [handler = std::move(handler)](const RouteRequest& req, httplib::Response& res) {
    send_json(res, handler(req));
  });
}

void RouteBuilder::handle_raw(RawHandler handler) { router_.add(*this, std::move(handler)); }

// --- Router --------------------------------------------------------------------------------------------------

Router::Router(httplib::Server& server, OriginCheck origin_allowed)
    : server_(server), origin_allowed_(std::move(origin_allowed)) {}

RouteBuilder Router::get(std::string path) { return RouteBuilder(*this, "GET", std::move(path)); }
RouteBuilder Router::post(std::string path) { return RouteBuilder(*this, "POST", std::move(path)); }
RouteBuilder Router::put(std::string path) { return RouteBuilder(*this, "PUT", std::move(path)); }
RouteBuilder Router::patch(std::string path) { return RouteBuilder(*this, "PATCH", std::move(path)); }
RouteBuilder Router::del(std::string path) { return RouteBuilder(*this, "DELETE", std::move(path)); }

namespace {

struct CompiledRoute {
  std::string method;
  std::vector<std::string> path_names;
  std::vector<Param> path_params;  // one per name, text where undeclared
  std::vector<Param> query;
  Body body = Body::none();
  RawHandler handler;
  OriginCheck origin_allowed;
};

// The checked request, or false after answering the refusal.
bool check_request(const CompiledRoute& route, const httplib::Request& http, httplib::Response& res,
                   RouteRequest& out) {
  if (route.origin_allowed && changes_state(route.method) && !route.origin_allowed(http)) {
    send_json(res, Json{{"detail", "Cross-origin request refused"}}, 403);
    return false;
  }
  for (std::size_t i = 0; i < route.path_params.size(); ++i) {
    const std::string text = i + 1 < http.matches.size() ? http.matches[i + 1].str() : std::string();
    auto outcome = route.path_params[i].check_text(text);
    if (!outcome.value) {
      send_json(res, validation_error({"path", route.path_params[i].name()}, outcome.error, outcome.error_type), 422);
      return false;
    }
    out.path[route.path_params[i].name()] = *outcome.value;
  }
  for (const auto& param : route.query) {
    if (!http.has_param(param.name().c_str())) {
      if (param.fallback_value()) {
        out.query[param.name()] = *param.fallback_value();
      } else if (param.required()) {
        send_json(res, validation_error({"query", param.name()}, "Field required", "missing"), 422);
        return false;
      }
      continue;
    }
    auto outcome = param.check_text(http.get_param_value(param.name().c_str()));
    if (!outcome.value) {
      send_json(res, validation_error({"query", param.name()}, outcome.error, outcome.error_type), 422);
      return false;
    }
    out.query[param.name()] = *outcome.value;
  }
  if (!route.body.reads_body()) return true;

  const bool empty = std::all_of(http.body.begin(), http.body.end(), [](unsigned char c) { return std::isspace(c); });
  if (empty) {
    if (route.body.body_required()) {
      send_json(res, validation_error({"body"}, "Field required", "missing"), 422);
      return false;
    }
    out.body = Json::object();
  } else {
    Json parsed = Json::parse(http.body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) {
      send_json(res, validation_error({"body"}, "JSON decode error", "json_invalid"), 422);
      return false;
    }
    if (!parsed.is_object()) {
      send_json(res, validation_error({"body"}, "Input should be a valid dictionary", "dict_type"), 422);
      return false;
    }
    out.body = std::move(parsed);
  }
  for (const auto& field : route.body.fields()) {
    auto it = out.body.find(field.name());
    const bool absent = it == out.body.end() || (it->is_null() && !field.required());
    if (absent) {
      if (field.fallback_value()) {
        out.body[field.name()] = *field.fallback_value();
      } else if (field.required()) {
        send_json(res, validation_error({"body", field.name()}, "Field required", "missing"), 422);
        return false;
      }
      continue;
    }
    auto outcome = field.check_json(*it);
    if (!outcome.value) {
      send_json(res, validation_error({"body", field.name()}, outcome.error, outcome.error_type), 422);
      return false;
    }
    *it = *outcome.value;
  }
  return true;
}

}  // namespace

void Router::add(RouteBuilder& route, RawHandler handler) {
  CompiledRoute compiled;
  compiled.method = route.method_;
  const std::string pattern = path_pattern(route.path_, compiled.path_names);
  for (const auto& name : compiled.path_names) {
    auto declared = std::find_if(route.path_params_.begin(), route.path_params_.end(),
                                 [&](const Param& p) { return p.name() == name; });
    compiled.path_params.push_back(declared != route.path_params_.end() ? *declared : Param::text(name));
  }
  for (const auto& declared : route.path_params_)
    if (std::find(compiled.path_names.begin(), compiled.path_names.end(), declared.name()) == compiled.path_names.end())
      throw std::invalid_argument("path parameter " + declared.name() + " is not in " + route.path_);
  compiled.query = route.query_;
  compiled.body = route.body_;
  compiled.handler = std::move(handler);
  compiled.origin_allowed = origin_allowed_;

  httplib::Server::Handler wrapped = [compiled = std::move(compiled)](const httplib::Request& http,
                                                                      httplib::Response& res) {
    RouteRequest request{http};
    if (!check_request(compiled, http, res, request)) return;
    compiled.handler(request, res);
  };
  const std::string& method = route.method_;
  if (method == "GET")
    server_.Get(pattern, std::move(wrapped));
  else if (method == "POST")
    server_.Post(pattern, std::move(wrapped));
  else if (method == "PUT")
    server_.Put(pattern, std::move(wrapped));
  else if (method == "PATCH")
    server_.Patch(pattern, std::move(wrapped));
  else if (method == "DELETE")
    server_.Delete(pattern, std::move(wrapped));
  else
    throw std::invalid_argument("unsupported method " + method);
  routes_.push_back(RouteInfo{route.method_, route.path_});
}

}  // namespace quelzo::adapters
