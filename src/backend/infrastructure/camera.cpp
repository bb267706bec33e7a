/*
 * Supplies frames from a webcam, a video file or a simulator behind the FrameProvider interface.
 * open_frame_source picks the kind from the settings; for a webcam, initialize_camera scans the
 * indices, chooses a camera and opens it again as a WebcamCapture. Devices are reached through
 * CaptureDevice and passed-in openers, so the capture and scan logic does not depend on real
 * hardware. Webcam reads, exposure changes and release share one mutex, while file playback may be
 * slowed to the file's own frame rate and loops at its end.
 */
#include "quelzo/infrastructure/camera.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>

#include "quelzo/application/pipeline_settings.hpp"
#include "quelzo/infrastructure/settings.hpp"
#include "quelzo/infrastructure/simulated_camera.hpp"
#include "quelzo/infrastructure/video/video_reader.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::infrastructure {

void silence_opencv_logging() {
#ifdef _WIN32
  _putenv_s("OPENCV_LOG_LEVEL", "SILENT");
#else
  ::setenv("OPENCV_LOG_LEVEL", "SILENT", 1);
#endif
  // OpenCV is linked, not loaded on demand, so its logger may already have read the environment.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
}

namespace {

logging::Logger log() {
  static const auto logger = logging::get_logger("infrastructure.camera");
  return logger;
}

// Wraps cv::VideoCapture so that an exception while opening shows up as is_opened() returning
// false, the same way as an ordinary failure to open.
class OpenCvCaptureDevice : public CaptureDevice {
 public:
  OpenCvCaptureDevice(int index, int api) {
    try {
      capture_.open(index, api);
    } catch (const cv::Exception&) {
      capture_.release();
    }
  }
  bool is_opened() const override { return capture_.isOpened(); }
  bool read(cv::Mat& frame) override { return capture_.read(frame); }
  bool set(int property, double value) override { return capture_.set(property, value); }
  double get(int property) const override { return capture_.get(property); }
  std::string backend_name() const override {
    // getBackendName throws when no capture is open, so a name is substituted.
    try {
      return capture_.getBackendName();
    } catch (const cv::Exception&) {
      return "UNKNOWN";
    }
  }
  void release() override { capture_.release(); }

 private:
  cv::VideoCapture capture_;
};

// A video file through the product's one video reader, which decodes ahead of the caller on the other cores.
// Rewinding opens the file again; a frame that cannot be read throws VideoReadError, naming it.
class VideoFileDevice : public CaptureDevice {
 public:
  explicit VideoFileDevice(std::string path) : path_(std::move(path)) { open(); }
  bool is_opened() const override { return reader_ != nullptr; }
  bool read(cv::Mat& frame) override { return reader_ && reader_->read(frame); }
  bool set(int property, double value) override {
    // Rewinding to frame 0 is the only property change offered; other requests report false and
    // leave the reader untouched.
    if (property != cv::CAP_PROP_POS_FRAMES || value != 0.0) return false;
    open();
    return is_opened();
  }
  // Properties the reader does not know read as 0, and so does everything once the device is
  // closed.
  double get(int property) const override {
    if (!reader_) return 0.0;
    if (property == cv::CAP_PROP_FPS) return reader_->fps();
    if (property == cv::CAP_PROP_FRAME_WIDTH) return reader_->frame_size().width;
    if (property == cv::CAP_PROP_FRAME_HEIGHT) return reader_->frame_size().height;
    return 0.0;
  }
  std::string backend_name() const override { return "FFMPEG"; }
  void release() override { reader_.reset(); }

 private:
  void open() {
    // Dropping the old reader first frees the file before it is opened again, and leaves the
    // device closed if the new open fails. The error is logged, not thrown, so callers must check
    // is_opened().
    reader_.reset();
    try {
      reader_ = std::make_unique<VideoFileReader>(path_);
    } catch (const VideoReadError& error) {
      log()->warn("{}", error.what());
    }
  }

  std::string path_;
  std::unique_ptr<VideoFileReader> reader_;
};

// A whole number with an optional sign, blanks around it allowed, nothing else.
std::optional<int> parse_index(const std::string& text) {
  auto begin = text.begin();
  auto end = text.end();
  while (begin != end && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
  while (end != begin && std::isspace(static_cast<unsigned char>(*(end - 1)))) --end;
  std::string trimmed(begin, end);
  // from_chars accepts a leading minus but not a plus, so the plus is removed by hand: "+2" is
  // read as 2.
  if (!trimmed.empty() && trimmed.front() == '+') trimmed.erase(0, 1);
  if (trimmed.empty()) return std::nullopt;
  int value = 0;
  const char* first = trimmed.data();
  const char* last = first + trimmed.size();
  const auto [ptr, ec] = std::from_chars(first, last, value);
  // ec catches non-numbers and values too large for int; the pointer check rejects trailing text,
  // as in "2abc".
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

// The first character sits in the lowest byte, so the code made from 'M', 'J', 'P', 'G' reads back
// as "MJPG".
std::string fourcc_text(int code) {
  std::string text;
  for (int i = 0; i < 4; ++i) text.push_back(static_cast<char>((code >> (8 * i)) & 0xFF));
  return text;
}

bool larger_frame(const CameraInfo& a, const CameraInfo& b) {
  // Strictly larger area wins; equal areas keep the lower index.
  const long long area_a = static_cast<long long>(a.width) * a.height;
  // Widened before multiplying, so large reported sizes cannot overflow int.
  const long long area_b = static_cast<long long>(b.width) * b.height;
  if (area_a != area_b) return area_a > area_b;
  return a.index < b.index;
}

// The list must not be empty, since front() is read unconditionally. The reference points to the
// caller's CameraInfo, not into the pointer list, and lives as long as that object.
const CameraInfo& largest(const std::vector<const CameraInfo*>& cameras) {
  const CameraInfo* best = cameras.front();
  for (const CameraInfo* camera : cameras)
    if (larger_frame(*camera, *best)) best = camera;
  return *best;
}

}  // namespace

std::string CameraInfo::to_string() const {
  return fmt::format("Camera {}: {}x{} [{}] ({})", index, width, height, is_color ? "Color" : "Grayscale/IR",
                     backend);
}

// Naming the backend on Windows and Linux keeps OpenCV from trying several for an index; elsewhere
// CAP_ANY leaves the choice to it.
int camera_capture_api() {
#if defined(_WIN32)
  return cv::CAP_DSHOW;
#elif defined(__linux__)
  return cv::CAP_V4L2;
#else
  return cv::CAP_ANY;
#endif
}

std::unique_ptr<CaptureDevice> open_system_camera(int index) {
  return std::make_unique<OpenCvCaptureDevice>(index, camera_capture_api());
}

std::unique_ptr<CaptureDevice> open_system_video_file(const std::string& path) {
  return std::make_unique<VideoFileDevice>(path);
}

void sleep_for(std::chrono::duration<double> delay) {
  std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
}

// --- Pacing ----------------------------------------------------------------------------------------------------

FramePacer::FramePacer(double fps)
    : fps_(fps),
      period_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / fps))) {}

// Holds the caller to the frame rate. At 25 fps the period is 40 ms: the first call returns at
// once, and later ones sleep until their due time. That time advances by whole periods from the
// schedule, not from the wake-up, so small delays do not add up.
void FramePacer::wait_for_next_frame() {
  const auto now = std::chrono::steady_clock::now();
  // A caller more than one period late gets a new schedule instead of a burst of catch-up frames.
  // With a 40 ms period and a frame due at 80 ms, arriving at 100 returns at once and keeps the
  // schedule, while arriving at 130 restarts it with the next frame due at 170.
  if (!next_due_ || now > *next_due_ + period_) {
    next_due_ = now + period_;
    return;
  }
  std::this_thread::sleep_until(*next_due_);
  *next_due_ += period_;
}

// --- Webcam ----------------------------------------------------------------------------------------------------

WebcamCapture::WebcamCapture(int camera_index, int width, int height, int fps, const DeviceOpener& open,
                             Sleeper sleep)
    : camera_index_(camera_index), width_(width), height_(height), fps_(fps), sleep_(std::move(sleep)) {
  log()->info("Using Camera Device: {}", camera_index_);
  open_and_configure(open);
}

WebcamCapture::WebcamCapture(const std::string& camera_index, int width, int height, int fps,
                             const DeviceOpener& open, Sleeper sleep)
    : width_(width), height_(height), fps_(fps), sleep_(std::move(sleep)) {
  // Text that is not a whole number falls back to device 0 with a warning; only a failure to open
  // that device throws.
  if (const auto index = parse_index(camera_index)) {
    camera_index_ = *index;
    log()->info("Using Camera Device: {}", camera_index_);
  } else {
    camera_index_ = 0;
    log()->warn("Invalid Device. Using default device 0");
  }
  open_and_configure(open);
}

// Runs inside both constructors, so an exception here means no WebcamCapture is created.
void WebcamCapture::open_and_configure(const DeviceOpener& open) {
  capture_ = open(camera_index_);
  if (!capture_ || !capture_->is_opened())
    throw std::runtime_error(fmt::format("Failed to open camera device {}", camera_index_));

  // The codec is requested before size and rate, because many webcams reach their higher modes
  // only with compressed frames. These requests are hints: a driver may refuse or adjust them, so
  // the results are not treated as errors.
  capture_->set(cv::CAP_PROP_FOURCC, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
  capture_->set(cv::CAP_PROP_FRAME_WIDTH, width_);
  capture_->set(cv::CAP_PROP_FRAME_HEIGHT, height_);
  capture_->set(cv::CAP_PROP_FPS, fps_);
  capture_->set(cv::CAP_PROP_BUFFERSIZE, 30);

  // Read back what the device settled on. The values go to the log only; width_, height_ and fps_
  // keep what was asked for.
  const int actual_width = static_cast<int>(capture_->get(cv::CAP_PROP_FRAME_WIDTH));
  const int actual_height = static_cast<int>(capture_->get(cv::CAP_PROP_FRAME_HEIGHT));
  const double actual_fps = capture_->get(cv::CAP_PROP_FPS);
  const int buffer = static_cast<int>(capture_->get(cv::CAP_PROP_BUFFERSIZE));
  const int fourcc = static_cast<int>(capture_->get(cv::CAP_PROP_FOURCC));
  log()->info("Camera configured: {}x{} @ {:.1f} FPS, codec={}, buffer={}", actual_width, actual_height, actual_fps,
              fourcc_text(fourcc), buffer);
}

// The lock covers a single read, not the wait between attempts, so exposure calls and release can
// get in while a failing camera is retried. When the attempts run out it throws instead of
// returning an empty frame.
cv::Mat WebcamCapture::get_frame() {
  for (int attempt = 1; attempt <= MAX_RETRY_ATTEMPTS; ++attempt) {
    cv::Mat frame;
    {
      std::lock_guard lock(device_mutex_);
      if (capture_ && capture_->read(frame) && !frame.empty()) return frame;
    }
    // No wait follows the last attempt, so three attempts would mean two waits.
    if (attempt < MAX_RETRY_ATTEMPTS) {
      log()->warn("Failed to capture frame (attempt {}/{}), retrying...", attempt, MAX_RETRY_ATTEMPTS);
      sleep_(std::chrono::duration<double>(RETRY_DELAY_SECONDS));
    }
  }
  throw std::runtime_error(
      fmt::format("Failed to capture image from webcam after {} attempts", MAX_RETRY_ATTEMPTS));
}

application::ExposureReport WebcamCapture::exposure() {
  std::lock_guard lock(device_mutex_);
  application::ExposureReport report;
  if (!capture_ || !capture_->is_opened()) return report;
  const double automatic = capture_->get(cv::CAP_PROP_AUTO_EXPOSURE);
  // Only the two known readings count as an answer. With any other value the report goes back with
  // its defaults, and the exposure itself is not read.
  if (automatic != AUTO_EXPOSURE_MANUAL && automatic != AUTO_EXPOSURE_ON) return report;
  report.supported = true;
  report.auto_exposure = automatic == AUTO_EXPOSURE_ON;
  report.exposure = capture_->get(cv::CAP_PROP_EXPOSURE);
  return report;
}

// Applies the request, then reports what the device reads back, which can differ from what was
// asked. The flag is false if the device is closed or refuses a step.
application::ExposureChange WebcamCapture::set_exposure(const application::ExposureRequest& request) {
  bool accepted = false;
  {
    std::lock_guard lock(device_mutex_);
    if (capture_ && capture_->is_opened()) {
      accepted = capture_->set(cv::CAP_PROP_AUTO_EXPOSURE,
                               request.auto_exposure ? AUTO_EXPOSURE_ON : AUTO_EXPOSURE_MANUAL);
      // Manual mode has to be in force first, since a camera on automatic may ignore or override a
      // fixed exposure. An exposure value sent along with automatic mode is not used.
      if (accepted && !request.auto_exposure && request.exposure)
        accepted = capture_->set(cv::CAP_PROP_EXPOSURE, *request.exposure);
    }
  }
  // exposure() takes device_mutex_ itself, so it is called after the block above has let go of it.
  return {exposure(), accepted};
}

// Waits for a read in progress to finish. The device object is closed but kept, so later calls
// meet a closed device, not a null pointer.
void WebcamCapture::release() {
  std::lock_guard lock(device_mutex_);
  if (capture_) capture_->release();
  log()->info("Camera {} released", camera_index_);
}

// --- Video file ------------------------------------------------------------------------------------------------

VideoFileCapture::VideoFileCapture(std::string file_path, bool paced, const FileOpener& open)
    : file_path_(std::move(file_path)) {
  // A file that cannot be opened makes the constructor throw, so get_frame can use capture_
  // without a null check.
  capture_ = open(file_path_);
  if (!capture_ || !capture_->is_opened())
    throw std::runtime_error(fmt::format("Failed to open video file: {}", file_path_));
  const double fps = capture_->get(cv::CAP_PROP_FPS);
  // Some files report a rate of 0 or NaN. Then frame_rate_ stays unset and no pacer is made, as
  // FramePacer divides by the rate.
  if (std::isfinite(fps) && fps > 0.0) frame_rate_ = fps;
  if (paced && frame_rate_) pacer_.emplace(*frame_rate_);
  log()->info("Loaded video file: {}", file_path_);
}

// Returns the next frame, waiting first if paced. A failed read, whether from the end of the file
// or from damage, leads to one rewind and one more read.
cv::Mat VideoFileCapture::get_frame() {
  if (pacer_) pacer_->wait_for_next_frame();
  cv::Mat frame;
  const auto read = [&] {
    try {
      return capture_->read(frame) && !frame.empty();
    } catch (const VideoReadError& error) {
      // A damaged or cut file ends where it stops, as if it ended there, and says so.
      log()->error("Video file stopped early: {}", error.what());
      return false;
    }
  };
  if (read()) return frame;
  capture_->set(cv::CAP_PROP_POS_FRAMES, 0);
  // A second failure right after rewinding means not even the first frame can be read; throwing
  // here prevents an endless loop.
  if (!read()) throw std::runtime_error(fmt::format("Failed to read frame from video file: {}", file_path_));
  log()->info("Video reached end, looping back to start");
  return frame;
}

void VideoFileCapture::release() {
  capture_->release();
  log()->info("Video file {} released", file_path_);
}

// --- Discovery and choice ----------------------------------------------------------------------------------------

std::vector<CameraInfo> discover_available_cameras(int max_index, const DeviceOpener& open, bool short_scan) {
  // Tries each index in turn and lists only cameras that deliver a real frame, since a device can
  // open and still give no picture. Size comes from the device's properties, the channel count
  // from the frame itself.
  std::vector<CameraInfo> found;
  int consecutive_failures = 0;
  for (int index = 0; index < max_index; ++index) {
    std::unique_ptr<CaptureDevice> device;
    try {
      device = open(index);
      if (device && device->is_opened()) {
        const int width = static_cast<int>(device->get(cv::CAP_PROP_FRAME_WIDTH));
        const int height = static_cast<int>(device->get(cv::CAP_PROP_FRAME_HEIGHT));
        const std::string backend = device->backend_name();
        cv::Mat frame;
        if (device->read(frame) && !frame.empty()) {
          const int channels = frame.channels();
          found.push_back(CameraInfo{index, width, height, channels, channels >= 3, backend});
          consecutive_failures = 0;
        } else {
          ++consecutive_failures;
        }
      } else {
        ++consecutive_failures;
      }
    } catch (const std::exception&) {
      // An exception counts as one failed index and does not end the scan.
      ++consecutive_failures;
    }
    // Released here, outside the try above, so the device is closed even when probing threw. It
    // has to be free again before the chosen camera can be opened for capture.
    if (device) {
      try {
        device->release();
      } catch (const std::exception&) {
      }
    }
    // The short scan gives up after two failures in a row, but only once a camera has been found.
    // With cameras at 0 and 3 it stops at index 2 and misses 3; with none found yet it goes on to
    // max_index.
    if (short_scan && consecutive_failures >= 2 && !found.empty()) {
      log()->info("Stopping camera scan at index {} after {} consecutive failures", index, consecutive_failures);
      break;
    }
  }
  return found;
}

int select_best_camera(std::optional<int> preferred_index, bool prioritize_external, bool color_only,
                       const CameraScan& scan) {
  // An explicit choice is returned without scanning or checking; a wrong index shows up when the
  // camera is opened.
  if (preferred_index) return *preferred_index;

  const std::vector<CameraInfo> cameras = scan ? scan() : discover_available_cameras();
  if (cameras.empty()) throw std::runtime_error("No cameras detected. Please connect a camera and try again.");

  // Pointers into cameras, which must stay unchanged while they are used.
  std::vector<const CameraInfo*> kept;
  if (color_only) {
    for (const auto& camera : cameras)
      if (camera.is_color) kept.push_back(&camera);
    if (kept.empty()) log()->warn("No color cameras found, using grayscale cameras");
  }
  // Reached with an empty list when colour was not asked for or no colour camera exists; both
  // cases consider every camera.
  if (kept.empty())
    for (const auto& camera : cameras) kept.push_back(&camera);

  // Any index above 0 counts as external, and this outranks size: a 640x480 camera at index 2 is
  // chosen over a 1920x1080 one at index 0. If index 0 is the only candidate, the general choice
  // below takes it.
  if (prioritize_external) {
    std::vector<const CameraInfo*> external;
    for (const CameraInfo* camera : kept)
      if (camera->index > 0) external.push_back(camera);
    if (!external.empty()) {
      const CameraInfo& chosen = largest(external);
      log()->info("Selected external camera: {}", chosen.to_string());
      return chosen.index;
    }
  }
  const CameraInfo& chosen = largest(kept);
  log()->info("Selected camera: {}", chosen.to_string());
  return chosen.index;
}

std::unique_ptr<WebcamCapture> initialize_camera(int width, int height, int fps, std::optional<int> preferred_index,
                                                 const DeviceOpener& open) {
  int index = 0;
  try {
    // Prefers external colour cameras and scans with the caller's opener, so discovery and capture
    // use the same kind of device.
    index = select_best_camera(preferred_index, true, true,
                               [&open] { return discover_available_cameras(MAX_CAMERA_SCAN_INDEX, open); });
  } catch (const std::runtime_error& error) {
    log()->error("{}", error.what());
    // Only a failed selection becomes NoCameraError. If the chosen camera then fails to open, the
    // runtime_error from WebcamCapture passes through as it is.
    throw NoCameraError(error.what());
  }
  log()->info("Initializing camera {} at {}x{} @ {} FPS", index, width, height, fps);
  return std::make_unique<WebcamCapture>(index, width, height, fps, open);
}

// The source text decides: empty means a webcam, "simulator" the built-in script, "simulator:"
// plus a path a script file, and anything else a video path. preferred_index matters only for the
// webcam.
std::unique_ptr<FrameProvider> open_frame_source(const infrastructure::Settings& settings,
                                                 std::optional<int> preferred_index) {
  const std::string& source = settings.video_source;
  if (source.empty()) return initialize_camera(640, 360, application::CAMERA_FPS, preferred_index);
  constexpr std::string_view simulator = "simulator";
  if (source == simulator) return std::make_unique<SimulatedCamera>(SimulatorScript{}, settings.video_pace);
  // The colon is part of the test, so a file named "simulator2.mp4" is still opened as a video.
  if (source.starts_with(std::string(simulator) + ":")) {
    const std::string script_path = source.substr(simulator.size() + 1);
    return std::make_unique<SimulatedCamera>(load_simulator_script(script_path), settings.video_pace);
  }
  return std::make_unique<VideoFileCapture>(source, settings.video_pace);
}

}  // namespace quelzo::infrastructure
