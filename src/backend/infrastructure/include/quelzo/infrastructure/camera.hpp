#pragma once
// Frame sources: the interface the processing loop reads from, and its implementations.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "quelzo/application/camera_control.hpp"
#include "quelzo/application/frame_source.hpp"
#include "quelzo/infrastructure/settings.hpp"

namespace quelzo::infrastructure {

using application::FrameProvider;

#ifdef _WIN32
inline constexpr int MAX_CAMERA_SCAN_INDEX = 4;
inline constexpr bool SHORT_CAMERA_SCAN = true;  // DirectShow probes are slow: stop early once a camera is found
#else
inline constexpr int MAX_CAMERA_SCAN_INDEX = 10;
inline constexpr bool SHORT_CAMERA_SCAN = false;
#endif

// Sets OPENCV_LOG_LEVEL=SILENT and silences OpenCV's logger. Entry points call it first thing, before any thread
// exists (it changes the environment); it is idempotent.
void silence_opencv_logging();

// One camera found by the scan.
struct CameraInfo {
  int index = 0;
  int width = 0;   // as reported right after opening
  int height = 0;
  int channels = 0;
  bool is_color = false;
  std::string backend;

  // "Camera <index>: <w>x<h> [Color|Grayscale/IR] (<backend>)"
  std::string to_string() const;
  bool operator==(const CameraInfo&) const = default;
};

// The part of cv::VideoCapture the frame sources use, so that tests can stand in for devices.
class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;
  virtual bool is_opened() const = 0;
  virtual bool read(cv::Mat& frame) = 0;
  virtual bool set(int property, double value) = 0;
  virtual double get(int property) const = 0;
  virtual std::string backend_name() const = 0;
  virtual void release() = 0;
};

// Opens the camera at an index (with the system's capture back end); the device may come back not opened.
using DeviceOpener = std::function<std::unique_ptr<CaptureDevice>(int index)>;
// Opens a video file through the video reader; the device may come back not opened.
using FileOpener = std::function<std::unique_ptr<CaptureDevice>(const std::string& path)>;
using Sleeper = std::function<void(std::chrono::duration<double> delay)>;
using CameraScan = std::function<std::vector<CameraInfo>()>;

// V4L2 on Linux, DirectShow on Windows, the automatic choice elsewhere.
int camera_capture_api();
std::unique_ptr<CaptureDevice> open_system_camera(int index);
std::unique_ptr<CaptureDevice> open_system_video_file(const std::string& path);
void sleep_for(std::chrono::duration<double> delay);

// Holds a stream to a fixed rate: each wait returns at the next frame's due time. A consumer that falls behind
// by more than a frame restarts the schedule instead of receiving a burst.
class FramePacer {
 public:
  explicit FramePacer(double fps);
  void wait_for_next_frame();
  double fps() const { return fps_; }

 private:
  double fps_;
  std::chrono::steady_clock::duration period_;
  std::optional<std::chrono::steady_clock::time_point> next_due_;
};

// CAP_PROP_AUTO_EXPOSURE's values for manual and automatic exposure, which depend on the capture back end.
#ifdef _WIN32
inline constexpr double AUTO_EXPOSURE_MANUAL = 0.25;
inline constexpr double AUTO_EXPOSURE_ON = 0.75;
#else
inline constexpr double AUTO_EXPOSURE_MANUAL = 1.0;  // V4L2_EXPOSURE_MANUAL
inline constexpr double AUTO_EXPOSURE_ON = 3.0;      // V4L2_EXPOSURE_APERTURE_PRIORITY
#endif

// The camera's exposure settings are offered when it reports its auto-exposure state as one of the two values.
class WebcamCapture : public FrameProvider, public application::CameraControl {
 public:
  static constexpr int MAX_RETRY_ATTEMPTS = 3;
  static constexpr double RETRY_DELAY_SECONDS = 0.1;

  // Opens and configures the device; throws "Failed to open camera device <index>".
  WebcamCapture(int camera_index, int width, int height, int fps = 30, const DeviceOpener& open = open_system_camera,
                Sleeper sleep = sleep_for);
  // As above, for an index given as text; text that is no whole number selects device 0 with a warning.
  WebcamCapture(const std::string& camera_index, int width, int height, int fps = 30,
                const DeviceOpener& open = open_system_camera, Sleeper sleep = sleep_for);

  // Up to MAX_RETRY_ATTEMPTS reads; throws "Failed to capture image from webcam after 3 attempts".
  cv::Mat get_frame() override;
  void release() override;

  application::ExposureReport exposure() override;
  // Manual exposure first switches auto-exposure off, then sets the value; accepted when the device took both.
  application::ExposureChange set_exposure(const application::ExposureRequest& request) override;

  int camera_index() const { return camera_index_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int fps() const { return fps_; }

 private:
  void open_and_configure(const DeviceOpener& open);

  int camera_index_ = 0;
  int width_;
  int height_;
  int fps_;
  Sleeper sleep_;
  std::mutex device_mutex_;  // frame reads and exposure requests come from different threads
  std::unique_ptr<CaptureDevice> capture_;
};

// Plays a video file in a loop; with pacing on, frames come at the file's own frame rate.
class VideoFileCapture : public FrameProvider {
 public:
  // Throws "Failed to open video file: <path>".
  explicit VideoFileCapture(std::string file_path, bool paced = true,
                            const FileOpener& open = open_system_video_file);

  // Throws "Failed to read frame from video file: <path>" when even the first frame cannot be read.
  cv::Mat get_frame() override;
  void release() override;

  const std::string& file_path() const { return file_path_; }
  // The file's frame rate, or absent when the file reports none (then frames are never paced).
  std::optional<double> frame_rate() const { return frame_rate_; }

 private:
  std::string file_path_;
  std::unique_ptr<CaptureDevice> capture_;
  std::optional<double> frame_rate_;
  std::optional<FramePacer> pacer_;
};

// Every camera that opens and delivers a frame, for indices 0 .. max_index-1. Never throws. With `short_scan`
// (the Windows rule) the scan ends after 2 consecutive failures once a camera was found.
std::vector<CameraInfo> discover_available_cameras(int max_index = MAX_CAMERA_SCAN_INDEX,
                                                   const DeviceOpener& open = open_system_camera,
                                                   bool short_scan = SHORT_CAMERA_SCAN);

// A preferred index is returned as given, without a scan. Otherwise: colour cameras first (unless there are none),
// then external ones (index > 0), then the largest frame, then the lowest index. Throws
// "No cameras detected. Please connect a camera and try again." when the scan finds nothing.
int select_best_camera(std::optional<int> preferred_index = std::nullopt, bool prioritize_external = true,
                       bool color_only = true, const CameraScan& scan = {});

// No camera can be chosen; the entry point ends the process with status 1.
class NoCameraError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Chooses the camera and opens it. When no camera can be chosen, logs why and throws NoCameraError.
std::unique_ptr<WebcamCapture> initialize_camera(int width = 640, int height = 360, int fps = 30,
                                                 std::optional<int> preferred_index = std::nullopt,
                                                 const DeviceOpener& open = open_system_camera);

// The frame source the settings ask for: the camera when VIDEO_SOURCE is empty (asked for 640x360 at CAMERA_FPS),
// the simulated camera for "simulator" or "simulator:<script.json>", otherwise the video file at that path. Files
// and the simulator are paced unless VIDEO_PACE is off.
std::unique_ptr<FrameProvider> open_frame_source(const Settings& settings,
                                                 std::optional<int> preferred_index = std::nullopt);

}  // namespace quelzo::infrastructure
