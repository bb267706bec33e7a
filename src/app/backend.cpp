#include "quelzo/app/backend.hpp"

#include <pwd.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include <opencv2/core/utility.hpp>

#include "quelzo/adapters/http_api.hpp"
#include "quelzo/adapters/serializers.hpp"
#include "quelzo/adapters/websocket_events.hpp"
#include "quelzo/application/core.hpp"
#include "quelzo/application/match_service.hpp"
#include "quelzo/application/video_pipeline.hpp"
#include "quelzo/infrastructure/camera.hpp"
#include "quelzo/infrastructure/cloud_services.hpp"
#include "quelzo/infrastructure/db_stores.hpp"
#include "quelzo/infrastructure/online_service_client.hpp"
#include "quelzo/infrastructure/debug_frames.hpp"
#include "quelzo/infrastructure/match_store.hpp"
#include "quelzo/infrastructure/recording_files.hpp"
#include "quelzo/infrastructure/settings.hpp"
#include "quelzo/infrastructure/target_store.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::backend {
namespace fs = std::filesystem;

fs::path backend_log_dir(bool packaged, const std::string& build_env, const fs::path& project_root,
                         const fs::path& home) {
  if (!packaged) return project_root / "logs";
  return home / (build_env == "staging" ? ".quelzo-dev" : ".quelzo") / "logs";
}

fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  throw std::runtime_error("Cannot determine the home directory");
}

std::optional<int> preferred_camera_index(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::size_t begin = 0;
  std::size_t end = value->size();
  while (begin < end && std::isspace(static_cast<unsigned char>((*value)[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>((*value)[end - 1]))) --end;
  const std::string text = value->substr(begin, end - begin);
  try {
    std::size_t used = 0;
    const int index = std::stoi(text, &used);
    if (used == text.size()) return index;
  } catch (const std::exception&) {
  }
  throw std::invalid_argument("invalid literal for CAMERA_INDEX: '" + *value + "'");
}

namespace {

// What main builds; the shutdown routine reaches it. Lives until the process ends.
struct Components {
  std::shared_ptr<application::FrameProvider> camera;
  std::unique_ptr<infrastructure::DebugFrameSaver> debug_frames;
  std::shared_ptr<application::RecordingService> recording;
  std::shared_ptr<application::ApplicationCore> core;
  std::unique_ptr<application::VideoProcessor> processor;
  std::unique_ptr<adapters::APIServer> api;
  std::unique_ptr<adapters::WebSocketEventServer> websocket;
};

std::atomic<bool> shutdown_initiated{false};

// Once only: a second signal, or the end of the server run after a signal, finds the flag set.
void shutdown(Components& components) {
  if (shutdown_initiated.exchange(true)) return;
  logging::get_logger("backend.main")->info("Shutting down...");
  if (components.websocket) components.websocket->stop();
  if (components.processor) components.processor->stop();
  // A round being recorded gets its video closed and its metadata written; the process ends without destructors.
  if (components.recording) components.recording->stop_round_recording();
  // The shots the processing thread handed over last are written before the process ends.
  if (components.api) application::get_match_service().flush();
  if (components.camera) components.camera->release();
  // Its thread ends within the close grace; waiting for it leaves nothing running behind the process's end.
  components.websocket.reset();
  logging::flush_all();
  ::_exit(0);
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The stop signals are taken synchronously by one watcher thread. Blocking them first, before any thread exists,
// keeps every other thread from receiving them.
void block_stop_signals() {
  const sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The first signal stops the HTTP server gracefully; main then runs the shutdown routine. Later signals find the
// routine under way and change nothing.
void watch_stop_signals(adapters::APIServer& api, const std::atomic<bool>& bound, const std::atomic<bool>& serving_over) {
  std::thread([&api, &bound, &serving_over] {
    const sigset_t set = stop_signals();
    int signo = 0;
    if (::sigwait(&set, &signo) != 0) return;
    // A signal that comes before the server runs waits for it, so that the stop is not lost.
    while (!(bound && api.app().is_running()) && !serving_over)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    api.stop();
    for (;;) ::sigwait(&set, &signo);
  }).detach();
}

}  // namespace

int main() {
  infrastructure::silence_opencv_logging();
  block_stop_signals();
  cv::setNumThreads(0);
  const auto& settings = infrastructure::settings();

  const fs::path log_dir = !settings.log_dir.empty() ? fs::path(settings.log_dir) :
      backend_log_dir(infrastructure::is_packaged_build(), settings.build_env, infrastructure::project_root(),
                      infrastructure::is_packaged_build() ? home_dir() : fs::path());
  fs::create_directories(log_dir);
  const fs::path log_file = log_dir / "backend.log";
  logging::setup_logging({.file = log_file, .console = true});
  auto log = logging::get_logger("backend.main");

  log->info("=== Backend started, logging to {} ===", log_file.string());
  log->info("Starting {}", adapters::API_TITLE);
  const std::optional<int> preferred_index = preferred_camera_index(settings.camera_index);

  static Components components;

  // The camera, or the video source asked for.
  try {
    components.camera = infrastructure::open_frame_source(settings, preferred_index);
  } catch (const infrastructure::NoCameraError&) {
    logging::flush_all();
    ::_exit(1);
  }

  // The target: the stored one, else a default for the camera's frame size.
  domain::TargetConfig target_config = [&] {
    try {
      return infrastructure::load_or_create_target_config(*components.camera);
    } catch (const domain::TargetStartupError&) {
      logging::flush_all();
      ::_exit(1);
    }
  }();

  log->info("Initializing video processor");
  components.debug_frames =
      std::make_unique<infrastructure::DebugFrameSaver>(infrastructure::debug_frame_saver_options(settings));
  // Without a recordings directory the backend goes on, recording nothing.
  try {
    components.recording = infrastructure::get_recording_service();
  } catch (const std::exception& e) {
    log->error("Recording unavailable: {}", e.what());
  }
  components.core = std::make_shared<application::ApplicationCore>(
      target_config, application::CorePorts{
                         .frames = components.camera,
                         .recording = components.recording,
                         .debug_frames = components.debug_frames.get(),
                         .target_store = std::make_shared<infrastructure::TargetConfigFile>(),
                         .camera_control = std::dynamic_pointer_cast<application::CameraControl>(components.camera),
                     });
  components.core->detection().set_mode(settings.detection_mode);
  components.processor = std::make_unique<application::VideoProcessor>(components.core);
  log->info("Initializing API server");
  application::EventQueue* events = &components.core->events();
  std::shared_ptr<application::RecordingService> recording = components.recording;
  application::configure_match_service(
      {.store = std::make_shared<infrastructure::DbMatchStore>(),
       .sync = infrastructure::get_sync_service(),
       .shot_queue_capacity = application::SHOT_STORAGE_QUEUE_CAPACITY,
       .game_state = [events](const application::GameState& game) {
         events->publish(domain::Event{"game_state", adapters::serialize_game_state(game)});
       },
       // A round the rules ended stops its recording as its completion by hand does.
       .round_closed = [recording](int) {
         if (recording && recording->is_recording()) recording->stop_round_recording();
       }});
  components.api = std::make_unique<adapters::APIServer>(*components.processor, adapters::APIServerOptions{
      .http_port = settings.http_server_port,
      .ws_port = settings.websocket_port,
      .local_ip = infrastructure::get_local_ip(),
      .frontend_dirs = infrastructure::frontend_dir_candidates(),
      .build_info = {.env = settings.build_env, .date = settings.build_date},
      .profiles = std::make_shared<infrastructure::DbProfileStore>(),
      .history = std::make_shared<infrastructure::DbHistoryRecords>(),
      .auth = infrastructure::get_remote_auth_manager().get(),
      .online = std::make_shared<infrastructure::HttpOnlineService>(),
      .recording = components.recording,
  });
  log->info("Initializing WebSocket server");
  // Pages may read the events only where they may use the API.
  components.websocket = std::make_unique<adapters::WebSocketEventServer>(
      components.core->events(), infrastructure::SERVER_HOST, settings.websocket_port,
      adapters::WebSocketOptions{.origins = components.api->app().cors()});

  // From here a stop signal ends the HTTP server run; the shutdown routine below then finishes the process.
  static std::atomic<bool> bound{false};
  static std::atomic<bool> serving_over{false};
  watch_stop_signals(*components.api, bound, serving_over);

  components.processor->start();
  log->info("Video processor started");
  components.websocket->start();
  log->info("WebSocket server started on ws://{}:{}", infrastructure::SERVER_HOST, settings.websocket_port);

  log->info("Starting web server on {}:{}", infrastructure::SERVER_HOST, settings.http_server_port);
  log->info("Open http://localhost:{} in a browser on this machine", settings.http_server_port);
  if (!components.api->bind(infrastructure::SERVER_HOST, settings.http_server_port)) {
    serving_over = true;
    components.websocket->stop();
    components.processor->stop();
    components.camera->release();
    logging::flush_all();
    return 1;
  }
  bound = true;
  components.api->serve();
  serving_over = true;

  // The server stopped (a signal): the routine finishes the process.
  shutdown(components);
  return 0;
}

}  // namespace quelzo::backend
