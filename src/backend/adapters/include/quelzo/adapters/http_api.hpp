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
#include "quelzo/application/match_service.hpp"
#include "quelzo/application/online_service.hpp"
#include "quelzo/application/profile_store.hpp"
#include "quelzo/application/recording_service.hpp"
#include "quelzo/application/remote_auth.hpp"

namespace quelzo::adapters {

inline constexpr const char* API_TITLE = "Rozir Azurir Erazurod";
// POST /api/shutdown ends the process this long after answering, so that the answer still goes out.
inline constexpr std::chrono::milliseconds SHUTDOWN_EXIT_DELAY{500};

// What the routes use; everything must outlive the server.
struct APIServices {
  application::ApplicationCore& core;
  application::MatchService& matches;
  application::ProfileStore& profiles;
  application::HistoryRecords& history;
  application::RemoteAuthManager& auth;
  application::OnlineService& online;
  // Absent when it cannot work (no recordings directory): its routes are not served then.
  application::RecordingService* recording = nullptr;
};

struct APIServerOptions {
  // The backend's own port and the local-network address make up the origins allowed to use the API.
  int http_port = 5001;
  int ws_port = 5003;  // told to pages in GET /api/status
  std::string local_ip = "localhost";
  int oauth_callback_port = application::OAUTH_CALLBACK_PORT;
  bool frontend_dev_server = false;  // pages of the front end's development server (port 5173) may use the API
  std::optional<PairingPolicy> pairing;  // absent: other machines need no pairing code
  std::vector<std::filesystem::path> frontend_dirs;  // the first that exists is served at "/"
  routes::BuildInfo build_info;
  HttpLimits limits;
  // POST /api/shutdown: runs in the handler, before the answer goes out, so it must not wait for the stop.
  std::function<void()> request_shutdown;
  // What the opening of the database had to repair, for GET /api/status; empty or absent: nothing.
  std::function<std::optional<std::string>()> database_notice;
};

// GET /api/status and POST /api/shutdown. `request_shutdown` runs in the handler before the answer goes out.
void setup_core_routes(Router& router, application::ApplicationCore& core, std::function<void()> request_shutdown,
                       routes::BuildInfo build_info = {}, int ws_port = 5003,
                       std::function<std::optional<std::string>()> database_notice = {},
                       std::function<application::StorageHealth()> storage_health = {});

class APIServer {
 public:
  // Builds the application in this order: the request layers, the core routes, then every route group in its
  // fixed order, then the front end's files last (every API route takes precedence over a file of the same path).
  APIServer(APIServices services, APIServerOptions options = {});
  APIServer(const APIServer&) = delete;
  APIServer& operator=(const APIServer&) = delete;

  HttpApplication& app() { return *app_; }

  // False when the port cannot be bound (logged).
  bool bind(const std::string& host, int port);
  // Serves on the calling thread until stop().
  void serve();
  void stop();

 private:
  std::unique_ptr<HttpApplication> app_;
};

}  // namespace quelzo::adapters
