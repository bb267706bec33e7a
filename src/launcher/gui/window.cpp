/*
 * Draws the launcher's window as a series of screens in one fixed-size widget: splash, update
 * offer, camera choice with live preview, loading, and the QR code that leads a phone to the
 * running app. new_screen() replaces the page, the stack helpers fill it from top to bottom and
 * finish_screen() shows it. The update check and the download run on their own threads and, like
 * the server callbacks, report through poster(), which queues work on the window's thread, so
 * widgets are touched only there. The stop button, the window's close button and a launched
 * installer all end in on_window_close().
 */
#include "quelzo/launcher/gui/window.hpp"

#include <cmath>
#include <mutex>
#include <thread>

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <opencv2/imgproc.hpp>

#include "quelzo/launcher/images.hpp"
#include "quelzo/infrastructure/local_db.hpp"
#include "quelzo/infrastructure/pairing_code.hpp"
#include "quelzo/launcher/qr_code.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::launcher::gui {
namespace {

// Called from the window's thread and from the update threads; C++ initialises the static once
// even when two threads arrive together, so the lookup by name happens a single time.
logging::Logger log() {
  static const auto logger = logging::get_logger("launcher");
  return logger;
}

constexpr int LOGO_SPLASH = 100;
constexpr int QR_SIZE = 250;
// Bytes in one of the units shown as "Mo" in the download label: 12582912 bytes read as 12.0.
constexpr double MIB = 1048576.0;

QString text(const std::string& utf8) { return QString::fromStdString(utf8); }

// The family is compared as a string_view because comparing two const char* would compare
// addresses. The hint makes Qt fall back to another typewriter face where Courier is not
// installed.
QFont typeface(int points, bool bold = false, const char* family = "Arial") {
  QFont f(family, points);
  f.setBold(bold);
  if (std::string_view(family) == "Courier") f.setStyleHint(QFont::TypeWriter);
  return f;
}

QString colour_style(const char* colour) { return QString("color: %1; background: transparent;").arg(colour); }

// A main button (white on the accent colour) or a secondary one; inner margins as horizontal x vertical.
QPushButton* make_button(const QString& label, const QFont& f, int pad_x, int pad_y, bool main, bool darker_when_pressed,
                         const char* name) {
  auto* button = new QPushButton(label);
  button->setObjectName(name);
  button->setFont(f);
  button->setCursor(Qt::PointingHandCursor);
  const QString base = main ? QString("background-color: %1; color: #ffffff; border: none;").arg(COLOR_ACCENT)
                            : QString("background-color: %1; color: %2; border: 1px solid %3;")
                                  .arg(COLOR_BG_SECONDARY, COLOR_TEXT_PRIMARY, COLOR_BORDER);
  // A style sheet's padding takes the vertical value first, so pad_y comes before pad_x although
  // the parameters are in the opposite order.
  QString style = QString("QPushButton { %1 padding: %2px %3px; }").arg(base).arg(pad_y).arg(pad_x);
  if (darker_when_pressed) style += QString(" QPushButton:pressed { background-color: %1; }").arg(COLOR_ACCENT_HOVER);
  style += QString(" QPushButton:disabled { color: %1; }").arg(main ? COLOR_BORDER : COLOR_TEXT_SECONDARY);
  button->setStyleSheet(style);
  return button;
}

// A label that runs an action when clicked (links).
class ClickableLabel : public QLabel {
 public:
  ClickableLabel(const QString& label, std::function<void()> on_click) : QLabel(label), on_click_(std::move(on_click)) {
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    // Acts on the press, not the release, and only for the left button; an empty function makes
    // the click do nothing.
    if (event->button() == Qt::LeftButton && on_click_) on_click_();
  }

 private:
  std::function<void()> on_click_;
};

// OpenCV's blue-green-red (and alpha) order into a QImage of its own.
QImage to_qimage(const cv::Mat& image) {
  // Both the cv::Mat and the QImage built over its data share one buffer, and QImage does not own
  // it. The copy() in each case is what lets the result outlive `converted`, or the caller's image
  // in the grey case. Samples must be 8 bits wide, and any channel count other than 1 or 4 is
  // treated as three channels.
  cv::Mat converted;
  switch (image.channels()) {
    case 1:
      // The row length in bytes is passed because a cv::Mat may pad its rows; without it QImage
      // would assume its own 4-byte alignment and could shear the picture.
      return QImage(image.data, image.cols, image.rows, static_cast<int>(image.step), QImage::Format_Grayscale8).copy();
    case 4:
      cv::cvtColor(image, converted, cv::COLOR_BGRA2RGBA);
      return QImage(converted.data, converted.cols, converted.rows, static_cast<int>(converted.step),
                    QImage::Format_RGBA8888)
          .copy();
    default:
      cv::cvtColor(image, converted, cv::COLOR_BGR2RGB);
      return QImage(converted.data, converted.cols, converted.rows, static_cast<int>(converted.step),
                    QImage::Format_RGB888)
          .copy();
  }
}

// Only the addresses a browser opens: the server's release notes must not start other handlers.
bool is_web_address(const std::string& url) { return url.starts_with("https://") || url.starts_with("http://"); }

std::string upper(std::string value) {
  // toupper() is undefined for negative values, which a plain char above 127 can have, hence the
  // cast to unsigned char. Works byte by byte, so it suits ASCII names such as "staging".
  for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return value;
}

}  // namespace

// Posting from a background thread: the window is reached only while it exists.
struct LauncherWindow::Mailbox {
  // Guards `receiver`, which is set once by the constructor and becomes null when the window is
  // destroyed.
  std::mutex mutex;
  QObject* receiver = nullptr;
};

LauncherWindow::LauncherWindow(QuelzoLauncher& launcher, WindowOptions options)
    : launcher_(launcher), options_(std::move(options)), mailbox_(std::make_shared<Mailbox>()) {
  // Callers may supply their own way to quit; without one, the status becomes the return value of
  // QApplication's exec(), and so of run_window().
  if (!options_.quit) options_.quit = [](int status) { QApplication::exit(status); };
  mailbox_->receiver = this;
  // Loaded once and scaled again for each screen that shows it. When the file is missing or
  // unreadable, logo_ stays empty and the screens are simply built without it.
  logo_ = load_logo(launcher_.logo_path());
  setFixedSize(WINDOW_WIDTH, WINDOW_HEIGHT);
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, QColor(COLOR_BG_PRIMARY));
  setPalette(palette);
  window_layout_ = new QVBoxLayout(this);
  // Margins and spacing are zero here and in each page, so the only gaps are the pixel counts
  // handed to stack().
  window_layout_->setContentsMargins(0, 0, 0, 0);
  window_layout_->setSpacing(0);
}

LauncherWindow::~LauncherWindow() {
  // Runs before the QWidget base is torn down. Taking the lock waits for a post in progress; later
  // posts find null and drop their work.
  std::lock_guard lock(mailbox_->mutex);
  mailbox_->receiver = nullptr;
}

// The returned function holds a share of the mailbox and not the window, so a detached thread may
// keep it and call it after the window is gone. The lock is held across invokeMethod() so that the
// window cannot be destroyed between the test and the queuing. The work itself runs later, without
// the lock, and Qt discards it if the window dies first.
LauncherWindow::Poster LauncherWindow::poster() const {
  return [mailbox = mailbox_](std::function<void()> work) {
    std::lock_guard lock(mailbox->mutex);
    if (mailbox->receiver) QMetaObject::invokeMethod(mailbox->receiver, std::move(work), Qt::QueuedConnection);
  };
}

// Must come first in each screen: it drops the old page and gives the stack helpers an empty one.
// `name` is kept in screen_, which late download reports compare with to see whether their screen
// is still up.
void LauncherWindow::new_screen(const std::string& name, const QString& title) {
  // The timer and the preview label are children of the old page and die with it, so both pointers
  // are cleared before the page is given up; refresh_preview() checks them for null.
  if (preview_timer_) {
    preview_timer_->stop();
    preview_timer_ = nullptr;  // owned by the page
  }
  preview_label_ = nullptr;
  if (page_) {
    // Deletion waits for the event loop, so the old page is hidden at once or it would share the
    // window with the new one for a moment.
    page_->hide();
    page_->deleteLater();  // a button of the old page may be the one whose click brought us here
  }
  page_ = new QWidget(this);
  page_layout_ = new QVBoxLayout(page_);
  page_layout_->setContentsMargins(0, 0, 0, 0);
  page_layout_->setSpacing(0);
  window_layout_->addWidget(page_);
  screen_ = name;
  setWindowTitle(title);
}

void LauncherWindow::finish_screen(bool stretch) {
  // The stretch takes the spare height at the bottom and keeps the contents at the top. The camera
  // screen passes false because its panels already claim that space.
  if (stretch) page_layout_->addStretch(1);
  page_->show();
}

// Gaps of neighbouring widgets add up: on the splash screen the logo asks for 20 below and the
// title for 10 above, so they stand 30 pixels apart. `side` counts only with full_width; otherwise
// the widget keeps its own width and is centred.
void LauncherWindow::stack(QWidget* widget, int above, int below, bool full_width, int side) {
  page_layout_->addSpacing(above);
  if (full_width) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(side, 0, side, 0);
    row->addWidget(widget);
    page_layout_->addLayout(row);
  } else {
    page_layout_->addWidget(widget, 0, Qt::AlignHCenter);
  }
  page_layout_->addSpacing(below);
}

QLabel* LauncherWindow::stack_label(const QString& label, const QFont& f, const char* colour, int above, int below) {
  auto* widget = new QLabel(label);
  widget->setFont(f);
  widget->setStyleSheet(colour_style(colour));
  widget->setAlignment(Qt::AlignCenter);
  stack(widget, above, below);
  return widget;
}

void LauncherWindow::stack_logo(int height, int above, int below) {
  // Returns before stack(), so without a logo the gaps around it vanish too.
  if (!logo_) return;
  auto* widget = new QLabel;
  widget->setObjectName("logo");
  widget->setPixmap(QPixmap::fromImage(to_qimage(scale_to_height(*logo_, height))));
  stack(widget, above, below);
}

// Topmost until the window is idle again: to the front without staying above other windows.
void LauncherWindow::raise_window() {
  // Changing a window flag makes Qt hide the window, so show() has to follow each of the two
  // changes.
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  show();
  raise();
  activateWindow();
  // A zero delay runs this once the pending events have been handled. With `this` as context, the
  // call is cancelled if the window is destroyed first.
  QTimer::singleShot(0, this, [this] {
    setWindowFlag(Qt::WindowStaysOnTopHint, false);
    show();
  });
}

void LauncherWindow::centre_on_screen() {
  const QScreen* screen = QWidget::screen() ? QWidget::screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  // The screen's own origin is added because screens share one coordinate space: on a second
  // screen starting at x = 1920 and 1280 wide, the middle is 1920 + 640 = 2560, from which half
  // the window's width is taken.
  const QRect area = screen->geometry();
  move(area.x() + area.width() / 2 - width() / 2, area.y() + area.height() / 2 - height() / 2);
}

void LauncherWindow::show_splash_screen() {
  new_screen("splash", "Quelzo Desktop");
  stack_logo(LOGO_SPLASH, 40, 20);
  stack_label("Quelzo Desktop", typeface(18, true), COLOR_TEXT_PRIMARY, 10, 10);
  stack_label("Loading...", typeface(12), COLOR_TEXT_SECONDARY, 20, 20);
  finish_screen();
  centre_on_screen();
  raise_window();
  // Paints now instead of waiting for the event loop, which run_window() enters only after this
  // returns.
  repaint();
}

// Leads to the update screen if there is an offer and to the camera choice in the other cases: no
// checker, no update, or a check that threw. A failed check is logged and never keeps the user
// from starting.
void LauncherWindow::check_for_updates() {
  const auto& make_checker = launcher_.services().make_update_checker;
  if (!make_checker) {
    log()->info("Update checker not available, skipping update check");
    show_camera_selection();
    return;
  }
  // The thread gets its own copy of make_checker, and `this` is only used inside the posted
  // function, which runs on the window's thread while the window exists. The checker is shared so
  // that it lives on through the update screen, the download and the installer's start.
  std::thread([this, post = poster(), make_checker] {
    std::shared_ptr<UpdateChecker> checker;
    std::optional<UpdateOffer> offer;
    try {
      checker = make_checker();
      offer = checker->check_for_update();
    } catch (const std::exception& e) {
      log()->warn("Update check failed: {}", e.what());
    }
    post([this, checker, offer] {
      if (offer)
        show_update_screen(checker, *offer);
      else
        show_camera_selection();
    });
  }).detach();
}

// `offer` belongs to the queued call that opened this screen and is gone by the time a button is
// clicked, so the handlers below keep copies of what they need.
void LauncherWindow::show_update_screen(std::shared_ptr<UpdateChecker> checker, const UpdateOffer& offer) {
  new_screen("update", "Mise à jour disponible - Quelzo Desktop");
  stack_logo(60, 30, 15);
  stack_label("Mise à jour disponible", typeface(18, true), COLOR_TEXT_PRIMARY, 10, 10);
  const std::string current = checker->current_version().empty() ? "?" : checker->current_version();
  stack_label(text("Version actuelle : " + current), typeface(11), COLOR_TEXT_SECONDARY, 2, 2);
  stack_label(text("Nouvelle version : " + (offer.version.empty() ? "?" : offer.version)), typeface(12, true), COLOR_ACCENT,
              2, 2);

  auto* progress_area = new QWidget;
  auto* progress_layout = new QVBoxLayout(progress_area);
  progress_layout->setContentsMargins(0, 0, 0, 0);
  progress_layout->setSpacing(0);
  auto* progress_text = new QLabel;
  progress_text->setObjectName("progress_text");
  progress_text->setFont(typeface(10));
  progress_text->setStyleSheet(colour_style(COLOR_TEXT_SECONDARY));
  progress_text->setAlignment(Qt::AlignCenter);
  auto* progress_bar = new QProgressBar;
  progress_bar->setObjectName("progress_bar");
  progress_bar->setRange(0, 100);
  progress_bar->setValue(0);
  progress_bar->setTextVisible(false);
  // The bar starts hidden, centred and 400 pixels wide. Clicking the update button lifts all three
  // settings.
  progress_bar->setFixedWidth(400);
  progress_bar->hide();
  progress_layout->addWidget(progress_text);
  progress_layout->addWidget(progress_bar, 0, Qt::AlignHCenter);
  stack(progress_area, 20, 20, true, 50);

  auto* buttons = new QWidget;
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  QPushButton* update = make_button("Mettre à jour", typeface(12, true), 25, 10, true, true, "update_button");
  QPushButton* later = make_button("Plus tard", typeface(11), 20, 10, false, false, "later_button");
  row->addWidget(update);
  row->addWidget(later);
  stack(buttons, 20, 20);

  // An offer without notes, or with notes that are plain text and not a web address, gets no link.
  if (!offer.release_notes.empty() && is_web_address(offer.release_notes)) {
    auto* notes = new ClickableLabel("Voir les notes de version",
                                     [this, url = offer.release_notes] { launcher_.services().open_url(url); });
    notes->setObjectName("notes_link");
    QFont f = typeface(10);
    f.setUnderline(true);
    notes->setFont(f);
    notes->setStyleSheet(colour_style(COLOR_ACCENT));
    stack(notes, 10, 10);
  }
  finish_screen();

  connect(later, &QPushButton::clicked, this, [this] { show_camera_selection(); });
  connect(update, &QPushButton::clicked, this, [=, this] {
    // Both buttons stay disabled for the rest of this screen, so a second download cannot be
    // started and the user cannot move on to the cameras while one is running.
    update->setEnabled(false);
    later->setEnabled(false);
    progress_text->setText("Téléchargement en cours...");
    // Index 1 puts the gap between the text at 0 and the bar behind it; the next call adds one
    // below the bar.
    progress_layout->insertSpacing(1, 10);
    progress_layout->addSpacing(10);
    // setFixedWidth() had set both the minimum and the maximum, so both are released. The centring
    // is cleared as well, since an aligned widget keeps its preferred width instead of filling the
    // row.
    progress_bar->setMinimumWidth(0);
    progress_bar->setMaximumWidth(QWIDGETSIZE_MAX);
    progress_layout->setAlignment(progress_bar, Qt::Alignment());
    progress_bar->setValue(0);
    progress_bar->show();
    std::thread([this, post = poster(), checker, url = offer.download_url] {
      // No percentage equals -1, so the first report always gets through.
      int shown_percent = -1;
      QString shown_text;
      const auto path = checker->download_update(url, [&](std::uint64_t done, std::uint64_t total) {
        // Multiplying before dividing keeps the fraction: 12 MiB of 48 MiB gives 1200 / 48 = 25,
        // and the label reads "12.0 / 48.0 Mo".
        const int percent = static_cast<int>(done * 100 / total);
        const QString label = QString("Téléchargement : %1 / %2 Mo")
                                  .arg(static_cast<double>(done) / MIB, 0, 'f', 1)
                                  .arg(static_cast<double>(total) / MIB, 0, 'f', 1);
        if (percent == shown_percent && label == shown_text) return;  // the window changes at most this often
        shown_percent = percent;
        shown_text = label;
        // Values are captured by copy because the next report may overwrite the thread's variables
        // before this runs.
        post([this, percent, label] {
          // A report can still be queued when another screen is up. The name test drops it, and
          // the widgets are looked up on the current page instead of through pointers that may
          // have died with an old one.
          if (screen_ != "update") return;
          page_->findChild<QProgressBar*>("progress_bar")->setValue(percent);
          page_->findChild<QLabel*>("progress_text")->setText(label);
        });
      });
      // Queued after the progress reports and run in that order, so no report can follow the
      // change of screen. An empty path means the download failed.
      post([this, checker, path] {
        if (path)
          apply_update(checker, *path);
        else
          show_update_error("Échec du téléchargement");
      });
    }).detach();
  });
}

void LauncherWindow::apply_update(std::shared_ptr<UpdateChecker> checker, const std::filesystem::path& installer_path) {
  new_screen("installing", "Installation - Quelzo Desktop");
  stack_label("Lancement de l'installateur...", typeface(14, true), COLOR_TEXT_PRIMARY, 100, 20);
  stack_label("L'application va se fermer.", typeface(11), COLOR_TEXT_SECONDARY, 10, 10);
  finish_screen();
  // The installer is launched on this same thread right below, before the event loop could paint,
  // so the message is drawn first.
  repaint();
  // On success the window closes a second later through on_window_close(), so the launcher is
  // cleaned up before the application quits. On failure the error screen replaces this one.
  if (checker->apply_update(installer_path))
    QTimer::singleShot(1000, this, [this] { on_window_close(); });
  else
    show_update_error("Impossible de lancer l'installateur");
}

// Reached from a failed download and from an installer that did not start. Retrying begins again
// with the whole check, so it may bring a different offer or none; continuing goes to the camera
// choice.
void LauncherWindow::show_update_error(const std::string& message) {
  new_screen("update_error", "Erreur - Quelzo Desktop");
  stack_label("Erreur de mise à jour", typeface(16, true), COLOR_DANGER, 80, 20);
  stack_label(text(message), typeface(11), COLOR_TEXT_SECONDARY, 10, 10);
  auto* buttons = new QWidget;
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  QPushButton* retry = make_button("Réessayer", typeface(11), 20, 8, true, false, "retry_button");
  QPushButton* skip = make_button("Continuer sans mise à jour", typeface(11), 20, 8, false, false, "continue_button");
  row->addWidget(retry);
  row->addWidget(skip);
  stack(buttons, 30, 30);
  finish_screen();
  connect(retry, &QPushButton::clicked, this, [this] { check_for_updates(); });
  connect(skip, &QPushButton::clicked, this, [this] { show_camera_selection(); });
}

void LauncherWindow::show_camera_selection() {
  const auto& discover = launcher_.services().discover_cameras;
  if (!discover) {
    log()->warn("Camera discovery not available, using auto-detection");
    // An empty index stands for automatic choice. It is cleared explicitly so that a value set
    // earlier does not survive.
    launcher_.config().camera_index.reset();
    start_servers();
    return;
  }
  log()->info("Detecting cameras...");
  // Runs on the window's thread, so the previous screen stays up until the search returns.
  const auto cameras = discover();
  log()->info("Found {} camera(s)", cameras.size());
  if (cameras.empty()) {
    QMessageBox::critical(this, "No Camera", "No cameras detected!\n\nPlease connect a camera and restart.");
    // Quits with status 1, unlike the 0 of a normal close.
    options_.quit(1);
    return;
  }
  build_camera_selection_ui(cameras);
}

// `cameras` must not be empty: the first entry is checked and previewed without a test, which
// show_camera_selection() ensures by stopping on an empty list.
void LauncherWindow::build_camera_selection_ui(const std::vector<infrastructure::CameraInfo>& cameras) {
  new_screen("camera_selection", "Select Camera - Quelzo Desktop");
  stack_logo(50, 10, 5);
  stack_label("Select Camera", typeface(16, true), COLOR_TEXT_PRIMARY, 5, 5);
  stack_label(text("Found " + std::to_string(cameras.size()) + " camera(s). Select one to see live preview:"), typeface(11),
              COLOR_TEXT_SECONDARY, 5, 5);

  // Panels: a 1-pixel solid border inside a 1-pixel outline in the border colour.
  const auto panel = [](const char* name) {
    auto* outline = new QFrame;
    outline->setObjectName(QString(name) + "_outline");
    // The rule names the frame by its object name because style sheets pass down to children and
    // QLabel is itself a QFrame; a bare "QFrame" would draw a border round the preview label too.
    outline->setStyleSheet(QString("QFrame#%1_outline { border: 1px solid %2; background: %3; }")
                               .arg(name, COLOR_BORDER, COLOR_BG_SECONDARY));
    auto* outline_layout = new QVBoxLayout(outline);
    outline_layout->setContentsMargins(1, 1, 1, 1);
    auto* inner = new QFrame;
    inner->setObjectName(name);
    inner->setStyleSheet(QString("QFrame#%1 { border: 1px solid %2; background: %3; }")
                             .arg(name, COLOR_TEXT_SECONDARY, COLOR_BG_SECONDARY));
    outline_layout->addWidget(inner);
    return std::make_pair(outline, inner);
  };

  page_layout_->addSpacing(10);
  auto* area = new QHBoxLayout;
  area->setContentsMargins(20, 0, 20, 0);
  area->setSpacing(10);
  auto [left_outline, left] = panel("camera_list");
  auto [right_outline, right] = panel("preview_panel");
  // With stretch 0 the list is as wide as its entries need, and the preview, with stretch 1, takes
  // the rest.
  area->addWidget(left_outline, 0);
  area->addWidget(right_outline, 1);
  page_layout_->addLayout(area, 1);
  page_layout_->addSpacing(10);

  auto* list = new QVBoxLayout(left);
  list->setContentsMargins(1, 1, 1, 1);
  list->setSpacing(2);
  auto* group = new QButtonGroup(page_);
  // The radius of 7 makes a circle: 12 pixels plus a 1-pixel border on each side is 14, half of
  // which is 7. The gradient fills the checked dot up to 0.45 and blends into the background by
  // 0.5.
  const QString radio_style =
      QString("QRadioButton { color: %1; background: %2; padding: 10px 15px; text-align: left; }"
              " QRadioButton::indicator { width: 12px; height: 12px; border-radius: 7px; border: 1px solid %1;"
              " background: %2; }"
              " QRadioButton::indicator:checked { background: qradialgradient(cx:0.5, cy:0.5, radius:0.5, fx:0.5,"
              " fy:0.5, stop:0 %1, stop:0.45 %1, stop:0.5 %3, stop:1 %3); }")
          .arg(COLOR_TEXT_PRIMARY, COLOR_BG_SECONDARY, COLOR_BG_PRIMARY);
  for (const auto& camera : cameras) {
    auto* radio = new QRadioButton(text("Camera " + std::to_string(camera.index) + "\n" + std::to_string(camera.width) +
                                        "x" + std::to_string(camera.height) + "\n" +
                                        (camera.is_color ? "Color" : "Grayscale")));
    radio->setObjectName(text("camera_" + std::to_string(camera.index)));
    radio->setFont(typeface(10));
    radio->setStyleSheet(radio_style);
    radio->setCursor(Qt::PointingHandCursor);
    // The button's id is the camera's index, not its place in the list, so idToggled and
    // checkedId() deliver a value that can go straight to the launcher.
    group->addButton(radio, camera.index);
    list->addWidget(radio);
  }
  list->addStretch(1);
  // Done before idToggled is connected, so it does not start a preview; select_camera() is called
  // directly further down.
  group->buttons().front()->setChecked(true);

  auto* preview_layout = new QVBoxLayout(right);
  preview_layout->setContentsMargins(10, 10, 10, 10);
  preview_label_ = new QLabel("Select a camera to preview");
  preview_label_->setObjectName("preview");
  preview_label_->setFont(typeface(12));
  preview_label_->setStyleSheet(colour_style(COLOR_TEXT_SECONDARY));
  preview_label_->setAlignment(Qt::AlignCenter);
  // The image never asks the fixed window for more room than it has.
  preview_label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  preview_layout->addWidget(preview_label_);

  QPushButton* launch =
      make_button("✓ Launch App with Selected Camera", typeface(12, true), 30, 12, true, true, "launch_button");
  stack(launch, 15, 15);

  // Changing the choice emits twice, once for the button switched off and once for the one
  // switched on. Only the second starts a preview.
  connect(group, &QButtonGroup::idToggled, this, [this](int index, bool checked) {
    if (checked) select_camera(index);
  });
  connect(launch, &QPushButton::clicked, this, [this, group] {
    // The group is exclusive and starts with one button checked, so there is always a checked id.
    const int index = group->checkedId();
    launcher_.config().camera_index = index;
    log()->info("Selected camera: {}", index);
    // The index is stored and the preview stopped before the servers start, so they are started
    // with the chosen camera in the config.
    launcher_.stop_preview(THREAD_JOIN_TIMEOUT);
    start_servers();
  });

  select_camera(cameras.front().index);
  finish_screen(/*stretch=*/false);
  // Owned by the page and therefore deleted with it; new_screen() stops it and forgets the pointer
  // earlier than that.
  preview_timer_ = new QTimer(page_);
  connect(preview_timer_, &QTimer::timeout, this, [this] { refresh_preview(); });
  preview_timer_->start(PREVIEW_UPDATE_MS);
}

void LauncherWindow::select_camera(int index) { launcher_.start_preview(index); }

void LauncherWindow::refresh_preview() {
  // The timer may fire once more after the launcher has moved on to starting servers; it then
  // stops itself and leaves the picture alone.
  if (launcher_.state() != AppState::CAMERA_SELECTION) {
    if (preview_timer_) preview_timer_->stop();
    return;
  }
  try {
    const auto frame = launcher_.take_preview_frame();
    // With no frame to take, the last picture or the opening text stays.
    if (!frame || !preview_label_) return;
    cv::Mat scaled;
    // Resized to exactly CAMERA_PREVIEW_SIZE, so a frame of another shape is stretched and not
    // cropped.
    cv::resize(*frame, scaled, CAMERA_PREVIEW_SIZE);
    preview_label_->setPixmap(QPixmap::fromImage(to_qimage(scaled)));
  } catch (const std::exception& e) {
    log()->error("Preview update error: {}", e.what());
  }
}

// Reached from the launch button or, without camera discovery, directly. The state changes first,
// which also ends the preview's refreshing. Both callbacks go through their own poster(), so they
// may be called from any thread and after the window has gone.
void LauncherWindow::start_servers() {
  launcher_.set_state(AppState::STARTING_SERVERS);
  show_loading_screen();
  launcher_.start_servers({
      .running = [this, post = poster()] { post([this] { show_qr_code(); }); },
      .failed =
          [this, post = poster()](const std::string& error) {
            post([this, error] {
              // The message box blocks until it is dismissed, so the application quits only after
              // the error has been read.
              QMessageBox::critical(this, "Error", text("Failed to start servers:\n" + error));
              options_.quit(1);
            });
          },
  });
}

void LauncherWindow::show_loading_screen() {
  new_screen("loading", "Starting - Quelzo Desktop");
  raise_window();
  stack_logo(80, 50, 20);
  stack_label("Starting servers...", typeface(14, true), COLOR_TEXT_PRIMARY, 10, 10);
  stack_label("Please wait...", typeface(11), COLOR_TEXT_SECONDARY, 5, 5);
  finish_screen();
}

// Shown when the servers run and again after each new pairing code. The config is read afresh each
// time, so the QR code, the link and the code row always agree.
void LauncherWindow::show_qr_code() {
  const AppConfig& config = launcher_.config();
  const std::string url = config.url();
  log()->info("QR Code displayed: {}", url);
  log()->info("Connection info: mode={}, local_ip={}, backend_port={}, frontend_port={}", config.mode, config.local_ip,
              config.backend_port, config.frontend_port);
  new_screen("qr", "Quelzo Desktop");
  raise_window();
  stack_logo(60, 10, 5);
  stack_label("Quelzo Desktop", typeface(14, true), COLOR_TEXT_PRIMARY, 5, 5);
  stack_label("Scannez ce QR Code avec votre smartphone", typeface(11), COLOR_TEXT_SECONDARY, 5, 5);

  if (const auto code = encode_qr(url, QrErrorCorrection::L)) {
    auto* image = new QLabel;
    image->setObjectName("qr_image");
    // The rendered code is brought to 250 x 250 pixels whatever its own size, which grows with the
    // length of the address.
    image->setPixmap(QPixmap::fromImage(to_qimage(scale_lanczos(render_qr_image(*code, 8, 3), {QR_SIZE, QR_SIZE}))));
    stack(image, 10, 10);
  } else {
    auto* placeholder = new QLabel("[ QR Code non disponible ]");
    placeholder->setObjectName("qr_placeholder");
    placeholder->setFont(typeface(10, false, "Courier"));
    placeholder->setStyleSheet(QString("background: %1;").arg(COLOR_BG_SECONDARY));
    placeholder->setAlignment(Qt::AlignCenter);
    const QFontMetrics metrics(placeholder->font());
    placeholder->setFixedSize(metrics.horizontalAdvance('0') * 40, metrics.lineSpacing() * 12);
    stack(placeholder, 10, 10);
  }

  auto* box = new QFrame;
  box->setObjectName("url_box");
  box->setStyleSheet(
      QString("QFrame#url_box { background: %1; border: 1px solid %2; }").arg(COLOR_BG_SECONDARY, COLOR_BORDER));
  auto* box_layout = new QVBoxLayout(box);
  box_layout->setContentsMargins(1, 1, 1, 1);
  box_layout->setSpacing(0);
  // The address is captured by copy, since `url` ends with this method while the link stays on
  // screen.
  auto* link = new ClickableLabel(text("🌐 " + url), [this, url] { launcher_.services().open_url(url); });
  link->setObjectName("url_link");
  link->setFont(typeface(10, true, "Courier"));
  link->setStyleSheet(QString("color: %1; background: transparent; padding: 8px 10px;").arg(COLOR_ACCENT));
  link->setAlignment(Qt::AlignCenter);
  auto* hint = new QLabel("(Cliquez pour ouvrir dans le navigateur)");
  hint->setFont(typeface(8));
  hint->setStyleSheet(colour_style(COLOR_TEXT_SECONDARY));
  hint->setAlignment(Qt::AlignCenter);
  box_layout->addWidget(link);
  box_layout->addWidget(hint);
  box_layout->addSpacing(5);
  stack(box, 8, 8, true, 20);

  const std::string env = launcher_.build_info().env;
  // Orange for "staging", green for "prod" and the grey text colour for anything else, "dev"
  // included.
  const char* badge_colour = env == "staging" ? "#ff9800" : env == "prod" ? "#4CAF50" : COLOR_TEXT_SECONDARY;
  auto* status = new QWidget;
  auto* status_row = new QHBoxLayout(status);
  status_row->setContentsMargins(0, 0, 0, 0);
  status_row->setSpacing(5);
  auto* badge = new QLabel(text(" " + upper(env) + " "));
  badge->setObjectName("badge");
  badge->setFont(typeface(9, true, "Courier"));
  badge->setStyleSheet(QString("color: #ffffff; background: %1;").arg(badge_colour));
  auto* info = new QLabel(text("IP: " + config.local_ip + " | Build: " + launcher_.build_info().build_date));
  info->setObjectName("build_info");
  info->setFont(typeface(9, false, "Courier"));
  info->setStyleSheet(colour_style(COLOR_TEXT_SECONDARY));
  status_row->addWidget(badge);
  status_row->addWidget(info);
  stack(status, 3, 3);

  // An empty code means pairing is off, and the whole row is left out.
  if (!config.pairing_code.empty()) {
    auto* pairing = new QWidget;
    auto* pairing_row = new QHBoxLayout(pairing);
    pairing_row->setContentsMargins(0, 0, 0, 0);
    pairing_row->setSpacing(8);
    auto* code = new QLabel(text("Code d'appairage : " + config.pairing_code));
    code->setObjectName("pairing_code");
    code->setFont(typeface(9, false, "Courier"));
    code->setStyleSheet(colour_style(COLOR_TEXT_SECONDARY));
    // Lets the code be marked and copied with the mouse, which a QLabel does not allow by default.
    code->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* renew = new QPushButton("Nouveau code");
    renew->setObjectName("renew_pairing_button");
    renew->setFont(typeface(9));
    renew->setCursor(Qt::PointingHandCursor);
    renew->setToolTip(text("Les appareils déjà appairés devront scanner le nouveau QR code"));
    pairing_row->addWidget(code);
    pairing_row->addWidget(renew);
    stack(pairing, 3, 3);
    connect(renew, &QPushButton::clicked, this, [this] {
      try {
        // If renewing throws, the assignment does not happen and the old code stays in the config;
        // the screen is then rebuilt with that code.
        launcher_.config().pairing_code = infrastructure::renew_pairing_code(infrastructure::get_data_dir());
        log()->info("Pairing code renewed");
      } catch (const std::exception& e) {
        log()->error("Could not renew the pairing code: {}", e.what());
      }
      show_qr_code();
    });
  }

  auto* stop = new QPushButton("⏹ Arrêter le serveur");
  stop->setObjectName("stop_button");
  stop->setFont(typeface(11, true));
  stop->setCursor(Qt::PointingHandCursor);
  stop->setStyleSheet(
      QString("QPushButton { color: #ffffff; background-color: %1; border: none; padding: 8px 20px; }").arg(COLOR_DANGER));
  stack(stop, 15, 15);
  finish_screen();
  connect(stop, &QPushButton::clicked, this, [this] { on_window_close(); });
}

void LauncherWindow::on_window_close() {
  // close() below sends a close event, whose handler calls this method again. From the stop button
  // the path is on_window_close(), close(), closeEvent(), then back here, where the flag ends it,
  // so cleanup() and quit() each run once.
  if (closing_) return;
  closing_ = true;
  // The launcher is cleaned up while the window still exists and before the event loop is told to
  // end.
  launcher_.cleanup();
  close();
  options_.quit(0);
}

void LauncherWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  on_window_close();
}

int run_window(QuelzoLauncher& launcher) {
  // QApplication keeps a reference to argc and uses argv for as long as it lives, so they are
  // static. The list ends with a null pointer, as main()'s does.
  static int argc = 1;
  static char name[] = "quelzo";
  static char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  // Declared after the application and so destroyed before it, as Qt requires of widgets.
  LauncherWindow window(launcher);
  window.show_splash_screen();
  // Fires 100 ms after the event loop can serve it, giving the splash screen time to appear before
  // the check begins.
  QTimer::singleShot(100, &window, [&window] { window.check_for_updates(); });
  return application.exec();
}

}  // namespace quelzo::launcher::gui
