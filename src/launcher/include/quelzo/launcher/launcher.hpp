#pragma once
// The launcher: its modes, the camera choice, the backend start and the clean-up that stops every child. The
// window's screens (the gui module) drive it through these operations.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "quelzo/infrastructure/camera.hpp"
#include "quelzo/launcher/app_config.hpp"
#include "quelzo/launcher/build_info.hpp"
#include "quelzo/launcher/camera_preview.hpp"
#include "quelzo/launcher/process_manager.hpp"
#include "quelzo/launcher/update_checker.hpp"

namespace quelzo::launcher {

inline constexpr Seconds THREAD_JOIN_TIMEOUT{2.0};
inline constexpr Seconds PREVIEW_SWITCH_WAIT{3.0};
inline constexpr Seconds PREVIEW_DEVICE_PAUSE{0.2};

// What the launcher takes from outside. An empty camera discovery or update checker means that feature is not
// available; tests give their own.
struct LauncherServices {
  infrastructure::CameraScan discover_cameras;
  infrastructure::DeviceOpener open_preview_camera = infrastructure::open_system_camera;
  std::function<std::shared_ptr<UpdateChecker>()> make_update_checker;
  std::function<void(const std::string& url)> open_url;  // in the system's browser
};

// This build's: the camera scan, the update checker of the build settings, xdg-open.
LauncherServices default_services(const LauncherLayout& layout, const BuildInfo& build);

// How the background start reports back; both run on the start thread and hand over to the window thread.
struct ServerStartCallbacks {
  std::function<void()> running;
  std::function<void(const std::string& error)> failed;
};

class QuelzoLauncher {
 public:
  // Runs the window until it closes; the exit status.
  using WindowRunner = std::function<int(QuelzoLauncher&)>;

  QuelzoLauncher(AppConfig config, LauncherLayout layout, BuildInfo build, LauncherServices services,
                 ProcessManagerOptions process_options);
  // Stops the children and waits for the start thread.
  ~QuelzoLauncher();
  QuelzoLauncher(const QuelzoLauncher&) = delete;
  QuelzoLauncher& operator=(const QuelzoLauncher&) = delete;

  // Registers the clean-up, then runs the window or the console mode; the exit status.
  int run(bool use_gui, const WindowRunner& run_window);

  // Console mode: the first camera, the starts, the banner, then waits for a stop signal. Returns 1 when a start
  // fails.
  int run_console();
  // The banner's log lines, with the QR code written to `qr_out` after "Scannez ce QR Code:".
  void print_console_banner(std::ostream& qr_out) const;

  // Window flow: state STARTING_SERVERS now, then the backend's and front end's starts on a background thread.
  void start_servers(ServerStartCallbacks callbacks);

  // The camera preview: stops the previous worker (waiting up to 3 s, then a 0.2 s pause so that the device is
  // free), empties the queue and starts a worker for this camera.
  void start_preview(int camera_index);
  void stop_preview(Seconds timeout);
  std::optional<cv::Mat> take_preview_frame();

  // Stops the preview and every child; safe to run again and from any thread.
  void cleanup();
  // Clean-up at process exit and on SIGINT/SIGTERM/SIGHUP (then exit status 0). Once per launcher.
  void register_cleanup();

  AppConfig& config() { return config_; }
  AppState state() const { return state_; }
  void set_state(AppState state) { state_ = state; }
  ProcessManager& process_manager() { return process_manager_; }
  const LauncherLayout& layout() const { return layout_; }
  const BuildInfo& build_info() const { return build_; }
  const LauncherServices& services() const { return services_; }
  std::filesystem::path logo_path() const { return layout_.project_root / "build" / "launcher" / "logo.png"; }

 private:
  // The backend, then the development server; without the latter the backend's own address is shown.
  void start_children();

  AppConfig config_;
  LauncherLayout layout_;
  BuildInfo build_;
  LauncherServices services_;
  std::atomic<AppState> state_{AppState::CAMERA_SELECTION};
  ProcessManager process_manager_;
  std::mutex preview_mutex_;
  std::shared_ptr<FrameQueue> preview_frames_ = std::make_shared<FrameQueue>();
  std::unique_ptr<CameraPreviewThread> preview_thread_;
  std::mutex cleanup_mutex_;
  bool cleanup_registered_ = false;
  std::thread start_thread_;
};

// The launcher's entry: its log, the mode, the configuration, then run. Ends the process with the exit status.
[[noreturn]] void launcher_main(const std::vector<std::string>& arguments,
                                const QuelzoLauncher::WindowRunner& run_window);

}  // namespace quelzo::launcher
