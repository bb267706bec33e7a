#pragma once
// The launcher's one window: splash, update offer and download, camera choice with live preview, loading, and
// the QR code of the address with the stop button. Slow work runs on background threads that hand their results
// to the window thread; only the window thread touches widgets.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>
#include <opencv2/core/mat.hpp>

#include "quelzo/launcher/launcher.hpp"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace quelzo::launcher::gui {

inline constexpr int WINDOW_WIDTH = 800;
inline constexpr int WINDOW_HEIGHT = 600;

inline constexpr const char* COLOR_BG_PRIMARY = "#f5f7fa";
inline constexpr const char* COLOR_BG_SECONDARY = "#ffffff";
inline constexpr const char* COLOR_ACCENT = "#4CAF50";
inline constexpr const char* COLOR_ACCENT_HOVER = "#45a049";
inline constexpr const char* COLOR_TEXT_PRIMARY = "#2c3e50";
inline constexpr const char* COLOR_TEXT_SECONDARY = "#7f8c8d";
inline constexpr const char* COLOR_BORDER = "#e0e6ed";
inline constexpr const char* COLOR_DANGER = "#e53935";

struct WindowOptions {
  // Ends the event loop with an exit status; QApplication::exit unless a test watches it.
  std::function<void(int status)> quit;
};

class LauncherWindow : public QWidget {
 public:
  explicit LauncherWindow(QuelzoLauncher& launcher, WindowOptions options = {});
  ~LauncherWindow() override;

  void show_splash_screen();
  void check_for_updates();
  void show_update_screen(std::shared_ptr<UpdateChecker> checker, const UpdateOffer& offer);
  void apply_update(std::shared_ptr<UpdateChecker> checker, const std::filesystem::path& installer_path);
  void show_update_error(const std::string& message);
  void show_camera_selection();
  void build_camera_selection_ui(const std::vector<infrastructure::CameraInfo>& cameras);
  void show_loading_screen();
  void show_qr_code();
  // Clean-up (preview, process trees), window closed, exit status 0.
  void on_window_close();

  // The screen shown: "splash", "update", "installing", "update_error", "camera_selection", "loading", "qr".
  const std::string& screen_name() const { return screen_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  struct Mailbox;

  // Replaces the previous screen's widgets by an empty page; finish_screen shows it once it is built (with the
  // rest of the height left empty below the widgets, unless one of them fills it).
  void new_screen(const std::string& name, const QString& title);
  void finish_screen(bool stretch = true);
  // Stacks a widget under the previous one, centred, with space above and below (or across the width, inset by
  // `side` pixels on both sides).
  void stack(QWidget* widget, int above, int below, bool full_width = false, int side = 0);
  QLabel* stack_label(const QString& text, const QFont& font, const char* colour, int above, int below);
  void stack_logo(int height, int above, int below);
  void raise_window();
  void centre_on_screen();
  void start_servers();
  void select_camera(int index);
  void refresh_preview();
  // Hands work to the window thread. Background threads keep the poster, never the window: work posted after
  // the window is gone is dropped.
  using Poster = std::function<void(std::function<void()> work)>;
  Poster poster() const;

  QuelzoLauncher& launcher_;
  WindowOptions options_;
  std::shared_ptr<Mailbox> mailbox_;
  std::optional<cv::Mat> logo_;
  QVBoxLayout* window_layout_ = nullptr;
  QWidget* page_ = nullptr;
  QVBoxLayout* page_layout_ = nullptr;
  std::string screen_;
  QLabel* preview_label_ = nullptr;
  QTimer* preview_timer_ = nullptr;
  bool closing_ = false;
};

// Creates the application and the window, shows the splash, looks for updates 100 ms later and runs the event
// loop; the exit status.
int run_window(QuelzoLauncher& launcher);

}  // namespace quelzo::launcher::gui
