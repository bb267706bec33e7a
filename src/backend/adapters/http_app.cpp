#include "quelzo/adapters/http_app.hpp"

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

namespace quelzo::adapters {
namespace fs = std::filesystem;

namespace {

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? out.get() : name;
}

void describe_into(std::string& out, std::exception_ptr error, int depth) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    if (depth > 0) out += "\n  caused by: ";
    out += demangle(typeid(e).name()) + ": " + e.what();
    try {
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

HttpApplication::HttpApplication(CorsPolicy cors, HttpLimits limits)
    : log_(logging::get_logger("adapters.http_api")),
      cors_(std::move(cors)),
      router_(server_, [this](const httplib::Request& req) { return cors_.allows(req); }) {
  const std::size_t workers = limits.worker_threads;
  server_.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  server_.set_read_timeout(limits.read_timeout);
  server_.set_write_timeout(limits.write_timeout);
  server_.set_payload_max_length(limits.payload_max_bytes);
  server_.set_keep_alive_max_count(HTTP_KEEP_ALIVE_MAX_REQUESTS);
  server_.set_keep_alive_timeout(HTTP_KEEP_ALIVE_TIMEOUT.count());
  // Small JSON answers must not wait for delayed acknowledgements.
  server_.set_tcp_nodelay(true);

  // Outermost first on the way in: request logging, then cross-origin pre-flights.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    request_logging_.before(req);
    // A request without Content-Length or Transfer-Encoding has an empty body (`curl -X POST`); the server
    // would refuse it as malformed. The request object is the server's own, so it may be completed here.
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
      const_cast<httplib::Request&>(req).headers.emplace("Content-Length", "0");
    return cors_.handle_preflight(req, res) ? httplib::Server::HandlerResponse::Handled
                                            : httplib::Server::HandlerResponse::Unhandled;
  });
  // On the way out: cross-origin headers, then cache control.
  server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    cors_.add_headers(req, res);
    CacheControlMiddleware::apply(req, res);
  });
  server_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    request_logging_.after(req, res);
  });
  server_.set_exception_handler([this](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    log_->error("Unhandled error in {} {}: {}", req.method, req.path, describe_exception(ep));
    send_json(res, Json{{"detail", "Internal Server Error"}}, 500);
  });
  // Answers the server makes up itself (413, 404 without front end, ...) get a JSON body like the others.
  server_.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty() || res.is_chunked_content_provider_ || res.content_provider_)
      return httplib::Server::HandlerResponse::Unhandled;
    send_json(res, Json{{"detail", reason_phrase(res.status)}}, res.status);
    return httplib::Server::HandlerResponse::Handled;
  }));
}

void HttpApplication::serve_frontend(const fs::path& dir) {
  frontend_dir_ = dir;
  static_files_ = std::make_shared<StaticFiles>(dir);
  auto files = static_files_;
  server_.Get("/.*", [files](const httplib::Request& req, httplib::Response& res) { files->serve(req, res); });
  const httplib::Server::Handler not_allowed = [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Allow", "GET, HEAD");
    send_json(res, Json{{"detail", "Method Not Allowed"}}, 405);
  };
  server_.Post("/.*", not_allowed);
  server_.Put("/.*", not_allowed);
  server_.Patch("/.*", not_allowed);
  server_.Delete("/.*", not_allowed);
  server_.Options("/.*", not_allowed);
}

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
  errno = 0;
  if (server_.bind_to_port(host, port)) return true;
  const int error = errno;
  log_->error("Cannot start web server on {}:{}: {}", host, port,
              error != 0 ? std::strerror(error) : "the address cannot be bound");
  return false;
}

bool HttpApplication::listen_after_bind() { return server_.listen_after_bind(); }

void HttpApplication::stop() { server_.stop(); }

}  // namespace quelzo::adapters
