/*
 * Takes the launcher from its configuration to running child processes and down again.
 * launcher_main builds the configuration and the services, then run registers the clean-up and
 * hands control to the window or the console mode. Both modes reach the children through
 * start_children: the console on the calling thread, the window on a background thread that
 * reports through callbacks. Preview frames pass from a worker into one queue that is kept across
 * camera changes, and the window takes them from there. A stop signal, a normal exit and the
 * destructor each stop the preview first and the child processes after it.
 */
#include "quelzo/launcher/launcher.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "quelzo/infrastructure/local_db.hpp"
#include "quelzo/infrastructure/pairing_code.hpp"
#include "quelzo/infrastructure/settings.hpp"
#include "quelzo/launcher/qr_code.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::launcher {
namespace fs = std::filesystem;

namespace {

// The logger is fetched on the first call and not at program load; launcher_main sets logging up
// before it first calls this.
logging::Logger log() {
  static const auto logger = logging::get_logger("launcher");
  return logger;
}

const std::string RULE(60, '=');

// The launcher whose clean-up runs at exit; cleared when it goes away first.
std::atomic<QuelzoLauncher*> registered_launcher{nullptr};

// std::atexit takes a plain function without arguments, so the launcher is reached through the
// global pointer. It is null once the registered launcher has been destroyed, and then nothing is
// done.
void cleanup_at_exit() {
  if (QuelzoLauncher* launcher = registered_launcher.load()) launcher->cleanup();
}

// Used both to block the signals and to wait for them, so the watcher waits for exactly the
// signals that are blocked.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);  // the terminal closed: nothing is left to show the backend, so it stops too
  return set;
}

}  // namespace

LauncherServices default_services(const LauncherLayout& layout, const BuildInfo& build) {
  // make_update_checker copies the layout and the build, because it is called after the references
  // passed in here may have gone.
  return LauncherServices{
      .discover_cameras = [] { return infrastructure::discover_available_cameras(); },
      .open_preview_camera = infrastructure::open_system_camera,
      .make_update_checker = [layout, build] { return std::make_shared<UpdateChecker>(update_options_for(layout, build)); },
      .open_url =
          [](const std::string& url) {
            try {
              launch_detached({"xdg-open", url});
            } catch (const std::exception& e) {
              log()->warn("Could not open {}: {}", url, e.what());
            }
          },
  };
}

// process_manager_ gets the member config_, not the moved-from parameter, and keeps a reference to
// it. It therefore sees later changes such as the chosen camera, and config_ has to stay declared
// before it.
QuelzoLauncher::QuelzoLauncher(AppConfig config, LauncherLayout layout, BuildInfo build, LauncherServices services,
                               ProcessManagerOptions process_options)
    : config_(std::move(config)),
      layout_(std::move(layout)),
      build_(std::move(build)),
      services_(std::move(services)),
      process_manager_(config_, std::move(process_options)) {}

QuelzoLauncher::~QuelzoLauncher() {
  QuelzoLauncher* self = this;
  // Clears the pointer only when it still names this launcher; another launcher's registration
  // stays.
  registered_launcher.compare_exchange_strong(self, nullptr);
  stop_preview(THREAD_JOIN_TIMEOUT);
  process_manager_.stop_all();
  // The join comes after stop_all, which refuses later starts, so a start still in progress can
  // come to its end. Destroying a joinable std::thread would terminate the process.
  if (start_thread_.joinable()) start_thread_.join();
}

int QuelzoLauncher::run(bool use_gui, const WindowRunner& run_window) {
  register_cleanup();
  return use_gui ? run_window(*this) : run_console();
}

int QuelzoLauncher::run_console() {
  log()->info("Running in console mode (headless)");
  // An empty function skips the scan and leaves camera_index as configured; launcher_main empties
  // it when a video source is set.
  if (services_.discover_cameras) {
    const auto cameras = services_.discover_cameras();
    if (!cameras.empty()) {
      // Has to be set before start_children, since the process manager reads this same config_
      // object.
      config_.camera_index = cameras.front().index;
      log()->info("Auto-selected camera: {}", cameras.front().to_string());
    } else {
      log()->warn("No cameras detected, backend will auto-detect");
    }
  }
  state_ = AppState::STARTING_SERVERS;
  try {
    start_children();
  } catch (const std::exception& e) {
    log()->error("Failed to start servers: {}", e.what());
    // A backend that started before a later step threw is still running here; the clean-up in
    // launcher_main stops it.
    return 1;
  }
  state_ = AppState::RUNNING;
  print_console_banner(std::cout);
  // The signal watcher cleans up and ends the process.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void QuelzoLauncher::print_console_banner(std::ostream& qr_out) const {
  // The text is passed as an argument and not as the format string, so braces in it are printed as
  // they are.
  const auto line = [](const std::string& text) { log()->info("{}", text); };
  line(RULE);
  line("QUELZO DESKTOP");
  line(RULE);
  line("Accédez à l'application depuis votre smartphone:");
  line("   " + config_.url());
  // When no symbol can hold the address, the code and its caption are left out and the address
  // line above still stands.
  if (const auto code = encode_qr(config_.url(), QrErrorCorrection::M)) {
    line("Scannez ce QR Code:");
    qr_out << render_console_qr(*code, 4) << std::flush;
  }
  line("IP locale: " + config_.local_ip);
  if (!config_.pairing_code.empty()) line("Code d'appairage: " + config_.pairing_code);
  line("Port: " + std::to_string(config_.url_port()));
  std::string mode = config_.mode;
  // std::toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char. "dev" becomes "DEV".
  for (char& c : mode) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  line("Mode: " + mode);
  line(RULE);
  line("Appuyez sur Ctrl+C pour arrêter le serveur");
  line(RULE);
}

void QuelzoLauncher::start_servers(ServerStartCallbacks callbacks) {
  state_ = AppState::STARTING_SERVERS;
  // Assigning to a joinable std::thread would terminate the process, so an earlier start is joined
  // first; the caller blocks until that one is over.
  if (start_thread_.joinable()) start_thread_.join();
  start_thread_ = std::thread([this, callbacks = std::move(callbacks)] {
    try {
      start_children();
    } catch (const std::exception& e) {
      log()->error("Failed to start servers: {}", e.what());
      // state_ stays at STARTING_SERVERS after a failure; the callback is what tells the window.
      if (callbacks.failed) callbacks.failed(e.what());
      return;
    }
    // Set before the callback, so that code run from it already sees RUNNING.
    state_ = AppState::RUNNING;
    if (callbacks.running) callbacks.running();
  });
}

void QuelzoLauncher::start_children() {
  process_manager_.start_backend();
  // start_frontend also gives false when there is no server to start, so the mode is checked to
  // warn only where "dev" was asked for.
  if (!process_manager_.start_frontend() && config_.mode == "dev") {
    // The backend serves the built front end itself: its address works where the development server's does not.
    config_.mode = "prod";
    log()->warn("Frontend dev server failed to start: showing the backend's address {}", config_.url());
  }
}

void QuelzoLauncher::start_preview(int camera_index) {
  // Held through the wait and the pause, so a concurrent stop_preview may have to wait a little
  // over 3 s.
  std::lock_guard lock(preview_mutex_);
  if (preview_thread_) {
    preview_thread_->stop();
    if (!preview_thread_->wait(PREVIEW_SWITCH_WAIT)) log()->warn("Preview thread didn't stop in time, forcing cleanup");
    preview_thread_.reset();
    std::this_thread::sleep_for(PREVIEW_DEVICE_PAUSE);
  }
  // Without this the first frames taken after a switch could be those of the previous camera.
  preview_frames_->clear();
  log()->info("Opening camera {} for preview...", camera_index);
  preview_thread_ = std::make_unique<CameraPreviewThread>(camera_index, preview_frames_, services_.open_preview_camera);
  preview_thread_->start();
}

void QuelzoLauncher::stop_preview(Seconds timeout) {
  std::lock_guard lock(preview_mutex_);
  // Makes repeated calls do nothing, as when cleanup has run before the destructor.
  if (!preview_thread_) return;
  preview_thread_->stop();
  preview_thread_->wait(timeout);
  preview_thread_.reset();
}

// Takes no preview_mutex_: the queue has its own lock and the pointer is never replaced, so the
// window is not held up while start_preview waits.
std::optional<cv::Mat> QuelzoLauncher::take_preview_frame() { return preview_frames_->try_take(); }

void QuelzoLauncher::cleanup() {
  // A second caller, such as the normal exit while the watcher is cleaning up, waits here until
  // the first has finished; it then finds no preview, and stop_all does nothing more.
  std::lock_guard lock(cleanup_mutex_);
  log()->info("Cleaning up...");
  stop_preview(THREAD_JOIN_TIMEOUT);
  process_manager_.stop_all();
}

void QuelzoLauncher::register_cleanup() {
  if (cleanup_registered_) return;
  cleanup_registered_ = true;
  registered_launcher = this;
  std::atexit(cleanup_at_exit);
  // The stop signals are taken by one watcher thread. They are blocked here, before the window or any worker
  // thread exists, so every later thread inherits the block; children get them back when they start.
  const sigset_t signals = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([this] {
    // sigwait hands the signal to an ordinary thread, so the code after it may lock mutexes and
    // write logs, which a signal handler may not do.
    const sigset_t set = stop_signals();
    int signo = 0;
    if (::sigwait(&set, &signo) != 0) return;
    log()->info("Received signal {}, shutting down...", signo);
    cleanup();
    // _exit runs neither the atexit functions nor the stdio flush, so the log and the open streams
    // are flushed by hand first.
    logging::flush_all();
    std::fflush(nullptr);
    ::_exit(0);
  }).detach();
}

void launcher_main(const std::vector<std::string>& arguments, const QuelzoLauncher::WindowRunner& run_window) {
  infrastructure::silence_opencv_logging();
  const LauncherLayout layout = current_layout();
  const BuildInfo build = load_build_info(layout.project_root);

  const fs::path log_dir = launcher_log_dir(layout, build.env);
  // The directory has to exist before logging opens its file in it.
  fs::create_directories(log_dir);
  const fs::path log_file = log_dir / "launcher.log";
  logging::setup_logging({.file = log_file, .console = true, .console_time_of_day_only = true});
  log()->info("=== Launcher started, logging to {} ===", log_file.string());

  const CommandLine command_line = parse_command_line(arguments);
  bool console = command_line.console;
  if (!console && display_missing(infrastructure::process_env("DISPLAY"))) {
    log()->info("No DISPLAY detected, running in headless mode");
    console = true;
  }

  const infrastructure::Settings settings = infrastructure::load_settings();
  AppConfig config{
      .mode = choose_mode(command_line, layout.packaged),
      .local_ip = get_local_ip(),
      .backend_port = settings.http_server_port,
      .frontend_port = DEFAULT_FRONTEND_PORT,
      .websocket_port = settings.websocket_port,
      .camera_index = std::nullopt,
      .project_root = layout.project_root,
      .pairing_code = settings.lan_pairing ? infrastructure::load_or_create_pairing_code(infrastructure::get_data_dir())
                                           : std::string(),
  };
  LauncherServices services = default_services(layout, build);
  if (!settings.video_source.empty()) {
    // The backend reads another source than a camera: there is none to choose.
    log()->info("Video source '{}' set by QUELZO_VIDEO_SOURCE, no camera is chosen", settings.video_source);
    // Empty means that the feature is not available: run_console then skips the scan and the
    // backend starts without a chosen camera.
    services.discover_cameras = {};
  }
  ProcessManagerOptions process_options{
      .layout = layout, .build_env = build.env, .environment = current_environment()};

  // Never destroyed: the signal watcher may use it until the process ends, and background threads (an update
  // check, a download) may still run, so the process ends below without running destructors under them.
  static std::optional<QuelzoLauncher> launcher;
  // Built in place, because a launcher can be neither copied nor moved.
  launcher.emplace(std::move(config), layout, build, std::move(services), std::move(process_options));
  const int status = launcher->run(!console, run_window);
  // Called directly because _exit below bypasses cleanup_at_exit.
  launcher->cleanup();
  logging::flush_all();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace quelzo::launcher
