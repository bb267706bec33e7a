/*
 * Matches HTTP requests to declared routes, checks their parameters and body, and hands the
 * handler typed JSON values. A RouteBuilder collects a route's declaration until one of its handle
 * methods passes it to Router::add, which compiles the path and stores the route. Router::dispatch
 * then finds the first route that fits, applies the origin check, lets check_request validate
 * path, query and body in that order, and calls the handler only when all of them pass. Background
 * handlers run on threads of their own, counted in a shared BackgroundCalls that the router waits
 * for when it is destroyed.
 */
#include "quelzo/adapters/routing.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "quelzo/adapters/middleware.hpp"
#include "quelzo/adapters/response_utils.hpp"
#include "quelzo/application/storage_health.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::adapters {
namespace {

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes from 0x80 up.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Writes a whole bound without decimals for the error messages: 100.0 becomes "100" and 0.5 stays
// "0.5". The size limit keeps the cast within the range of long long.
std::string format_bound(double value) {
  if (std::floor(value) == value && std::abs(value) < 1e15) return fmt::format("{}", static_cast<long long>(value));
  return fmt::format("{}", value);
}

// The whole text must be the number: "42" and "-7" pass, while "4x", " 4" and a value beyond 64
// bits are refused. std::from_chars does not accept a leading plus, so it is skipped beforehand.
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
  // std::strtod skips leading spaces by itself, so they have to be refused before it runs.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The end test refuses trailing characters such as "1.5x"; the finite test refuses "inf", "nan"
  // and overflows such as "1e999", which JSON could not carry.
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
  // Needs at least one digit after the sign and nothing but digits up to the end, so "", "-" and
  // "12.5" are refused.
  if (digits == end || !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(digits),
                                    text.begin() + static_cast<std::ptrdiff_t>(end),
                                    [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  // Beyond the range of a double the value is an infinity, which still clamps.
  return std::strtod(text.substr(begin, end - begin).c_str(), nullptr);
}

// An outcome without a value is a refusal; check_request puts its message and type into the 422
// answer.
Param::Outcome refuse(std::string msg, std::string type) { return {std::nullopt, std::move(msg), std::move(type)}; }

// One segment of a route's path: literal text, or a parameter (`param` true, `text` its name).
struct Segment {
  std::string text;
  bool param = false;
};

// Keeps empty pieces: "/api/" gives "", "api" and "", so a trailing slash makes a different path.
// The views point into the path's own text, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return segments;
    start = slash + 1;
  }
}

// "/api/matches/{match_id}" -> "", "api", "matches", {match_id}.
std::vector<Segment> compile_path(const std::string& path) {
  std::vector<Segment> segments;
  for (const auto part : split_path(path)) {
    const auto open = part.find('{');
    if (open == std::string_view::npos) {
      if (part.find('}') != std::string_view::npos) throw std::invalid_argument("stray '}' in route path " + path);
      segments.push_back({std::string(part), false});
      continue;
    }
    if (part.find('}') == std::string_view::npos) throw std::invalid_argument("unclosed '{' in route path " + path);
    // The smallest parameter is a brace, one character and a brace, so "{}" is refused for having
    // no name, and "x{id}" because the parameter does not fill its segment.
    if (open != 0 || part.back() != '}' || part.size() < 3)
      throw std::invalid_argument("a path parameter must be a whole segment in route path " + path);
    segments.push_back({std::string(part.substr(1, part.size() - 2)), true});
  }
  return segments;
}

// The parameters' decoded texts when the path as sent matches, in order. Segments are split before they are
// decoded, so an encoded "/" stays inside its segment.
std::optional<std::vector<std::string>> match_path(const std::vector<Segment>& route, std::string_view raw_path) {
  const auto parts = split_path(raw_path);
  if (parts.size() != route.size()) return std::nullopt;
  std::vector<std::string> values;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // An empty segment does not fill a parameter: "/api/users/" does not match
    // "/api/users/{user_id}".
    if (route[i].param && parts[i].empty()) return std::nullopt;
    std::string part = decode_url(parts[i], false);
    if (route[i].param)
      values.push_back(std::move(part));
    else if (part != route[i].text)
      return std::nullopt;
  }
  return values;
}

// Decides which routes the origin check in dispatch applies to.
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

// The setters from here to optional() change a copy and return it, so a Param can be shared
// between routes, and a result that is not used has no effect. This one sets both ends at once,
// replacing bounds set earlier in the chain.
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
// Lets a handler read the value with get<int>() without narrowing it: where int has 32 bits,
// 2147483648 is refused.
Param Param::within_int() const {
  return range(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
}
Param Param::one_of(std::vector<std::string> choices) const {
  Param p = *this;
  p.choices_ = std::move(choices);
  return p;
}
Param Param::max_length(std::size_t characters) const {
  Param p = *this;
  p.max_length_ = characters;
  return p;
}
// The value goes into the request as it is, without passing the checks, so it has to satisfy the
// parameter's own rules already.
Param Param::fallback(Json value) const {
  Param p = *this;
  p.fallback_ = std::move(value);
  return p;
}
// Without a fallback too, an absent parameter stays out of the request, so the handler must test
// for it.
Param Param::optional() const {
  Param p = *this;
  p.optional_ = true;
  return p;
}

// The last step of both check_text and check_json. The kind of the value decides which limits
// apply: numbers are held against the range, strings against the length and the choices. The first
// broken rule is the one reported, and a value that breaks none comes back unchanged.
Param::Outcome Param::check_bounds(Json value) const {
  if (value.is_number()) {
    const double v = value.get<double>();
    // Both ends are allowed values: with range(0, 10), 0 and 10 pass and 10.5 is refused.
    if (min_ && v < *min_) return refuse("Input should be greater than or equal to " + format_bound(*min_), "greater_than_equal");
    if (max_ && v > *max_) return refuse("Input should be less than or equal to " + format_bound(*max_), "less_than_equal");
  }
  if (value.is_string() && max_length_) {
    const auto& text = value.get_ref<const std::string&>();
    // Counts characters, not bytes: in UTF-8 every byte after a character's first has the form
    // 10xxxxxx and is left out. "é" takes two bytes, 0xC3 and 0xA9, and counts as one.
    const auto characters = static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    if (characters > *max_length_)
      return refuse("String should have at most " + std::to_string(*max_length_) + " characters", "string_too_long");
  }
  if (value.is_string() && !choices_.empty() &&
      std::find(choices_.begin(), choices_.end(), value.get<std::string>()) == choices_.end()) {
    std::string list;
    // Quotes each choice and separates them with commas: a and b give 'a', 'b'.
    for (std::size_t i = 0; i < choices_.size(); ++i) list += (i ? ", '" : "'") + choices_[i] + "'";
    return refuse("Input should be one of " + list, "enum");
  }
  return {std::move(value), "", ""};
}

// Checks a value that arrived as text, as path and query parameters do, by parsing it into the
// declared type first. check_json also sends strings for whole numbers through here.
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
    // ANY does not guess a type from text: "5" stays a string.
    case ParamType::ANY: return check_bounds(Json(text));
    case ParamType::WHOLE_NUMBER:
      if (auto v = parse_whole_number(text)) return check_bounds(Json(*v));
      return refuse("Input should be a valid integer, unable to parse string as an integer", "int_parsing");
  }
  return refuse("Unsupported parameter type", "type_error");
}

// Checks a value from a JSON body, which already has a type. Text is not converted, so "5" is
// refused for INTEGER and NUMBER; WHOLE_NUMBER is the lenient type that takes both.
Param::Outcome Param::check_json(const Json& value) const {
  switch (type_) {
    case ParamType::INTEGER:
      if (value.is_number_integer()) return check_bounds(value);
      if (value.is_number_float()) {
        const double v = value.get<double>();
        // 3.0 is accepted and stored as the integer 3, while 3.5 is refused. The size limit keeps
        // the cast within the range of a 64-bit integer.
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
      // Drops the fraction towards zero, so 12.7 becomes 12 and -2.7 becomes -2, before the bounds
      // are tested. The value stays a double.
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
  // A body with fields has to be read, so NONE turns into REQUIRED here; an optional body stays
  // optional.
  if (b.kind_ == Kind::NONE) b.kind_ = Kind::REQUIRED;
  b.fields_.push_back(std::move(field));
  return b;
}

// --- Answers -------------------------------------------------------------------------------------------------

void send_json(HttpResponse& res, const Json& body, int status) {
  res.status = status;
  // Invalid UTF-8 in a string is replaced while writing; with the library's default setting, dump
  // would throw instead.
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

// Returns either a value or the refusal to send, so callers test the value first. Nesting beyond
// the limit gets an error type of its own, apart from text that is not JSON.
ParsedBody parse_body(const std::string& text) {
  auto parsed = application::parse_bounded_json<Json>(text);
  if (parsed.fault == application::JsonTextFault::TOO_DEEP)
    return {std::nullopt, validation_error({"body"}, "JSON nested deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels",
                                           "json_too_deep")};
  if (parsed.fault == application::JsonTextFault::INVALID)
    return {std::nullopt, validation_error({"body"}, "JSON decode error", "json_invalid")};
  return {std::move(parsed.value), nullptr};
}

// loc names the place of the error from the outside in, for example ["body", "name"] or ["path",
// "round_number"]. The single item is wrapped in a list under "detail".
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

// A second call replaces the body, while query and path add to their lists. Nothing reaches the
// router until one of the handle methods is called.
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

namespace {

// A database refusing writes for now is the caller's error envelope with its reason, never a 500.
Json answer_of(const JsonHandler& handler, const RouteRequest& req) {
  // Other exceptions pass through: handle_in_background catches them around this call, while
  // handle lets them travel on to the caller of dispatch.
  try {
    return handler(req);
  } catch (const application::StorageUnavailable& failure) {
    logging::get_logger("adapters.http_api")->error("{} {} not stored: {}", req.http.method, req.http.path,
                                                    failure.what());
    return error_response(failure.what());
  }
}

}  // namespace

// Wraps the JSON handler as a raw one, the only kind the router stores. An error envelope is sent
// just like any other returned value.
void RouteBuilder::handle(JsonHandler handler) {
  router_.add(*this, [handler = std::move(handler)](const RouteRequest& req, HttpResponse& res) {
    send_json(res, answer_of(handler, req));
  });
}

// --- Background calls ----------------------------------------------------------------------------------------

struct Router::BackgroundCalls : std::enable_shared_from_this<BackgroundCalls> {
  // False, without running it, when ROUTER_BACKGROUND_MAX_CALLS already run.
  bool start(std::function<void()> call) {
    {
      // One lock covers the test and the increment, so two callers cannot both take the last free
      // place. The call is counted before its thread exists, so wait_idle cannot miss it.
      std::lock_guard lock(mutex);
      if (running >= ROUTER_BACKGROUND_MAX_CALLS) return false;
      ++running;
    }
    // Detached, holding the counter alive: a waiter may wake and leave before this thread has ended.
    std::thread([self = shared_from_this(), call = std::move(call)]() mutable {
      // Nothing in this thread catches an exception, and one that left it would end the program,
      // so the call has to deal with its own.
      call();
      call = nullptr;  // what the call holds goes before the waiters are told
      std::lock_guard lock(self->mutex);
      // Counted down last, so a count of 0 means that each call has returned and let go of what it
      // held.
      --self->running;
      self->idle.notify_all();
    }).detach();
    return true;
  }

  void wait_idle() {
    std::unique_lock lock(mutex);
    // Returns at once when nothing runs. The condition is tested again after each wake-up, because
    // every finished call notifies, not just the last one.
    idle.wait(lock, [this] { return running == 0; });
  }

  std::mutex mutex;
  std::condition_variable idle;
  // Calls started and not yet finished; read and changed only under the mutex.
  std::size_t running = 0;
};

void RouteBuilder::handle_in_background(JsonHandler handler) {
  router_.add(*this, [handler = std::move(handler), calls = router_.background_](const RouteRequest& req,
                                                                               HttpResponse& res) {
    // req refers to objects of the current dispatch, so its parts are copied: the closure and its
    // thread may still run after dispatch has returned. The thread builds a new RouteRequest from
    // the copies.
    res.later = [handler, calls, http = req.http, body = req.body, query = req.query,
                 path = req.path](std::function<void(HttpResponse)> send) {
      const bool started = calls->start([=] {
        HttpResponse answer;
        try {
          send_json(answer, answer_of(handler, RouteRequest{http, body, query, path}));
        } catch (const std::exception& e) {
          logging::get_logger("adapters.http_api")->error("Unhandled error in {} {}: {}", http.method, http.path,
                                                          e.what());
          // Starts again from an empty response, so nothing set before the failure goes out with
          // the 500.
          answer = HttpResponse{};
          send_json(answer, Json{{"detail", "Internal Server Error"}}, 500);
        }
        send(std::move(answer));
      });
      if (started) return;
      // At the limit no thread was started, so the 503 is sent from here; otherwise the thread
      // does the sending.
      HttpResponse busy;
      send_json(busy, Json{{"detail", "Service Unavailable"}}, 503);
      send(std::move(busy));
    };
  });
}

void RouteBuilder::handle_raw(RawHandler handler) { router_.add(*this, std::move(handler)); }

void Router::wait_for_background_calls() const { background_->wait_idle(); }

// --- Router --------------------------------------------------------------------------------------------------

struct Router::Compiled {
  std::string method;
  std::vector<Segment> segments;
  std::vector<Param> path_params;  // one per parameter segment, text where undeclared
  std::vector<Param> query;
  Body body = Body::none();
  RawHandler handler;
};

// An empty origin_allowed switches the origin check in dispatch off.
Router::Router(OriginCheck origin_allowed)
    : origin_allowed_(std::move(origin_allowed)), background_(std::make_shared<BackgroundCalls>()) {}
// Background handlers may still use pointers they captured, so the router waits for them: objects
// destroyed after the router stay valid for those calls.
Router::~Router() { wait_for_background_calls(); }

RouteBuilder Router::get(std::string path) { return RouteBuilder(*this, "GET", std::move(path)); }
RouteBuilder Router::post(std::string path) { return RouteBuilder(*this, "POST", std::move(path)); }
RouteBuilder Router::put(std::string path) { return RouteBuilder(*this, "PUT", std::move(path)); }
RouteBuilder Router::patch(std::string path) { return RouteBuilder(*this, "PATCH", std::move(path)); }
RouteBuilder Router::del(std::string path) { return RouteBuilder(*this, "DELETE", std::move(path)); }

namespace {

// The checked request, or false after answering the refusal.
bool check_request(const std::vector<Param>& path_params, const std::vector<std::string>& path_values,
                   const std::vector<Param>& query, const Body& body, const HttpRequest& http, HttpResponse& res,
                   RouteRequest& out) {
  // Both lists run in step: add stores one Param for each parameter segment and match_path returns
  // one text for each, both in the order of the path.
  for (std::size_t i = 0; i < path_params.size(); ++i) {
    const auto& param = path_params[i];
    auto outcome = param.check_text(path_values[i]);
    if (!outcome.value) {
      send_json(res, validation_error({"path", param.name()}, outcome.error, outcome.error_type), 422);
      return false;
    }
    out.path[param.name()] = *outcome.value;
  }
  for (const auto& param : query) {
    if (!http.has_param(param.name())) {
      // A fallback is used before the parameter can be reported as missing. With neither a
      // fallback nor a requirement, the key stays out of out.query.
      if (param.fallback_value()) {
        out.query[param.name()] = *param.fallback_value();
      } else if (param.required()) {
        send_json(res, validation_error({"query", param.name()}, "Field required", "missing"), 422);
        return false;
      }
      continue;
    }
    auto outcome = param.check_text(http.get_param_value(param.name()));
    if (!outcome.value) {
      send_json(res, validation_error({"query", param.name()}, outcome.error, outcome.error_type), 422);
      return false;
    }
    out.query[param.name()] = *outcome.value;
  }
  if (!body.reads_body()) return true;

  // A body of nothing but spaces or line breaks counts as empty, like one of no bytes.
  const bool empty = std::all_of(http.body.begin(), http.body.end(), [](unsigned char c) { return std::isspace(c); });
  if (empty) {
    if (body.body_required()) {
      send_json(res, validation_error({"body"}, "Field required", "missing"), 422);
      return false;
    }
    // An absent optional body becomes an empty object, so the loop below can still fill in
    // fallbacks and the handler can look up keys.
    out.body = Json::object();
  } else {
    ParsedBody parsed = parse_body(http.body);
    if (!parsed.value) {
      send_json(res, parsed.refusal, 422);
      return false;
    }
    // Valid JSON such as [1] or 5 is refused here, since the field lookups below need an object.
    if (!parsed.value->is_object()) {
      send_json(res, validation_error({"body"}, "Input should be a valid dictionary", "dict_type"), 422);
      return false;
    }
    out.body = std::move(*parsed.value);
  }
  // Only declared fields are checked; other keys stay in the body as they came, so a handler that
  // reads one must check it itself.
  for (const auto& field : body.fields()) {
    auto it = out.body.find(field.name());
    // null counts as absent only for a field that is not required; a required field sent as null
    // goes on to check_json, which judges it by type.
    const bool absent = it == out.body.end() || (it->is_null() && !field.required());
    if (absent) {
      if (field.fallback_value()) {
        out.body[field.name()] = *field.fallback_value();
      } else if (field.required()) {
        send_json(res, validation_error({"body", field.name()}, "Field required", "missing"), 422);
        return false;
      }
      // An optional field sent as null keeps its null in the body, so a handler can still tell it
      // from a key that was not sent.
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

// Checks the whole declaration before storing it, so a mistake throws while the routes are being
// set up and leaves the lists as they were. The lists grow without a lock while dispatch reads
// them, so routes have to be added before requests come in.
void Router::add(RouteBuilder& route, RawHandler handler) {
  static const std::vector<std::string> methods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  if (std::find(methods.begin(), methods.end(), route.method_) == methods.end())
    throw std::invalid_argument("unsupported method " + route.method_);
  Compiled compiled;
  compiled.method = route.method_;
  compiled.segments = compile_path(route.path_);
  for (const auto& segment : compiled.segments) {
    if (!segment.param) continue;
    auto declared = std::find_if(route.path_params_.begin(), route.path_params_.end(),
                                 [&](const Param& p) { return p.name() == segment.text; });
    // A parameter segment without a declaration becomes plain text with no limits.
    compiled.path_params.push_back(declared != route.path_params_.end() ? *declared : Param::text(segment.text));
  }
  for (const auto& declared : route.path_params_)
    if (std::none_of(compiled.segments.begin(), compiled.segments.end(),
                     [&](const Segment& s) { return s.param && s.text == declared.name(); }))
      throw std::invalid_argument("path parameter " + declared.name() + " is not in " + route.path_);
  compiled.query = route.query_;
  compiled.body = route.body_;
  compiled.handler = std::move(handler);
  // The order of registration matters: dispatch takes the first route that fits, so a literal path
  // must be added before a parameter path that would also match it.
  compiled_.push_back(std::move(compiled));
  routes_.push_back(RouteInfo{route.method_, route.path_});
}

// Returns false, with res untouched, when no route fits both method and path, so a known path
// asked for with another method also ends that way.
bool Router::dispatch(const HttpRequest& req, HttpResponse& res) const {
  // HEAD has no routes of its own and is answered by the GET route of the same path.
  const std::string_view method = req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);
  // Uses the target as sent, because match_path must split it before decoding. Without a "?" the
  // find gives npos, and substr then takes the whole target.
  const std::string_view raw_path = std::string_view(req.target).substr(0, req.target.find('?'));
  for (const auto& route : compiled_) {
    if (route.method != method) continue;
    const auto path_values = match_path(route.segments, raw_path);
    if (!path_values) continue;
    // Comes before the parameters are checked, so a refused origin gets a 403 and learns nothing
    // about the validity of its request. GET routes skip it.
    if (origin_allowed_ && changes_state(route.method) && !origin_allowed_(req)) {
      send_json(res, Json{{"detail", "Cross-origin request refused"}}, 403);
      return true;
    }
    RouteRequest request{req};
    if (check_request(route.path_params, *path_values, route.query, route.body, req, res, request))
      route.handler(request, res);
    // True even when check_request refused, since the refusal is already in res.
    return true;
  }
  return false;
}

}  // namespace quelzo::adapters
