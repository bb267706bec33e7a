// The launcher window on a virtual display, driven as a user would: the flow from the splash to the QR code
// against a fake update server, injected cameras and a fake backend, the update offer and its refusals, the error
// boxes, the badge colours, closing. A screenshot of every screen goes to the test's output folder.
#include "quelzo/launcher/gui/window.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <httplib.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <opencv2/wechat_qrcode.hpp>
#include <sodium.h>

#include "launcher/fake_backend.hpp"
#include "quelzo/infrastructure/settings.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quelzo::launcher::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using infrastructure::CameraInfo;
using support::LogCapture;

// One per process, never destroyed: Qt's own statics may already be gone at exit.
QApplication& application() {
  // QApplication keeps a reference to argc and the argv pointer for its whole life, so these are
  // static rather than locals of the first call.
  static int argc = 1;
  static char name[] = "tests_gui";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Runs the event loop until the condition holds.
template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds timeout = 20s) {
  // A condition that already holds returns true without running any event. The condition is also
  // tested again after the last sleep and before the deadline, so a success that comes slightly
  // late still counts.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The window's timers and queued calls run on this thread, so sleeping alone would never let
    // the condition come true.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Lets pending layout and paint events run.
void settle() {
  // A layout pass can post further events, so one round may not be enough. The ten rounds take at
  // least 50 ms.
  for (int i = 0; i < 10; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(5ms);
  }
}

// Screenshots stay after the test, in a temporary folder named in the test's output.
fs::path screenshot_dir() {
  // Non-null only while a test is running, so this can't be called from static setup.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const char* chosen = std::getenv("QUELZO_SCREENSHOT_DIR");
  const fs::path dir = (chosen ? fs::path(chosen) : fs::temp_directory_path() / "quelzo-gui-screenshots") /
                       (std::string(info->test_suite_name()) + "." + info->name());
  fs::create_directories(dir);
  return dir;
}

// Runs the event loop through settle(), so the window may move on to its next screen meanwhile:
// check a short-lived screen before taking its picture. A failed save ends this function and marks
// the test failed, but the test goes on.
void screenshot(QWidget& widget, const std::string& name) {
  settle();
  const fs::path file = screenshot_dir() / (name + ".png");
  ASSERT_TRUE(widget.grab().save(QString::fromStdString(file.string())));
  std::cout << "screenshot: " << file.string() << "\n";
}

// Looks a widget up by its Qt object name and its type; null when no child has both, which one
// test uses to show that a link is absent.
template <class T>
T* child(QWidget& window, const char* name) {
  return window.findChild<T*>(name);
}

// The whole text must match, and labels on hidden widgets don't count, so leftovers of an earlier
// screen can't satisfy a check.
bool shows_text(QWidget& window, const QString& text) {
  for (const QLabel* label : window.findChildren<QLabel*>())
    if (label->isVisible() && label->text() == text) return true;
  return false;
}

cv::Mat to_mat(const QPixmap& pixmap) {
  const QImage image = pixmap.toImage().convertToFormat(QImage::Format_Grayscale8);
  // This Mat only borrows the QImage's memory, which is gone on return, hence the clone. The row
  // stride is passed because Qt pads rows to four bytes: a 250-pixel grey row takes 252.
  return cv::Mat(image.height(), image.width(), CV_8UC1, const_cast<uchar*>(image.bits()),
                 static_cast<std::size_t>(image.bytesPerLine()))
      .clone();
}

// No code and several codes both give an empty string, so comparing the result with the expected
// URL fails in either case.
std::string decode_qr(const cv::Mat& image) {
  cv::wechat_qrcode::WeChatQRCode detector;
  const auto found = detector.detectAndDecode(image);
  return found.size() == 1 ? found.front() : "";
}

// A camera that delivers a coloured frame with its index on it.
class FakeCamera : public infrastructure::CaptureDevice {
 public:
  explicit FakeCamera(int index) : index_(index) {}
  bool is_opened() const override { return true; }
  bool read(cv::Mat& frame) override {
    // The colour depends on the index, so the screenshots tell the cameras apart: index 0 gives
    // blue-green-red 60, 140, 200 and index 2 gives 220, 140, 80.
    frame = cv::Mat(480, 640, CV_8UC3, cv::Scalar(60 + 80 * index_, 140, 200 - 60 * index_));
    cv::putText(frame, "camera " + std::to_string(index_), {180, 260}, cv::FONT_HERSHEY_SIMPLEX, 2, {255, 255, 255}, 4);
    return true;
  }
  bool set(int, double) override { return true; }
  // Agrees with the 640x480 frames that read() makes. The size offered on the selection screen
  // comes from the fixture's discovery list instead, where camera 2 claims 1280x720.
  double get(int property) const override {
    if (property == cv::CAP_PROP_FRAME_WIDTH) return 640;
    if (property == cv::CAP_PROP_FRAME_HEIGHT) return 480;
    if (property == cv::CAP_PROP_FPS) return 30;
    return 0;
  }
  std::string backend_name() const override { return "FAKE"; }
  void release() override {}

 private:
  int index_;
};

// A fresh signing pair for each test: the public half goes into the build info the launcher gets,
// the secret half signs what the update server hands out.
struct TestKey {
  TestKey() {
    // Returns 1 when the library is already initialised, as it is from the second test of the
    // process on, so only a negative value is a failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key, secret_key);
  }
  static std::string base64(const unsigned char* bytes, std::size_t size) {
    // The length counts a terminating NUL, which the resize below drops. A 32-byte key gives 45
    // here and 44 characters in the end.
    std::string text(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);
    return text;
  }
  std::string public_base64() const { return base64(public_key, sizeof public_key); }
  std::string sign(const std::string& content) const {
    unsigned char signature[crypto_sign_BYTES];
    // The signature covers the exact bytes of the content. Its length is fixed, so the length
    // output is left null.
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                         secret_key);
    return base64(signature, sizeof signature);
  }
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
};

// version.json and the files it points to; files can be served slowly, with their length announced.
class UpdateServer {
 public:
  UpdateServer() : port_(support::free_loopback_port()) {
    // Handlers run on the HTTP server's threads while the test changes the answers from its own,
    // so both sides take the mutex.
    server_.Get("/version.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.set_content(version_, "application/json");
    });
    server_.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      const auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      // Copied out of the map because the provider below runs after this handler has returned and
      // released the lock; a later put() doesn't touch a download under way.
      const auto [content, pause] = it->second;
      // Giving the full size announces the length, which a progress display needs. The library
      // calls the provider again with a growing offset until that many bytes are written.
      res.set_content_provider(content.size(), "application/octet-stream",
                               [content, pause](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(pause);
                                 // At most 64 KiB at a time; the minimum cuts the last piece to
                                 // what is left.
                                 sink.write(content.data() + offset, std::min<std::size_t>(65536, content.size() - offset));
                                 return true;
                               });
    });
    // Bound before the thread exists, so a failure can throw from here with no thread left to
    // join.
    if (!server_.bind_to_port("127.0.0.1", port_)) throw std::runtime_error("cannot bind the update server");
    // Listening blocks until stop(), hence the thread. The loop after it keeps the constructor
    // from returning before the server runs.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~UpdateServer() {
    // Makes the listening call return; joining first would wait forever. Once joined, no handler
    // can still use the members about to be destroyed.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void set_version(const std::string& body) {
    std::lock_guard lock(mutex_);
    version_ = body;
  }
  // A name already present is replaced. Names never put here answer 404, which serves as the
  // failed download.
  void put(const std::string& name, const std::string& content, std::chrono::milliseconds pause = 0ms) {
    std::lock_guard lock(mutex_);
    files_[name] = {content, pause};
  }

 private:
  int port_;
  httplib::Server server_;
  std::thread thread_;
  std::mutex mutex_;
  // The same version the fixture gives the update checker as current, so a test that sets nothing
  // gets no offer.
  std::string version_ = R"({"version": "1.4.0"})";
  std::map<std::string, std::pair<std::string, std::chrono::milliseconds>> files_;  // content, pause per piece
};

// The constructor prepares a packaged launcher with fakes at its edges, but opens nothing. A test
// adjusts services_, config_ or build_ first and then calls open_window(), which hands them to the
// launcher.
class LauncherWindowTest : public ::testing::Test {
 protected:
  LauncherWindowTest() {
    // Qt needs its application object before the first widget is made.
    application();
    fs::create_directories(resources() / "build" / "launcher");
    fs::copy_file(infrastructure::project_root() / "build" / "launcher" / "logo.png",
                  resources() / "build" / "launcher" / "logo.png");
    config_.local_ip = "127.0.0.1";
    // The backend's two ports are chosen at run time, so expected URLs and messages are built from
    // config_ rather than written out.
    std::tie(config_.backend_port, config_.websocket_port) = testing::backend_ports();
    config_.project_root = resources();
    layout_ = {.packaged = true, .project_root = resources(), .executable = testing::write_fake_backend(tmp_.path() / "bin")};
    build_ = {.env = "prod", .build_date = "2026-12-01", .update_publisher = "Quelzo",
              .update_public_key = key_.public_base64()};
    // Indexes 0 and 2 leave a gap, so code that mistakes a position in the list for a camera index
    // fails the flow test.
    services_.discover_cameras = [] {
      return std::vector<CameraInfo>{{.index = 0, .width = 640, .height = 480, .channels = 3, .is_color = true, .backend = "V4L2"},
                                     {.index = 2, .width = 1280, .height = 720, .channels = 1, .is_color = false, .backend = "V4L2"}};
    };
    services_.open_preview_camera = [](int index) { return std::make_unique<FakeCamera>(index); };
    // Reads the server's address and the build's key when the launcher asks for a checker, not
    // now.
    services_.make_update_checker = [this] {
      return std::make_shared<UpdateChecker>(UpdateCheckerOptions{.version_url = server_.url("/version.json"),
                                                                  .current_version = "1.4.0",
                                                                  .updates_dir = tmp_.path() / "updates",
                                                                  .signing_key = {.publisher = build_.update_publisher,
                                                                                  .public_key = build_.update_public_key}});
    };
    services_.open_url = [this](const std::string& url) { opened_.push_back(url); };
  }

  // The launcher and its window as the entry would make them, with the exit status recorded instead of ending.
  void open_window() {
    ProcessManagerOptions options{.layout = layout_, .build_env = build_.env, .environment = current_environment()};
    // A value inherited from the shell could otherwise pass for the camera the user selected.
    options.environment.erase("CAMERA_INDEX");
    options.environment["QUELZO_HTTP_PORT"] = std::to_string(config_.backend_port);
    // The fake backend writes its environment to this file. The tests read it to see what the
    // launcher passed on, or check that it is absent to show that no backend started.
    options.environment["FAKE_BACKEND_RECORD"] = record().string();
    // Replaces an earlier launcher, so a window that still refers to the old one must be reset
    // first.
    launcher_.emplace(config_, layout_, build_, services_, options);
    window_ = std::make_unique<LauncherWindow>(*launcher_, WindowOptions{.quit = [this](int status) { exit_status_ = status; }});
  }

  ~LauncherWindowTest() override {
    // The window refers to the launcher, so it goes first. Both go here rather than with the other
    // members, because exit_status_ and opened_ are declared after them and would be destroyed
    // earlier, while the window's callbacks write to them.
    window_.reset();
    launcher_.reset();
    // Runs what is still posted while the server and the temporary folder exist.
    settle();
  }

  fs::path resources() const { return tmp_.path() / "share" / "quelzo"; }
  fs::path record() const { return tmp_.path() / "record.json"; }
  // Runs the event loop for up to 20 s. A screen that comes and goes between two checks is missed.
  bool on(const std::string& screen) {
    return wait_until([&] { return window_->screen_name() == screen; });
  }
  void expect_window_size() {
    EXPECT_EQ(window_->size(), QSize(WINDOW_WIDTH, WINDOW_HEIGHT)) << window_->screen_name();
    // Equal limits mean that neither the user nor a long text can resize the window.
    EXPECT_EQ(window_->minimumSize(), window_->maximumSize());
  }
  // Closes the next message box after a screenshot; its title and text land in message_boxes_.
  void close_next_message_box(const std::string& screenshot_name) {
    // Shared, since the timer fills the pair long after this function has returned.
    auto found = std::make_shared<std::pair<QString, QString>>();
    // Owned by the window, so open_window() must come before this method.
    auto* timer = new QTimer(window_.get());
    QObject::connect(timer, &QTimer::timeout, [timer, found, screenshot_name] {
      // A message box blocks its caller in an event loop of its own, which still fires timers:
      // that is how this one can close it. Until a box is up the cast gives null and the timer
      // tries again.
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      // Must come before the screenshot, which runs the event loop and would let the timer enter
      // this function again.
      timer->stop();
      screenshot(*box, screenshot_name);
      *found = {box->windowTitle(), box->text()};
      // Ends the box's event loop and lets the blocked caller go on, so title and text are copied
      // before.
      box->accept();
    });
    timer->start(50);
    message_boxes_.push_back(found);
  }

  support::TempDir tmp_;
  UpdateServer server_;
  TestKey key_;
  AppConfig config_;
  LauncherLayout layout_;
  BuildInfo build_;
  LauncherServices services_;
  std::optional<QuelzoLauncher> launcher_;
  std::unique_ptr<LauncherWindow> window_;
  // Empty until the window asks to quit, so comparing with 0 also proves that it did ask.
  std::optional<int> exit_status_;
  std::vector<std::string> opened_;
  std::vector<std::shared_ptr<std::pair<QString, QString>>> message_boxes_;
};

TEST_F(LauncherWindowTest, FlowFromTheSplashToTheQrCodeAndTheStopButton) {
  open_window();
  LogCapture capture("launcher");
  window_->show_splash_screen();
  EXPECT_EQ(window_->windowTitle(), "Quelzo Desktop");
  EXPECT_TRUE(shows_text(*window_, "Loading..."));
  expect_window_size();
  screenshot(*window_, "1-splash");

  window_->check_for_updates();  // the server has nothing newer
  ASSERT_TRUE(on("camera_selection"));
  EXPECT_EQ(window_->windowTitle(), "Select Camera - Quelzo Desktop");
  EXPECT_TRUE(shows_text(*window_, "Found 2 camera(s). Select one to see live preview:"));
  auto* first = child<QRadioButton>(*window_, "camera_0");
  // Named after the camera's index, not its place in the list: the second button is camera_2.
  auto* second = child<QRadioButton>(*window_, "camera_2");
  ASSERT_TRUE(first && second);
  // The first camera is selected from the start, so a preview must appear without a click.
  EXPECT_TRUE(first->isChecked());
  EXPECT_EQ(second->text(), "Camera 2\n1280x720\nGrayscale");
  auto* preview = child<QLabel>(*window_, "preview");
  ASSERT_TRUE(wait_until([&] { return !preview->pixmap().isNull(); }));
  // The 640x480 frame scaled by 0.75, its proportions kept.
  EXPECT_EQ(preview->pixmap().size(), QSize(480, 360));
  expect_window_size();
  screenshot(*window_, "2-camera-selection");

  second->click();
  // A click runs its handlers before returning, so this line is already logged; the preview's
  // start comes later and has to be waited for.
  EXPECT_TRUE(capture.contains(spdlog::level::info, "Opening camera 2 for preview..."));
  EXPECT_TRUE(wait_until([&] { return capture.contains(spdlog::level::info, "Camera 2 preview started"); }));
  EXPECT_TRUE(capture.contains(spdlog::level::info, "Camera 0 released"));
  screenshot(*window_, "3-camera-selection-second");

  child<QPushButton>(*window_, "launch_button")->click();
  EXPECT_TRUE(capture.contains(spdlog::level::info, "Selected camera: 2"));
  // Checked before any event runs, as the start may already have reached the next screen after the
  // screenshot below.
  EXPECT_EQ(window_->screen_name(), "loading");
  EXPECT_EQ(window_->windowTitle(), "Starting - Quelzo Desktop");
  EXPECT_TRUE(shows_text(*window_, "Starting servers..."));
  screenshot(*window_, "4-loading");

  ASSERT_TRUE(on("qr"));
  EXPECT_EQ(launcher_->state(), AppState::RUNNING);
  const std::string url = "http://127.0.0.1:" + std::to_string(config_.backend_port);
  EXPECT_TRUE(capture.contains(spdlog::level::info, "QR Code displayed: " + url));
  EXPECT_TRUE(capture.contains(spdlog::level::info, "Connection info: mode=prod, local_ip=127.0.0.1, backend_port=" +
                                                        std::to_string(config_.backend_port) + ", frontend_port=5173"));
  // open_window() removed any inherited value, so the 2 can only come from the selection.
  EXPECT_EQ(testing::read_record(record())["env"]["CAMERA_INDEX"], "2");
  auto* qr = child<QLabel>(*window_, "qr_image");
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->pixmap().size(), QSize(250, 250));
  // Reads the picture as a phone would, which proves that the code can be scanned at the size
  // shown and holds the same URL as the link.
  EXPECT_EQ(decode_qr(to_mat(qr->pixmap())), url);
  EXPECT_EQ(child<QLabel>(*window_, "url_link")->text(), QString::fromStdString("🌐 " + url));
  EXPECT_EQ(child<QLabel>(*window_, "badge")->text(), " PROD ");
  EXPECT_EQ(child<QLabel>(*window_, "build_info")->text(), "IP: 127.0.0.1 | Build: 2026-12-01");
  expect_window_size();
  screenshot(*window_, "5-qr-code");

  // A label has no click() of its own, so a mouse press is sent to it. Delivery is immediate and
  // opened_ can be checked on the next lines.
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(child<QLabel>(*window_, "url_link"), &press);
  EXPECT_EQ(opened_, std::vector<std::string>{url});

  // Taken while the backend runs, to ask after the stop whether that very process is gone.
  const ProcessRef backend = launcher_->process_manager().backend_process()->ref();
  child<QPushButton>(*window_, "stop_button")->click();
  // No waiting here: by the time the click returns, the backend must be stopped and the exit
  // status reported.
  EXPECT_EQ(exit_status_, 0);
  EXPECT_FALSE(is_alive(backend));
  EXPECT_FALSE(window_->isVisible());
}

TEST_F(LauncherWindowTest, ClosingTheWindowStopsTheBackendTree) {
  // With no discovery function at all the selection screen is skipped and the flow goes straight
  // on to the QR code. A function that finds nothing ends in an error box instead.
  services_.discover_cameras = {};
  open_window();
  window_->show_splash_screen();
  window_->check_for_updates();
  ASSERT_TRUE(on("qr"));
  const ProcessRef backend = launcher_->process_manager().backend_process()->ref();
  window_->close();  // as the title bar's close button does
  EXPECT_EQ(exit_status_, 0);
  EXPECT_FALSE(is_alive(backend));
}

TEST_F(LauncherWindowTest, AnUpdateOfferDownloadsWithProgressAndAnUnsignedInstallerIsRefused) {
  const std::string installer(1 << 20, 'i');
  server_.put("QuelzoSetup-1.5.0.exe", installer, 100ms);  // 16 pieces: the download lasts 1.6 s
  // Made with the right key but for other content, so the refusal has to come from comparing the
  // signature with the downloaded file.
  server_.put("QuelzoSetup-1.5.0.exe.sig", key_.sign("something else"));
  server_.set_version(R"({"version": "1.5.0", "download_url": ")" + server_.url("/files/QuelzoSetup-1.5.0.exe") +
                      R"(", "release_notes": "https://quelzo.app/notes/1.5.0"})");
  open_window();
  window_->show_splash_screen();
  window_->check_for_updates();
  ASSERT_TRUE(on("update"));
  EXPECT_EQ(window_->windowTitle(), "Mise à jour disponible - Quelzo Desktop");
  EXPECT_TRUE(shows_text(*window_, "Version actuelle : 1.4.0"));
  EXPECT_TRUE(shows_text(*window_, "Nouvelle version : 1.5.0"));
  EXPECT_FALSE(child<QProgressBar>(*window_, "progress_bar")->isVisible());
  auto* notes = child<QLabel>(*window_, "notes_link");
  ASSERT_TRUE(notes);
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(notes, &press);
  EXPECT_EQ(opened_, std::vector<std::string>{"https://quelzo.app/notes/1.5.0"});
  expect_window_size();
  screenshot(*window_, "1-update-offer");

  child<QPushButton>(*window_, "update_button")->click();
  // Both buttons are disabled at once, so a second click can't start another download or leave the
  // offer halfway.
  EXPECT_FALSE(child<QPushButton>(*window_, "update_button")->isEnabled());
  EXPECT_FALSE(child<QPushButton>(*window_, "later_button")->isEnabled());
  EXPECT_TRUE(child<QProgressBar>(*window_, "progress_bar")->isVisible());
  // The screen is checked first because the progress bar is gone once the offer is replaced, and
  // the lookup would give null. If the download ends too early, the wait times out instead of
  // crashing.
  ASSERT_TRUE(wait_until([&] {
    return window_->screen_name() == "update" && child<QProgressBar>(*window_, "progress_bar")->value() >= 25;
  }));
  const QString progress = child<QLabel>(*window_, "progress_text")->text();
  // The leading "0." shows that the text was caught before the full 1.0 was reached.
  EXPECT_TRUE(progress.startsWith("Téléchargement : 0.")) << progress.toStdString();
  EXPECT_TRUE(progress.endsWith(" / 1.0 Mo")) << progress.toStdString();
  screenshot(*window_, "2-download-progress");

  ASSERT_TRUE(on("update_error"));
  EXPECT_EQ(window_->windowTitle(), "Erreur - Quelzo Desktop");
  EXPECT_TRUE(shows_text(*window_, "Erreur de mise à jour"));
  EXPECT_TRUE(shows_text(*window_, "Impossible de lancer l'installateur"));
  // The refused installer must not stay on the disk, where it could still be started by hand.
  EXPECT_FALSE(fs::exists(tmp_.path() / "updates" / "QuelzoSetup-1.5.0.exe"));
  expect_window_size();
  screenshot(*window_, "3-update-error");

  child<QPushButton>(*window_, "continue_button")->click();
  EXPECT_TRUE(on("camera_selection"));
}

TEST_F(LauncherWindowTest, AFailedDownloadOffersToRetryAndTheRetryChecksAgain) {
  // No file of this name was put on the server, so the download gets a 404.
  server_.set_version(R"({"version": "1.5.0", "download_url": ")" + server_.url("/files/missing.exe") + R"("})");
  open_window();
  window_->show_splash_screen();
  window_->check_for_updates();
  ASSERT_TRUE(on("update"));
  EXPECT_EQ(child<QLabel>(*window_, "notes_link"), nullptr);  // no release notes
  child<QPushButton>(*window_, "update_button")->click();
  ASSERT_TRUE(on("update_error"));
  EXPECT_TRUE(shows_text(*window_, "Échec du téléchargement"));
  // Changed before the retry: only a retry that asks for version.json again finds nothing newer
  // and goes on to the cameras. Repeating the download alone would fail again.
  server_.set_version(R"({"version": "1.4.0"})");
  child<QPushButton>(*window_, "retry_button")->click();
  EXPECT_TRUE(on("camera_selection"));
}

TEST_F(LauncherWindowTest, ASignedInstallerStartsAndTheLauncherCloses) {
  const fs::path marker = tmp_.path() / "installed";
  // A shell script in place of an installer; the file it creates proves that it really ran.
  const std::string installer = "#!/bin/sh\ntouch '" + marker.string() + "'\n";
  server_.put("QuelzoSetup-1.5.0.exe", installer);
  // Signs the very bytes served above; any change to the script must go through the same variable.
  server_.put("QuelzoSetup-1.5.0.exe.sig", key_.sign(installer));
  server_.set_version(R"({"version": "1.5.0", "download_url": ")" + server_.url("/files/QuelzoSetup-1.5.0.exe") + R"("})");
  open_window();
  window_->show_splash_screen();
  window_->check_for_updates();
  ASSERT_TRUE(on("update"));
  child<QPushButton>(*window_, "update_button")->click();
  ASSERT_TRUE(on("installing"));
  EXPECT_EQ(window_->windowTitle(), "Installation - Quelzo Desktop");
  EXPECT_TRUE(shows_text(*window_, "Lancement de l'installateur..."));
  EXPECT_TRUE(shows_text(*window_, "L'application va se fermer."));
  screenshot(*window_, "1-installing");
  // The installer is a process of its own, so its marker and the launcher's exit may come in
  // either order and each is waited for.
  EXPECT_TRUE(wait_until([&] { return fs::exists(marker); }));
  EXPECT_TRUE(wait_until([&] { return exit_status_.has_value(); }));
  EXPECT_EQ(exit_status_, 0);
}

TEST_F(LauncherWindowTest, NoCameraFoundEndsWithAnErrorBox) {
  services_.discover_cameras = [] { return std::vector<CameraInfo>{}; };
  open_window();
  // Set up before the flow starts, since the box blocks inside the event loop and nothing after
  // that point would run to close it.
  close_next_message_box("1-no-camera");
  window_->show_splash_screen();
  window_->check_for_updates();
  // The status comes after the box is closed, so the first entry of message_boxes_ is filled by
  // then.
  ASSERT_TRUE(wait_until([&] { return exit_status_.has_value(); }));
  EXPECT_EQ(exit_status_, 1);
  EXPECT_EQ(message_boxes_.front()->first, "No Camera");
  EXPECT_EQ(message_boxes_.front()->second, "No cameras detected!\n\nPlease connect a camera and restart.");
}

TEST_F(LauncherWindowTest, AFailedStartShowsTheErrorAndEnds) {
  services_.discover_cameras = {};
  services_.make_update_checker = {};
  // Holds the port on every interface until the end of the test.
  httplib::Server holder;  // another program on the backend's port
  ASSERT_TRUE(holder.bind_to_port("0.0.0.0", config_.backend_port));
  open_window();
  close_next_message_box("1-failed-start");
  window_->show_splash_screen();
  window_->check_for_updates();
  ASSERT_TRUE(wait_until([&] { return exit_status_.has_value(); }));
  EXPECT_EQ(exit_status_, 1);
  EXPECT_EQ(message_boxes_.front()->first, "Error");
  EXPECT_EQ(message_boxes_.front()->second,
            QString::fromStdString("Failed to start servers:\nPort " + std::to_string(config_.backend_port) +
                                   " (HTTP) is already in use. Choose another with QUELZO_HTTP_PORT=<port>."));
  // No record means that the port was checked before the backend was started.
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(LauncherWindowTest, TheBadgeShowsTheBuildEnvironmentAndDevModeTheFrontEndPort) {
  struct Case {
    std::string env;
    QString text;
    QString colour;
  };
  // Dev mode changes the link to the front end's port 5173, while the badge follows the build's
  // environment: a prod build in dev mode still says PROD.
  config_.mode = "dev";
  for (const auto& c : std::vector<Case>{{"staging", " STAGING ", "#ff9800"},
                                         {"prod", " PROD ", "#4CAF50"},
                                         {"dev", " DEV ", COLOR_TEXT_SECONDARY},
                                         {"qa", " QA ", COLOR_TEXT_SECONDARY}}) {
    SCOPED_TRACE(c.env);
    build_.env = c.env;
    open_window();
    // Goes straight to the last screen, without the splash, the update check or the camera
    // selection.
    window_->show_qr_code();
    auto* badge = child<QLabel>(*window_, "badge");
    EXPECT_EQ(badge->text(), c.text);
    EXPECT_TRUE(badge->styleSheet().contains("background: " + c.colour)) << badge->styleSheet().toStdString();
    EXPECT_EQ(child<QLabel>(*window_, "url_link")->text(), "🌐 http://127.0.0.1:5173");
    screenshot(*window_, "badge-" + c.env);
    // In this order, and before the next round: open_window() would otherwise replace the launcher
    // under a window that still uses it.
    window_.reset();
    launcher_.reset();
  }
}

}  // namespace
}  // namespace quelzo::launcher::gui
