#pragma once
// The backend's composition root: it builds every service in order, hands each what it uses, and stops them once.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "quelzo/adapters/http_api.hpp"
#include "quelzo/adapters/websocket_events.hpp"
#include "quelzo/application/core.hpp"
#include "quelzo/application/match_service.hpp"
#include "quelzo/application/recording_service.hpp"
#include "quelzo/application/remote_auth.hpp"
#include "quelzo/application/sync_service.hpp"
#include "quelzo/application/video_pipeline.hpp"
#include "quelzo/infrastructure/db_stores.hpp"
#include "quelzo/infrastructure/debug_frames.hpp"
#include "quelzo/infrastructure/local_db.hpp"
#include "quelzo/infrastructure/settings.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::backend {

// Owns, in construction order, what the backend is made of, and tears it down in reverse.
class Backend {
 public:
  // Opens the camera (or the video source) and loads the target; the process ends with status 1 where the camera
  // or the target say so.
  explicit Backend(infrastructure::Settings settings);
  // Only when run() could not serve: the shutdown ends the process itself.
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Starts the threads and serves HTTP on the calling thread until a stop signal or POST /api/shutdown; the shutdown
  // then ends the process with status 0. Returns 1 when the HTTP port cannot be bound.
  int run();

  // Once only, whoever asks and however often: stops the WebSocket server and the video processor, stores the shots
  // still queued, finalises the match being recorded, releases the camera and ends the process with status 0.
  void shutdown();

 private:
  // Ends the HTTP server's run, after which run() shuts down. Safe from any thread, also before the server runs.
  void request_stop();
  void watch_stop_signals();
  void close_interrupted_games();

  const infrastructure::Settings settings_;
  const logging::Logger log_;
  std::shared_ptr<application::FrameProvider> camera_;
  infrastructure::DataDirectoryDatabase database_;
  std::optional<infrastructure::DataFolderLock> folder_lock_;  // this backend's data folder, for as long as it runs
  std::optional<std::string> start_notice_;                    // what the start repaired, for the page to show
  std::shared_ptr<application::RemoteAuthManager> auth_;
  std::shared_ptr<application::SyncService> sync_;
  std::shared_ptr<application::OnlineService> online_;
  std::shared_ptr<application::RecordingService> recording_;  // absent without a recordings directory
  std::unique_ptr<application::MatchService> matches_;
  std::unique_ptr<infrastructure::DebugFrameSaver> debug_frames_;
  std::shared_ptr<application::ApplicationCore> core_;
  std::unique_ptr<application::VideoProcessor> processor_;
  std::unique_ptr<infrastructure::DbProfileStore> profiles_;
  std::unique_ptr<infrastructure::DbHistoryRecords> history_;
  std::unique_ptr<adapters::APIServer> api_;
  std::unique_ptr<adapters::WebSocketEventServer> websocket_;

  std::atomic<bool> shutdown_initiated_{false};
  std::atomic<bool> closing_{false};
  std::thread signal_watcher_;
  std::once_flag api_stop_once_;
  std::thread api_stop_;  // POST /api/shutdown's, after the answer went out
};

// Runs the backend in this process until it is told to stop. A signal or POST /api/shutdown ends the process with
// status 0; a start that fails throws (or ends the process with status 1 where the camera or target say so). The
// result is the exit status when the HTTP port cannot be bound.
int main();

// CAMERA_INDEX as a camera index: absent when unset or empty; fails with "invalid literal for CAMERA_INDEX: '<v>'"
// when it is not a whole number.
std::optional<int> preferred_camera_index(const std::optional<std::string>& value);

}  // namespace quelzo::backend
