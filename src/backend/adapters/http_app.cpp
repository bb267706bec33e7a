/*
 * Carries a request through the layers around the routes: host check, pairing check, cross-origin
 * preflight, router and, when no route matches, the front-end files. On the way out, finish fills
 * in empty error bodies and adds the cross-origin and cache headers, whether the answer is made at
 * once, comes later or is a refusal by the server itself. Pairing and the front end must be set
 * before listening starts, because request threads read them without a lock. An exception becomes
 * a plain 500 for the client and a full chain of causes in the log.
 */
#include "quelzo/adapters/http_app.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <map>

namespace quelzo::adapters {
namespace fs = std::filesystem;

namespace {

// __cxa_demangle allocates with malloc, hence free as the deleter. A name it cannot decode is
// returned as it came.
std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? out.get() : name;
}

// Follows nested exceptions from the outside in. A runtime_error "load failed" wrapping an
// invalid_argument "bad" gives "std::runtime_error: load failed" and, on the next line, "caused
// by: std::invalid_argument: bad".
void describe_into(std::string& out, std::exception_ptr error, int depth) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    if (depth > 0) out += "\n  caused by: ";
    out += demangle(typeid(e).name()) + ": " + e.what();
    try {
      // Does nothing when no exception is nested inside, which ends the recursion.
      std::rethrow_if_nested(e);
    } catch (...) {
      describe_into(out, std::current_exception(), depth + 1);
    }
  } catch (...) {
    if (depth > 0) out += "\n  caused by: ";
    const auto* type = abi::__cxa_current_exception_type();
    out += type ? demangle(type->name()) : std::string("unknown exception");
  }
}

const char* reason_phrase(int status) {
  static const std::map<int, const char*> phrases = {
      {400, "Bad Request"},       {403, "Forbidden"},          {404, "Not Found"},
      {405, "Method Not Allowed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {416, "Range Not Satisfiable"}, {422, "Unprocessable Entity"}, {500, "Internal Server Error"},
      {503, "Service Unavailable"},
  };
  auto it = phrases.find(status);
  return it == phrases.end() ? "Error" : it->second;
}

}  // namespace

std::string describe_exception(std::exception_ptr error) {
  std::string out;
  if (error) describe_into(out, error, 0);
  return out;
}

// The router and the server keep callbacks that point at this object, so it must stay at one
// address while they live.
HttpApplication::HttpApplication(CorsPolicy cors, HttpLimits limits, HostPolicy hosts)
    : log_(logging::get_logger("adapters.http_api")),
      cors_(std::move(cors)),
      hosts_(std::move(hosts)),
      router_([this](const HttpRequest& req) { return cors_.allows(req); }),
      server_(limits, {.handle = [this](const HttpRequest& req, HttpResponse& res) { handle(req, res); },
                       .refuse = [this](const HttpRequest& req, HttpResponse& res) { finish(req, res); },
                       .sent = [this](const HttpRequest& req, const HttpResponse& res) {
                         request_logging_.after(req, res);
                       }}) {}

void HttpApplication::handle(const HttpRequest& req, HttpResponse& res) const {
  request_logging_.before(req);
  try {
    // The host check comes first and covers OPTIONS too. The pairing check lets OPTIONS through,
    // because a browser's preflight carries no credentials.
    if (!hosts_.allows(req.get_header_value("Host"))) {
      send_json(res, Json{{"detail", "Host not allowed"}}, 403);
    } else if (pairing_ && req.method != "OPTIONS" && !pairing_->allows(req)) {
      send_json(res, Json{{"detail", PAIRING_REQUIRED}}, 403);
    } else if (!cors_.handle_preflight(req, res) && !router_.dispatch(req, res)) {
      serve_unrouted(req, res);
    }
  } catch (...) {
    log_->error("Unhandled error in {} {}: {}", req.method, req.path,
                describe_exception(std::current_exception()));
    // The handler may have thrown halfway, so the headers, body or later answer it had set are
    // dropped.
    res = HttpResponse{};
    send_json(res, Json{{"detail", "Internal Server Error"}}, 500);
  }
  if (res.later) {
    // The layers on the way out apply to the answer that comes later.
    res.later = [this, req, start = std::move(res.later)](std::function<void(HttpResponse)> send) {
      start([this, req, send = std::move(send)](HttpResponse later) {
        finish(req, later);
        send(std::move(later));
      });
    };
    // Finishing here would work on a placeholder: the server replaces res with the answer that
    // comes later.
    return;
  }
  finish(req, res);
}

// The routes' background calls still hold connections of the server: they end first.
HttpApplication::~HttpApplication() { router_.wait_for_background_calls(); }

void HttpApplication::serve_unrouted(const HttpRequest& req, HttpResponse& res) const {
  // The status alone is enough here, as finish adds the JSON body.
  if (!static_files_) {
    res.status = 404;
    return;
  }
  if (req.method == "GET" || req.method == "HEAD") {
    static_files_->serve(req, res);
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE" ||
             req.method == "OPTIONS") {
    res.set_header("Allow", "GET, HEAD");
    send_json(res, Json{{"detail", "Method Not Allowed"}}, 405);
  } else {
    res.status = 404;
  }
}

void HttpApplication::finish(const HttpRequest& req, HttpResponse& res) const {
  // A bare 416 for an unsatisfiable range gets the detail "Range Not Satisfiable"; a status
  // missing from the table gets "Error". Streams are left alone, since their body is empty by
  // design.
  if (res.status >= 400 && res.body.empty() && !res.stream)
    send_json(res, Json{{"detail", reason_phrase(res.status)}}, res.status);
  cors_.add_headers(req, res);
  CacheControlMiddleware::apply(req, res);
  if (pairing_) pairing_->remember(req, res);
}

void HttpApplication::serve_frontend(const fs::path& dir) {
  frontend_dir_ = dir;
  static_files_ = std::make_shared<StaticFiles>(dir);
}

// Finding no folder is not fatal: static_files_ stays unset, the API works and unrouted paths get
// 404.
void HttpApplication::serve_first_frontend(const std::vector<fs::path>& candidates) {
  if (auto dir = find_frontend_dir(candidates)) {
    log_->info("Serving front end from {}", dir->string());
    serve_frontend(*dir);
    return;
  }
  std::string tried;
  for (const auto& c : candidates) tried += (tried.empty() ? "" : ", ") + c.string();
  log_->warn("Front-end folder not found, API only. Tried: {}", tried);
}

bool HttpApplication::bind(const std::string& host, int port) {
  // The server reports failure as text, so an empty string means it is bound.
  const std::string error = server_.bind(host, port);
  if (error.empty()) return true;
  log_->error("Cannot start web server on {}:{}: {}", host, port, error);
  return false;
}

// Blocks until stop() ends the server, but returns at once if nothing is bound or stop() came
// first.
bool HttpApplication::listen_after_bind() {
  server_.run();
  return true;
}

void HttpApplication::stop() { server_.stop(); }

}  // namespace quelzo::adapters
