#pragma once
// The HTTP application without any route group: the server with its limits, the request layers, the failure
// answers (422 from the route checks, 403 for a foreign Host, 413, 500), the front-end files and the 405 rule.
// APIServer builds the product's routes on it; tests build it bare.
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quelzo/adapters/http_server.hpp"
#include "quelzo/adapters/middleware.hpp"
#include "quelzo/adapters/routing.hpp"
#include "quelzo/adapters/static_files.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::adapters {

inline constexpr int FRONTEND_DEV_SERVER_PORT = 5173;

class HttpApplication {
 public:
  explicit HttpApplication(CorsPolicy cors, HttpLimits limits = {}, HostPolicy hosts = HostPolicy::for_this_machine());
  ~HttpApplication();
  HttpApplication(const HttpApplication&) = delete;
  HttpApplication& operator=(const HttpApplication&) = delete;

  Router& router() { return router_; }
  const CorsPolicy& cors() const { return cors_; }
  const HostPolicy& hosts() const { return hosts_; }
  // From now on requests from other machines need the pairing code where the policy says so (403 otherwise).
  void require_pairing(PairingPolicy pairing) { pairing_ = std::move(pairing); }
  const std::optional<PairingPolicy>& pairing() const { return pairing_; }

  // Serves `dir` at "/" and refuses other methods on paths no route claims with 405. Every route takes precedence
  // over a file of the same path.
  void serve_frontend(const std::filesystem::path& dir);
  // The first existing candidate; without one a warning lists the folders tried and the API runs alone.
  void serve_first_frontend(const std::vector<std::filesystem::path>& candidates);
  const std::optional<std::filesystem::path>& frontend_dir() const { return frontend_dir_; }

  // False when the port cannot be bound; the reason is logged.
  bool bind(const std::string& host, int port);
  // Serves on the calling thread (and the other I/O threads) until stop().
  bool listen_after_bind();
  void stop();
  bool is_running() const { return server_.is_running(); }
  std::size_t connection_count() const { return server_.connection_count(); }

 private:
  void handle(const HttpRequest& req, HttpResponse& res) const;
  void serve_unrouted(const HttpRequest& req, HttpResponse& res) const;
  // The layers on the way out, for every answer: a JSON body for a bare failure, cross-origin headers, cache control.
  void finish(const HttpRequest& req, HttpResponse& res) const;

  logging::Logger log_;
  CorsPolicy cors_;
  HostPolicy hosts_;
  std::optional<PairingPolicy> pairing_;
  RequestLoggingMiddleware request_logging_;
  Router router_;
  std::optional<std::filesystem::path> frontend_dir_;
  std::shared_ptr<StaticFiles> static_files_;
  HttpServer server_;  // last: its threads use everything above
};

// "Type: what" of a failure, followed by the failures nested in it, one per line.
std::string describe_exception(std::exception_ptr error);

}  // namespace quelzo::adapters
