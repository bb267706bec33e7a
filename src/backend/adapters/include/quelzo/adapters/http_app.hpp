#pragma once
// The HTTP application without any route group: the server with its limits and worker pool, the request layers,
// the failure answers (422 from the route checks, 413, 500), the front-end files and the 405 rule. APIServer builds
// the product's routes on it; tests build it bare.
#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "quelzo/adapters/middleware.hpp"
#include "quelzo/adapters/routing.hpp"
#include "quelzo/adapters/static_files.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::adapters {

// Every MJPEG viewer holds a worker for as long as it watches, so the pool is sized for viewers plus requests.
inline constexpr std::size_t HTTP_WORKER_THREADS = 64;
// A viewer that stops reading is dropped after this long instead of holding its worker forever.
inline constexpr std::chrono::seconds HTTP_WRITE_TIMEOUT{5};
inline constexpr std::chrono::seconds HTTP_READ_TIMEOUT{5};
inline constexpr std::size_t HTTP_PAYLOAD_MAX_BYTES = 1024 * 1024;  // larger bodies answer 413
inline constexpr std::size_t HTTP_KEEP_ALIVE_MAX_REQUESTS = 100;
// An idle keep-alive connection holds its worker, and delays a stop, for up to this long.
inline constexpr std::chrono::seconds HTTP_KEEP_ALIVE_TIMEOUT{2};
inline constexpr int FRONTEND_DEV_SERVER_PORT = 5173;

struct HttpLimits {
  std::size_t worker_threads = HTTP_WORKER_THREADS;
  std::chrono::seconds read_timeout = HTTP_READ_TIMEOUT;
  std::chrono::seconds write_timeout = HTTP_WRITE_TIMEOUT;
  std::size_t payload_max_bytes = HTTP_PAYLOAD_MAX_BYTES;
};

class HttpApplication {
 public:
  explicit HttpApplication(CorsPolicy cors, HttpLimits limits = {});
  HttpApplication(const HttpApplication&) = delete;
  HttpApplication& operator=(const HttpApplication&) = delete;

  httplib::Server& server() { return server_; }
  Router& router() { return router_; }
  const CorsPolicy& cors() const { return cors_; }

  // Serves `dir` at "/" and refuses other methods on paths no route claims with 405. Registered after every
  // route so that routes take precedence over files.
  void serve_frontend(const std::filesystem::path& dir);
  // The first existing candidate; without one a warning lists the folders tried and the API runs alone.
  void serve_first_frontend(const std::vector<std::filesystem::path>& candidates);
  const std::optional<std::filesystem::path>& frontend_dir() const { return frontend_dir_; }

  // False when the port cannot be bound; the reason is logged.
  bool bind(const std::string& host, int port);
  // Serves on the calling thread until stop().
  bool listen_after_bind();
  void stop();
  bool is_running() const { return server_.is_running(); }

 private:
  logging::Logger log_;
  CorsPolicy cors_;
  RequestLoggingMiddleware request_logging_;
  httplib::Server server_;
  Router router_;
  std::optional<std::filesystem::path> frontend_dir_;
  std::shared_ptr<StaticFiles> static_files_;
};

// "Type: what" of a failure, followed by the failures nested in it, one per line.
std::string describe_exception(std::exception_ptr error);

}  // namespace quelzo::adapters
