#pragma once
// APIServer: the backend's HTTP application with every route group, the MJPEG stream and the front end's files
// on one port.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quelzo/adapters/http_app.hpp"
#include "quelzo/adapters/routes/status.hpp"
#include "quelzo/adapters/routing.hpp"
#include "quelzo/application/core.hpp"
#include "quelzo/application/history_records.hpp"
#include "quelzo/application/online_service.hpp"
#include "quelzo/application/profile_store.hpp"
#include "quelzo/application/recording_service.hpp"
#include "quelzo/application/remote_auth.hpp"

namespace quelzo::application {
class VideoProcessor;
}

namespace quelzo::adapters {

inline constexpr const char* API_TITLE = "Rozir Azurir Erazurod";
// POST /api/shutdown ends the process this long after answering, so that the answer still goes out.
inline constexpr std::chrono::milliseconds SHUTDOWN_EXIT_DELAY{500};

struct APIServerOptions {
  // The backend's own port and the local-network address make up the origins allowed to use the API.
  int http_port = 5001;
  int ws_port = 5003;  // told to pages in GET /api/status
  std::string local_ip = "localhost";
  std::vector<std::filesystem::path> frontend_dirs;  // the first that exists is served at "/"
  routes::BuildInfo build_info;
  HttpLimits limits;
  // The stored profiles and history, the cloud account manager and the online service; required.
  std::shared_ptr<application::ProfileStore> profiles;
  std::shared_ptr<application::HistoryRecords> history;
  application::RemoteAuthManager* auth = nullptr;
  std::shared_ptr<application::OnlineService> online;
  // Round recording; absent when it cannot work (no recordings directory): its routes are not served then.
  std::shared_ptr<application::RecordingService> recording;
  // Ends the process with status 0 (POST /api/shutdown, after the delay). Empty: flush the logs and _exit(0).
  std::function<void()> exit_process;
  // What the opening of the database had to repair, for GET /api/status; empty or absent: nothing.
  std::function<std::optional<std::string>()> database_notice;
};

// GET /api/status and POST /api/shutdown. `request_shutdown` runs in the handler before the answer goes out.
void setup_core_routes(Router& router, application::ApplicationCore& core, std::function<void()> request_shutdown,
                       routes::BuildInfo build_info = {}, int ws_port = 5003,
                       std::function<std::optional<std::string>()> database_notice = {});

class APIServer {
 public:
  // Builds the application in this order: takes the processor's core, connects the match service,
  // adds the request layers, registers the core routes, then every route group in its fixed order, then the
  // front end's files last (every API route takes precedence over a file of the same path).
  explicit APIServer(application::VideoProcessor& video_processor, APIServerOptions options = {});
  APIServer(const APIServer&) = delete;
  APIServer& operator=(const APIServer&) = delete;

  HttpApplication& app() { return *app_; }
  application::ApplicationCore& core() { return core_; }

  // False when the port cannot be bound (logged).
  bool bind(const std::string& host, int port);
  // Serves on the calling thread until stop().
  void serve();
  void stop();

 private:
  // Connects the process-wide match service to the shot series, so that finished shots are stored.
  void connect_match_service();
  void shutdown_via_api();

  application::VideoProcessor& video_processor_;
  application::ApplicationCore& core_;
  APIServerOptions options_;
  std::unique_ptr<HttpApplication> app_;
};

}  // namespace quelzo::adapters
