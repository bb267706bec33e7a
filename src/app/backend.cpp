#include "quelzo/app/backend.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/core/utility.hpp>

#include "quelzo/adapters/serializers.hpp"
#include "quelzo/infrastructure/camera.hpp"
#include "quelzo/infrastructure/cloud_services.hpp"
#include "quelzo/infrastructure/online_service_client.hpp"
#include "quelzo/infrastructure/debug_frames.hpp"
#include "quelzo/infrastructure/local_db.hpp"
#include "quelzo/infrastructure/match_store.hpp"
#include "quelzo/infrastructure/pairing_code.hpp"
#include "quelzo/infrastructure/recording_files.hpp"
#include "quelzo/infrastructure/video/webm_transcoder.hpp"
#include "quelzo/infrastructure/settings.hpp"
#include "quelzo/infrastructure/target_store.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::backend {
namespace fs = std::filesystem;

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

}  // namespace

// The games a run that ended without ending them left open are closed with what they stored, by the one backend
// that holds the data folder: another one may still be writing them.
void Backend::close_interrupted_games() {
  try {
    folder_lock_ = infrastructure::DataFolderLock::take(infrastructure::get_data_dir());
    if (!folder_lock_) {
      log_->warn("Another backend uses this data folder: the games it left open stay open");
      return;
    }
    const int closed = infrastructure::close_interrupted_matches(database_.sessions());
    if (closed == 0) return;
    start_notice_ = fmt::format("Matches interrupted by the last stop, closed with their stored shots: {}", closed);
    log_->warn("{}", *start_notice_);
  } catch (const std::exception& e) {
    log_->error("Interrupted games not closed: {}", e.what());
  }
}

Backend::Backend(infrastructure::Settings settings)
    : settings_(std::move(settings)), log_(logging::get_logger("app.backend")) {
  const std::optional<int> preferred_index = preferred_camera_index(settings_.camera_index);
  // The camera, or the video source asked for.
  try {
    camera_ = infrastructure::open_frame_source(settings_, preferred_index);
  } catch (const infrastructure::NoCameraError&) {
    logging::flush_all();
    ::_exit(1);
  }
  // The target: the stored one, else a default for the camera's frame size.
  const domain::TargetConfig target_config = [&] {
    try {
      return infrastructure::load_or_create_target_config(*camera_);
    } catch (const domain::TargetStartupError&) {
      logging::flush_all();
      ::_exit(1);
    }
  }();

  close_interrupted_games();
  auth_ = infrastructure::make_remote_auth_manager(settings_);
  sync_ = infrastructure::make_sync_service(database_.sessions(), auth_);
  online_ = std::make_shared<infrastructure::HttpOnlineService>();
  // Without a recordings directory the backend goes on, recording nothing.
  try {
    recording_ = infrastructure::make_recording_service(settings_.recording_codec);
    playback_ = std::make_unique<application::RoundPlayback>(application::RoundPlaybackPorts{
        .recordings_dir = recording_->recordings_dir(),
        .files = std::make_shared<infrastructure::RecordingDirectory>(),
        .transcode = infrastructure::transcode_round_video});
  } catch (const std::exception& e) {
    log_->error("Recording unavailable: {}", e.what());
  }
  matches_ = std::make_unique<application::MatchService>(application::MatchServicePorts{
      .store = std::make_shared<infrastructure::DbMatchStore>(database_.sessions()),
      .sync = sync_,
      // Games start only through the API, which is served once the core below exists.
      .game_state =
          [this](const application::GameState& game) {
            core_->events().publish(domain::Event{"game_state", adapters::serialize_game_state(game)});
          },
      // A round the rules ended stops its recording as its completion by hand does.
      .round_closed =
          [this](int) {
            if (recording_ && recording_->is_recording()) recording_->stop_round_recording();
          },
      .storage_changed =
          [this](const application::StorageHealth& health) {
            core_->events().publish(domain::Event{"storage_error", adapters::serialize_storage_health(health)});
          },
  });

  log_->info("Initializing video processor");
  debug_frames_ =
      std::make_unique<infrastructure::DebugFrameSaver>(infrastructure::debug_frame_saver_options(settings_));
  core_ = std::make_shared<application::ApplicationCore>(
      target_config, application::CorePorts{
                         .frames = camera_,
                         .recording = recording_,
                         .debug_frames = debug_frames_.get(),
                         .target_store = std::make_shared<infrastructure::TargetConfigFile>(),
                         .camera_control = std::dynamic_pointer_cast<application::CameraControl>(camera_),
                     });
  core_->detection().set_mode(settings_.detection_mode);
  processor_ = std::make_unique<application::VideoProcessor>(core_);

  log_->info("Initializing API server");
  // Finished shots go to storage from here on.
  core_->shots().connect_store(&matches_->shot_store());
  profiles_ = std::make_unique<infrastructure::DbProfileStore>(database_.sessions());
  history_ = std::make_unique<infrastructure::DbHistoryRecords>(database_.sessions());
  // Other machines pair by the code of the launcher's QR code.
  std::optional<adapters::PairingPolicy> pairing;
  if (settings_.lan_pairing) {
    try {
      auto code = std::make_shared<infrastructure::PairingCodeFile>(infrastructure::get_data_dir());
      pairing.emplace([code] { return code->current(); }, settings_.lan_pairing_reads);
    } catch (const std::exception& e) {
      // Without a stored code no other machine may change anything; this machine still may.
      log_->error("Pairing code unavailable: {}", e.what());
      pairing.emplace([] { return std::string(); }, settings_.lan_pairing_reads);
    }
  }
  api_ = std::make_unique<adapters::APIServer>(
      adapters::APIServices{.core = *core_,
                            .matches = *matches_,
                            .profiles = *profiles_,
                            .history = *history_,
                            .auth = *auth_,
                            .online = *online_,
                            .recording = recording_.get(),
                            .playback = playback_.get()},
      adapters::APIServerOptions{
          .http_port = settings_.http_server_port,
          .ws_port = settings_.websocket_port,
          .local_ip = infrastructure::get_local_ip(),
          .oauth_callback_port = settings_.oauth_callback_port,
          .frontend_dev_server = settings_.frontend_dev_server,
          .pairing = pairing,
          .frontend_dirs = infrastructure::frontend_dir_candidates(settings_),
          .build_info = {.env = settings_.build_env, .date = settings_.build_date},
          // The answer goes out first; the server's stop then ends the run and run() shuts down.
          .request_shutdown =
              [this] {
                std::call_once(api_stop_once_, [this] {
                  api_stop_ = std::thread([this] {
                    std::this_thread::sleep_for(adapters::SHUTDOWN_EXIT_DELAY);
                    request_stop();
                  });
                });
              },
          .database_notice =
              [this]() -> std::optional<std::string> {
                const auto opened = database_.notice();
                if (opened && start_notice_) return *opened + " " + *start_notice_;
                return opened ? opened : start_notice_;
              },
      });

  log_->info("Initializing WebSocket server");
  // Pages may read the events only where they may use the API.
  websocket_ = std::make_unique<adapters::WebSocketEventServer>(
      core_->events(), infrastructure::SERVER_HOST, settings_.websocket_port,
      adapters::WebSocketOptions{
          .max_clients = settings_.websocket_max_clients, .origins = api_->app().cors(), .pairing = pairing});
}

Backend::~Backend() {
  closing_ = true;
  if (signal_watcher_.joinable()) {
    ::pthread_kill(signal_watcher_.native_handle(), SIGTERM);
    signal_watcher_.join();
  }
  if (api_stop_.joinable()) api_stop_.join();
  if (processor_) processor_->stop();
  if (core_) core_->shots().connect_store(nullptr);
}

void Backend::request_stop() { api_->stop(); }

// Any stop signal ends the HTTP server's run; the shutdown after it happens once, so later signals change nothing.
void Backend::watch_stop_signals() {
  signal_watcher_ = std::thread([this] {
    const sigset_t set = stop_signals();
    for (;;) {
      int signo = 0;
      if (::sigwait(&set, &signo) != 0 || closing_) return;
      request_stop();
    }
  });
}

int Backend::run() {
  watch_stop_signals();
  // A port that cannot be bound (its reason logged) ends the backend: without it the product does not work.
  const auto port_unavailable = [&] {
    websocket_->stop();
    processor_->stop();
    camera_->release();
    logging::flush_all();
    return 1;
  };
  processor_->start();
  log_->info("Video processor started");
  if (!websocket_->start()) return port_unavailable();
  log_->info("WebSocket server started on ws://{}:{}", infrastructure::SERVER_HOST, settings_.websocket_port);

  log_->info("Starting web server on {}:{}", infrastructure::SERVER_HOST, settings_.http_server_port);
  log_->info("Open http://localhost:{} in a browser on this machine", settings_.http_server_port);
  if (!api_->bind(infrastructure::SERVER_HOST, settings_.http_server_port)) return port_unavailable();
  api_->serve();
  // The server stopped (a signal, or POST /api/shutdown): the shutdown finishes the process.
  shutdown();
  return 0;
}

void Backend::shutdown() {
  if (shutdown_initiated_.exchange(true)) return;
  log_->info("Shutting down...");
  websocket_->stop();
  processor_->stop();
  // The shots the processing thread handed over last are stored before the process ends.
  matches_->flush();
  // A match being recorded gets its round video closed and its summary written, so that it is listed.
  if (recording_) recording_->finalize_match();
  camera_->release();
  // Its thread ends within the close grace; waiting for it leaves nothing running behind the process's end.
  websocket_.reset();
  // The thread the shutdown route started, if it did, has ended the server's run: it ends before the process does.
  // The once waits for a start still under way, so the thread is never joined half-assigned.
  std::call_once(api_stop_once_, [] {});
  if (api_stop_.joinable()) api_stop_.join();
  logging::flush_all();
  ::_exit(0);
}

int main() {
  infrastructure::silence_opencv_logging();
  block_stop_signals();
  // A file-size limit (ulimit -f) makes a write fail, which the database and the logs report, instead of killing
  // the process with what it had not stored yet.
  ::signal(SIGXFSZ, SIG_IGN);
  cv::setNumThreads(0);
  infrastructure::Settings settings = infrastructure::load_settings();

  const fs::path log_dir = infrastructure::backend_log_dir(settings);
  fs::create_directories(log_dir);
  const fs::path log_file = log_dir / "backend.log";
  logging::setup_logging({.file = log_file, .console = true});
  auto log = logging::get_logger("app.backend");
  log->info("=== Backend started, logging to {} ===", log_file.string());
  log->info("Starting {}", adapters::API_TITLE);

  Backend backend(std::move(settings));
  return backend.run();
}

}  // namespace quelzo::backend
