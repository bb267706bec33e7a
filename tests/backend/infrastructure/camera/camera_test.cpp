/*
 * Tests how frames are obtained: opening and configuring a webcam, retrying failed reads, changing
 * the exposure, scanning for cameras and choosing one, looping over a video file, and picking the
 * source from the settings. Webcam tests use fake devices: a FakeSystem describes the cameras by
 * index, its opener() is handed to the code under test, and the devices it returns write their
 * calls back into the system for the test to inspect. The video tests mostly write real clips into
 * a temporary directory. Log lines are compared as text, so wording is part of what is checked.
 */
#include "quelzo/infrastructure/camera.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>

#include "quelzo/infrastructure/settings.hpp"
#include "quelzo/infrastructure/simulated_camera.hpp"
#include "support/failure.hpp"
#include "support/log_capture.hpp"
#include "support/synthetic_frames.hpp"
#include "support/temp_dir.hpp"

// The leak checker needs whole stacks to match the libgphoto2 leak it is told to pass over (libusb keeps no frame
// pointers).
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace quelzo::infrastructure {
namespace {

using support::failure_of;
using support::LogCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr auto WARN = spdlog::level::warn;
constexpr auto INFO = spdlog::level::info;

// --- Fake devices ------------------------------------------------------------------------------------------------

enum class Read { OK, FAIL, EMPTY };

// How the device at one index behaves.
struct FakeCamera {
  bool opens = true;
  int width = 640;
  int height = 480;
  int channels = 3;
  std::string backend = "V4L2";
  std::vector<Read> reads;       // scripted results, then `after`
  Read after = Read::OK;
  std::map<int, double> granted;  // what get() reports for a property, whatever was set
  bool throws_on_open = false;
  std::map<int, double> starts;  // what get() reports for a property until it is set
  std::set<int> refused;         // properties whose set() fails and changes nothing
};

// Holds the machine's cameras and the shared record of what was done to them. Devices keep a
// reference to it, so it must outlive them, and its cameras must be set up before opening because
// a device takes its own copy of the description.
struct FakeSystem {
  std::map<int, FakeCamera> cameras;
  std::vector<int> opened;                      // every index the code tried to open
  std::vector<std::pair<int, double>> settings;  // every set(), in order
  int released = 0;

  // Defined below FakeDevice, since it has to construct one.
  DeviceOpener opener();
};

// One opened handle. An empty camera_ stands for an index with no device: is_opened() and
// release() cope with it, while the other methods dereference it and may be called only once
// is_opened() has returned true.
class FakeDevice : public CaptureDevice {
 public:
  FakeDevice(FakeSystem& system, std::optional<FakeCamera> camera) : system_(system), camera_(std::move(camera)) {}
  bool is_opened() const override { return camera_ && camera_->opens && !released_; }
  bool read(cv::Mat& frame) override {
    // Plays the script one entry per call, then repeats `after` for ever, so a camera without a
    // script delivers good frames by default.
    const Read result = next_ < camera_->reads.size() ? camera_->reads[next_++] : camera_->after;
    if (result == Read::FAIL) return false;
    // EMPTY returns true with an empty picture, so a caller that looks only at the return value
    // would take it for a frame. Good frames have the camera's own size, whatever size was set.
    frame = result == Read::EMPTY ? cv::Mat() : cv::Mat(camera_->height, camera_->width, CV_8UC(camera_->channels),
                                                           cv::Scalar::all(50));
    return true;
  }
  bool set(int property, double value) override {
    // Recorded before the refusal is checked, so refused calls also appear in the list of
    // settings.
    system_.settings.emplace_back(property, value);
    if (camera_->refused.count(property) != 0) return false;
    values_[property] = value;
    return true;
  }
  double get(int property) const override {
    // The first source that knows the property wins: a granted value hides what was set, a set
    // value hides the starting one, and only then come the camera's own size and 0.
    if (auto it = camera_->granted.find(property); it != camera_->granted.end()) return it->second;
    if (auto it = values_.find(property); it != values_.end()) return it->second;
    if (auto it = camera_->starts.find(property); it != camera_->starts.end()) return it->second;
    if (property == cv::CAP_PROP_FRAME_WIDTH) return camera_->width;
    if (property == cv::CAP_PROP_FRAME_HEIGHT) return camera_->height;
    return 0.0;
  }
  std::string backend_name() const override { return camera_->backend; }
  void release() override {
    // Counts before the flag changes, because is_opened() turns false with it. Only the first
    // release of a device that really opened is counted.
    if (is_opened()) ++system_.released;
    released_ = true;
  }

 private:
  FakeSystem& system_;
  std::optional<FakeCamera> camera_;
  std::size_t next_ = 0;
  std::map<int, double> values_;
  bool released_ = false;
};

DeviceOpener FakeSystem::opener() {
  return [this](int index) -> std::unique_ptr<CaptureDevice> {
    // Noted before a possible throw, so an index whose driver crashes still counts as tried.
    opened.push_back(index);
    const auto it = cameras.find(index);
    if (it != cameras.end() && it->second.throws_on_open) throw std::runtime_error("driver crashed");
    // An unknown index yields a device that is not open, not a null pointer.
    return std::make_unique<FakeDevice>(*this, it == cameras.end() ? std::nullopt : std::optional(it->second));
  };
}

FakeCamera colour(int width, int height) { return FakeCamera{.width = width, .height = height}; }
FakeCamera grey(int width, int height) { return FakeCamera{.width = width, .height = height, .channels = 1}; }

// --- OpenCV's own messages -----------------------------------------------------------------------------------------

TEST(OpenCvLogging, EntryPointsSilenceItThroughTheEnvironmentAndTheLogger) {
  silence_opencv_logging();
  // Both places are checked because OpenCV takes its starting level from the environment, while a
  // process that is already running follows the logger.
  const char* level = std::getenv("OPENCV_LOG_LEVEL");
  ASSERT_NE(level, nullptr);
  EXPECT_STREQ(level, "SILENT");
  EXPECT_EQ(cv::utils::logging::getLogLevel(), cv::utils::logging::LOG_LEVEL_SILENT);
}

// --- CameraInfo ------------------------------------------------------------------------------------------------

TEST(CameraInfoTest, TextFormNamesKindAndBackend) {
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((CameraInfo{1, 640, 480, 3, true, "V4L2"}.to_string()), "Camera 1: 640x480 [Color] (V4L2)");
  EXPECT_EQ((CameraInfo{0, 1280, 720, 1, false, "DSHOW"}.to_string()), "Camera 0: 1280x720 [Grayscale/IR] (DSHOW)");
}

// --- WebcamCapture ---------------------------------------------------------------------------------------------

struct GrantCase {
  // Becomes the suffix of the test name, so only letters, digits and underscores may be used.
  std::string name;
  // Left empty, the device reports back exactly what was set.
  std::map<int, double> granted;
  std::string configured_line;
};
// GoogleTest finds this overload by argument type and prints the name instead of the raw bytes of
// the struct.
void PrintTo(const GrantCase& c, std::ostream* os) { *os << c.name; }

class WebcamConfiguration : public ::testing::TestWithParam<GrantCase> {};

TEST_P(WebcamConfiguration, SetsFormatSizeRateAndBufferInOrderAndLogsWhatWasGranted) {
  FakeSystem system;
  // The camera's own size differs from the requested 640x360, so a log line built from the wrong
  // source would show 1280x720.
  system.cameras[2] = colour(1280, 720);
  system.cameras[2].granted = GetParam().granted;
  LogCapture logs("infrastructure.camera");

  WebcamCapture camera(2, 640, 360, 210, system.opener());

  const double mjpg = cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
  // The sequence matters as well as the values. The pixel format comes first because V4L2 lists
  // sizes and rates per format. The buffer size of 30 is not a constructor argument. The casts
  // give the pairs the int key type of the recorded list.
  EXPECT_THAT(system.settings, ElementsAre(std::pair{static_cast<int>(cv::CAP_PROP_FOURCC), mjpg},
                                           std::pair{static_cast<int>(cv::CAP_PROP_FRAME_WIDTH), 640.0},
                                           std::pair{static_cast<int>(cv::CAP_PROP_FRAME_HEIGHT), 360.0},
                                           std::pair{static_cast<int>(cv::CAP_PROP_FPS), 210.0},
                                           std::pair{static_cast<int>(cv::CAP_PROP_BUFFERSIZE), 30.0}));
  // ElementsAre allows no further info lines, so opening logs exactly these two.
  EXPECT_THAT(logs.messages(INFO), ElementsAre("Using Camera Device: 2", GetParam().configured_line));
  EXPECT_EQ(camera.camera_index(), 2);
}

// In the second case the device grants less than requested, and the line must show its answers:
// height 480 instead of 360, 29.97 rounded to 30.0, and the codec spelled from the four characters
// packed in the number.
INSTANTIATE_TEST_SUITE_P(
    Grants, WebcamConfiguration,
    ::testing::Values(
        GrantCase{"everything", {}, "Camera configured: 640x360 @ 210.0 FPS, codec=MJPG, buffer=30"},
        GrantCase{"less",
                  {{cv::CAP_PROP_FRAME_WIDTH, 640},
                   {cv::CAP_PROP_FRAME_HEIGHT, 480},
                   {cv::CAP_PROP_FPS, 29.97},
                   {cv::CAP_PROP_BUFFERSIZE, 4},
                   {cv::CAP_PROP_FOURCC, cv::VideoWriter::fourcc('Y', 'U', 'Y', 'V')}},
                  "Camera configured: 640x480 @ 30.0 FPS, codec=YUYV, buffer=4"}),
    [](const auto& info) { return info.param.name; });

TEST(WebcamCaptureTest, FailsWhenTheDeviceDoesNotOpen) {
  FakeSystem system;
  system.cameras[3] = FakeCamera{.opens = false};
  // Index 3 is present but does not open and index 7 does not exist; the caller gets the same kind
  // of message for both.
  EXPECT_EQ(failure_of([&] { WebcamCapture(3, 640, 360, 30, system.opener()); }), "Failed to open camera device 3");
  EXPECT_EQ(failure_of([&] { WebcamCapture(7, 640, 360, 30, system.opener()); }), "Failed to open camera device 7");
}

TEST(WebcamCaptureTest, IndexGivenAsTextFallsBackToDeviceZeroWhenNotAWholeNumber) {
  struct Case {
    std::string text;
    int device;
    bool warned;
  };
  // Spaces around the number and a plus sign are accepted. The whole text must be a number: "1.5"
  // and "3x" fall back to 0, where a parser that stops at the first bad character would pick 1 and
  // 3.
  for (const Case& c : {Case{"2", 2, false}, Case{" 4 ", 4, false}, Case{"+1", 1, false}, Case{"cam", 0, true},
                        Case{"", 0, true}, Case{"1.5", 0, true}, Case{"3x", 0, true}}) {
    SCOPED_TRACE("index text '" + c.text + "'");
    FakeSystem system;
    // Devices 0 to 4 all open, so a wrongly parsed index would not fail by itself and shows only
    // in the list of opened indexes.
    for (int i = 0; i < 5; ++i) system.cameras[i] = colour(640, 480);
    LogCapture logs("infrastructure.camera");
    WebcamCapture camera(c.text, 640, 360, 30, system.opener());
    EXPECT_THAT(system.opened, ElementsAre(c.device));
    EXPECT_EQ(camera.camera_index(), c.device);
    if (c.warned)
      EXPECT_THAT(logs.messages(WARN), ElementsAre("Invalid Device. Using default device 0"));
    else
      EXPECT_THAT(logs.messages(WARN), IsEmpty());
  }
}

struct ReadCase {
  std::string name;
  // What the device answers to successive reads; entries behind the last expected attempt prove
  // that it is not reached.
  std::vector<Read> reads;
  int warnings;  // also the number of 0.1 s waits
  bool fails;
};
// Prints the case name in failure messages, as for GrantCase.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class WebcamReads : public ::testing::TestWithParam<ReadCase> {};

// Three attempts have two gaps between them, so even a complete failure gives two warnings and two
// waits. The third failure is reported by the exception alone.
TEST_P(WebcamReads, RetriesTwiceWithAWarningAndAPauseThenFails) {
  const ReadCase& c = GetParam();
  FakeSystem system;
  system.cameras[0] = colour(640, 360);
  system.cameras[0].reads = c.reads;
  std::vector<double> waits;
  // The last argument replaces the real sleep, so the test notes the requested seconds and does
  // not spend them.
  WebcamCapture camera(0, 640, 360, 30, system.opener(), [&](std::chrono::duration<double> d) { waits.push_back(d.count()); });
  LogCapture logs("infrastructure.camera");

  if (c.fails) {
    EXPECT_EQ(failure_of([&] { camera.get_frame(); }), "Failed to capture image from webcam after 3 attempts");
  } else {
    const cv::Mat frame = camera.get_frame();
    EXPECT_EQ(frame.size(), cv::Size(640, 360));
  }
  std::vector<std::string> expected;
  for (int n = 1; n <= c.warnings; ++n) expected.push_back(fmt::format("Failed to capture frame (attempt {}/3), retrying...", n));
  EXPECT_THAT(logs.messages(WARN), ElementsAreArray(expected));
  // Exact comparison works because 0.1 is passed through as a double without any arithmetic.
  EXPECT_EQ(waits, std::vector<double>(c.warnings, 0.1));
}

// In "never" a good frame waits in fourth place, so a fourth attempt would succeed and break the
// test. "third_read" mixes a refused read with an empty picture, since both use up an attempt.
INSTANTIATE_TEST_SUITE_P(
    Sequences, WebcamReads,
    ::testing::Values(ReadCase{"first_read", {Read::OK}, 0, false},
                      ReadCase{"second_read", {Read::FAIL, Read::OK}, 1, false},
                      ReadCase{"third_read", {Read::FAIL, Read::EMPTY, Read::OK}, 2, false},
                      ReadCase{"never", {Read::FAIL, Read::FAIL, Read::FAIL, Read::OK}, 2, true},
                      ReadCase{"empty_frames_count_as_failures", {Read::EMPTY, Read::EMPTY, Read::EMPTY}, 2, true}),
    [](const auto& info) { return info.param.name; });

TEST(WebcamCaptureTest, ExposureChangesOnlyOnRequestAndReportsWhatTheDeviceTook) {
  using application::ExposureReport;
  using application::ExposureRequest;
  // Starting state of most cases: automatic mode, with the device reporting an exposure of 156.
  const std::map<int, double> automatic = {{cv::CAP_PROP_AUTO_EXPOSURE, AUTO_EXPOSURE_ON}, {cv::CAP_PROP_EXPOSURE, 156}};
  struct Case {
    const char* name;
    std::map<int, double> starts;
    // Properties the device will not change, though the attempt is still recorded.
    std::set<int> refused;
    ExposureRequest request;
    ExposureReport before;
    std::vector<std::pair<int, double>> asked;  // the device's set() calls for the request
    bool accepted;
    ExposureReport after;
  };
  // A report reads as supported, automatic, value. In "value refused" the switch to manual
  // succeeds before 20 is refused, so the change is not accepted, yet the report shows manual mode
  // with the old 156. Without a value only the mode is set, and a request for automatic ignores
  // the 10 that comes with it.
  const std::vector<Case> cases = {
      {"no exposure settings", {}, {}, {false, 20.0}, {}, {}, false, {}},
      {"manual at a value", automatic, {}, {false, -6.0}, {true, true, 156.0},
       {{cv::CAP_PROP_AUTO_EXPOSURE, AUTO_EXPOSURE_MANUAL}, {cv::CAP_PROP_EXPOSURE, -6.0}}, true, {true, false, -6.0}},
      {"manual at the current value", automatic, {}, {false, std::nullopt}, {true, true, 156.0},
       {{cv::CAP_PROP_AUTO_EXPOSURE, AUTO_EXPOSURE_MANUAL}}, true, {true, false, 156.0}},
      {"automatic", {{cv::CAP_PROP_AUTO_EXPOSURE, AUTO_EXPOSURE_MANUAL}, {cv::CAP_PROP_EXPOSURE, 40}}, {},
       {true, 10.0}, {true, false, 40.0}, {{cv::CAP_PROP_AUTO_EXPOSURE, AUTO_EXPOSURE_ON}}, true, {true, true, 40.0}},
      {"value refused", automatic, {cv::CAP_PROP_EXPOSURE}, {false, 20.0}, {true, true, 156.0},
       {{cv::CAP_PROP_AUTO_EXPOSURE, AUTO_EXPOSURE_MANUAL}, {cv::CAP_PROP_EXPOSURE, 20.0}}, false, {true, false, 156.0}},
  };
  for (const Case& c : cases) {
    FakeSystem system;
    FakeCamera camera = colour(640, 360);
    camera.starts = c.starts;
    camera.refused = c.refused;
    system.cameras[0] = camera;
    WebcamCapture capture(0, 640, 360, 210, system.opener());
    // Exposure is meant to stay as the device had it until someone asks, so none of the calls made
    // while opening may touch either property.
    for (const auto& [property, value] : system.settings)
      EXPECT_TRUE(property != cv::CAP_PROP_AUTO_EXPOSURE && property != cv::CAP_PROP_EXPOSURE)
          << c.name << ": opening leaves the exposure alone";
    EXPECT_EQ(capture.exposure(), c.before) << c.name;
    // Drops the calls made while opening, leaving only those of the request to compare.
    system.settings.clear();
    // With no starting values get() reports 0 for both properties and the device counts as
    // unsupported, so no change is requested from it.
    if (c.before.supported) {
      const application::ExposureChange change = capture.set_exposure(c.request);
      EXPECT_EQ(system.settings, c.asked) << c.name;
      EXPECT_EQ(change.accepted, c.accepted) << c.name;
      EXPECT_EQ(change.report, c.after) << c.name;
    }
  }
}

TEST(WebcamCaptureTest, ReleaseFreesTheDeviceAndLogsIt) {
  FakeSystem system;
  system.cameras[2] = colour(640, 360);
  WebcamCapture camera(2, 640, 360, 30, system.opener());
  // Created after the camera, so the lines logged while opening are not captured.
  LogCapture logs("infrastructure.camera");
  camera.release();
  // Read while the camera object is still alive, so the count comes from release() and not from
  // the destructor.
  EXPECT_EQ(system.released, 1);
  EXPECT_THAT(logs.messages(INFO), ElementsAre("Camera 2 released"));
}

// --- Discovery -------------------------------------------------------------------------------------------------

struct ScanCase {
  std::string name;
  std::map<int, FakeCamera> cameras;
  // Exclusive bound: 6 means that indexes 0 to 5 are tried.
  int max_index;
  // Lets the scan end early after two failures in a row, but only once a camera has been found.
  bool short_scan;
  std::vector<int> found;
  // Lists every index tried, including those that failed, so it shows where the scan ended.
  std::vector<int> opened;
  // Without a value the scan must log no info line at all.
  std::optional<std::string> stop_line;
};
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class CameraScanning : public ::testing::TestWithParam<ScanCase> {};

// Runs one scan and checks three things together: which cameras are listed, which indexes were
// touched, and that no device is left open.
TEST_P(CameraScanning, ListsCamerasThatDeliverAFrameAndStopsWhereTheRulesSay) {
  const ScanCase& c = GetParam();
  FakeSystem system;
  system.cameras = c.cameras;
  LogCapture logs("infrastructure.camera");

  const auto cameras = discover_available_cameras(c.max_index, system.opener(), c.short_scan);

  std::vector<int> found;
  for (const auto& camera : cameras) found.push_back(camera.index);
  EXPECT_EQ(found, c.found);
  EXPECT_EQ(system.opened, c.opened);
  // Only devices that really opened can be released, so absent, closed and crashing ones are left
  // out of the expected count.
  int opened_devices = 0;
  for (int index : system.opened)
    if (c.cameras.contains(index) && c.cameras.at(index).opens && !c.cameras.at(index).throws_on_open) ++opened_devices;
  EXPECT_EQ(system.released, opened_devices) << "every opened device is released";
  if (c.stop_line)
    EXPECT_TRUE(logs.contains(*c.stop_line));
  else
    EXPECT_THAT(logs.messages(INFO), IsEmpty());
}

// Opens normally but never delivers a picture, so opening alone must not be enough to be listed.
FakeCamera no_frame() { return FakeCamera{.after = Read::FAIL}; }
FakeCamera closed() { return FakeCamera{.opens = false}; }

// In "a_camera_resets_the_failure_count" index 1 fails once, the camera at 2 sets the count back
// to 0, and the failures at 3 and 4 end the scan before the camera at 5. In
// "short_scan_goes_on_while_nothing_was_found" the failures at 0 and 1 do not stop it, so the
// camera at 2 is reached.
INSTANTIATE_TEST_SUITE_P(
    Scans, CameraScanning,
    ::testing::Values(
        ScanCase{"every_index_is_tried",
                 {{0, colour(1280, 720)}, {2, grey(640, 480)}, {3, no_frame()}, {4, closed()}},
                 6, false, {0, 2}, {0, 1, 2, 3, 4, 5}, std::nullopt},
        ScanCase{"short_scan_stops_after_two_failures_once_a_camera_was_found",
                 {{0, colour(640, 480)}, {3, colour(640, 480)}}, 4, true, {0}, {0, 1, 2},
                 "Stopping camera scan at index 2 after 2 consecutive failures"},
        ScanCase{"short_scan_goes_on_while_nothing_was_found",
                 {{2, colour(640, 480)}}, 4, true, {2}, {0, 1, 2, 3}, std::nullopt},
        ScanCase{"a_camera_resets_the_failure_count",
                 {{0, colour(640, 480)}, {2, colour(640, 480)}, {5, colour(640, 480)}}, 6, true, {0, 2}, {0, 1, 2, 3, 4},
                 "Stopping camera scan at index 4 after 2 consecutive failures"},
        ScanCase{"a_device_without_frames_counts_as_a_failure",
                 {{0, colour(640, 480)}, {1, no_frame()}, {3, colour(640, 480)}}, 4, true, {0}, {0, 1, 2},
                 "Stopping camera scan at index 2 after 2 consecutive failures"},
        ScanCase{"a_failing_driver_is_a_failure_not_an_error",
                 {{0, FakeCamera{.throws_on_open = true}}, {1, colour(640, 480)}}, 3, false, {1}, {0, 1, 2},
                 std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Uses two different cameras, so values carried over from one index to the next would be noticed.
TEST(CameraScanTest, RecordsReportedSizeChannelsAndBackend) {
  FakeSystem system;
  system.cameras = {{0, colour(1280, 720)}, {1, grey(640, 480)}};
  system.cameras[1].backend = "DSHOW";
  EXPECT_THAT(discover_available_cameras(2, system.opener(), false),
              ElementsAre(CameraInfo{0, 1280, 720, 3, true, "V4L2"}, CameraInfo{1, 640, 480, 1, false, "DSHOW"}));
}

// --- Choice ----------------------------------------------------------------------------------------------------

struct ChoiceCase {
  std::string name;
  std::vector<CameraInfo> cameras;
  bool prioritize_external;
  // Removes grey cameras from the choice as long as at least one colour camera remains.
  bool color_only;
  int chosen;
  // Full info line expected; its beginning tells whether the choice counted as external.
  std::string selected_line;
  bool grey_warning;
};
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class CameraChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(CameraChoice, PrefersColourThenExternalThenSizeThenLowerIndex) {
  const ChoiceCase& c = GetParam();
  LogCapture logs("infrastructure.camera");
  // The scan is passed in as a function, so the choice is tested on a ready list without opening
  // devices. nullopt means that no index was preferred.
  EXPECT_EQ(select_best_camera(std::nullopt, c.prioritize_external, c.color_only, [&] { return c.cameras; }), c.chosen);
  EXPECT_THAT(logs.messages(INFO), ElementsAre(c.selected_line));
  if (c.grey_warning)
    EXPECT_THAT(logs.messages(WARN), ElementsAre("No color cameras found, using grayscale cameras"));
  else
    EXPECT_THAT(logs.messages(WARN), IsEmpty());
}

// Keeps the channel count and the colour flag consistent, 3 with colour and 1 with grey.
CameraInfo cam(int index, int width, int height, bool is_color = true) {
  return CameraInfo{index, width, height, is_color ? 3 : 1, is_color, "V4L2"};
}

// Index 0 counts as built in and higher ones as external. With the priority on, the 640x480 camera
// 1 beats the 1280x720 camera 0; with it off, the size decides for camera 0. The warning about
// grey cameras appears only when the colour filter would leave nothing to choose from.
INSTANTIATE_TEST_SUITE_P(
    Cases, CameraChoice,
    ::testing::Values(
        ChoiceCase{"external_wins_before_size", {cam(0, 1280, 720), cam(1, 640, 480)}, true, true, 1,
                   "Selected external camera: Camera 1: 640x480 [Color] (V4L2)", false},
        ChoiceCase{"equal_sizes_keep_the_lower_index", {cam(0, 640, 480), cam(1, 800, 600), cam(2, 800, 600)}, true,
                   true, 1, "Selected external camera: Camera 1: 800x600 [Color] (V4L2)", false},
        ChoiceCase{"largest_external", {cam(1, 640, 480), cam(2, 1920, 1080)}, true, true, 2,
                   "Selected external camera: Camera 2: 1920x1080 [Color] (V4L2)", false},
        ChoiceCase{"only_a_grey_built_in_camera", {cam(0, 640, 480, false)}, true, true, 0,
                   "Selected camera: Camera 0: 640x480 [Grayscale/IR] (V4L2)", true},
        ChoiceCase{"a_grey_external_camera_loses_to_colour", {cam(0, 640, 480), cam(1, 1280, 720, false)}, true, true,
                   0, "Selected camera: Camera 0: 640x480 [Color] (V4L2)", false},
        ChoiceCase{"without_colour_filter_the_grey_one_counts", {cam(0, 640, 480), cam(1, 1280, 720, false)}, true,
                   false, 1, "Selected external camera: Camera 1: 1280x720 [Grayscale/IR] (V4L2)", false},
        ChoiceCase{"without_external_priority_size_decides", {cam(0, 1280, 720), cam(1, 640, 480)}, false, true, 0,
                   "Selected camera: Camera 0: 1280x720 [Color] (V4L2)", false}),
    [](const auto& info) { return info.param.name; });

TEST(CameraChoiceTest, PreferredIndexIsReturnedWithoutAScan) {
  bool scanned = false;
  // The flag reveals whether the scan ran. Index 3 is not in the list it would return, so the
  // preferred index is handed back without being looked up.
  const CameraScan scan = [&] {
    scanned = true;
    return std::vector<CameraInfo>{cam(0, 640, 480)};
  };
  EXPECT_EQ(select_best_camera(3, true, true, scan), 3);
  EXPECT_FALSE(scanned);
}

TEST(CameraChoiceTest, NoCameraIsAFailure) {
  EXPECT_EQ(failure_of([] { select_best_camera(std::nullopt, true, true, [] { return std::vector<CameraInfo>{}; }); }),
            "No cameras detected. Please connect a camera and try again.");
}

// --- initialize_camera ----------------------------------------------------------------------------------------

TEST(InitializeCameraTest, PreferredIndexIsOpenedWithoutAScanAndItsFailureIsPassedOn) {
  FakeSystem system;
  // Two working cameras are present, yet the failure of index 3 is passed on with no fallback to
  // them.
  system.cameras = {{0, colour(640, 480)}, {1, colour(640, 480)}};
  EXPECT_EQ(failure_of([&] { initialize_camera(640, 360, 210, 3, system.opener()); }), "Failed to open camera device 3");
  EXPECT_THAT(system.opened, ElementsAre(3));
}

TEST(InitializeCameraTest, ChoosesAutomaticallyAndAsksForTheRequestedMode) {
  FakeSystem system;
  system.cameras = {{0, colour(1280, 720)}, {1, colour(640, 480)}};
  LogCapture logs("infrastructure.camera");
  const auto camera = initialize_camera(640, 360, 210, std::nullopt, system.opener());
  EXPECT_EQ(camera->camera_index(), 1);
  // The automatic scan opens devices too, so only the last entry belongs to the camera that is
  // kept.
  EXPECT_EQ(system.opened.back(), 1);
  EXPECT_TRUE(logs.contains("Initializing camera 1 at 640x360 @ 210 FPS"));
  // The camera's own size is 640x480, so the line shows that the requested height of 360 was set
  // on the device.
  EXPECT_TRUE(logs.contains("Camera configured: 640x360 @ 210.0 FPS, codec=MJPG, buffer=30"));
}

TEST(InitializeCamera, NoCameraIsLoggedAndThrownForTheEntryPointToEndWithStatusOne) {
  FakeSystem system;
  LogCapture logs("infrastructure.camera");
  // A plain try block checks the exact exception type along with the message; FAIL() catches the
  // case where nothing is thrown.
  try {
    initialize_camera(640, 360, 210, std::nullopt, system.opener());
    FAIL() << "no error";
  } catch (const NoCameraError& error) {
    EXPECT_STREQ(error.what(), "No cameras detected. Please connect a camera and try again.");
  }
  EXPECT_TRUE(logs.contains("No cameras detected. Please connect a camera and try again."));
}

// --- VideoFileCapture ------------------------------------------------------------------------------------------

// A lossless clip whose frame i is uniformly grey 20*i.
std::filesystem::path write_clip(const std::filesystem::path& dir, int frames, double fps) {
  const auto path = dir / "clip.avi";
  // FFV1 loses nothing, so the tests can compare grey values exactly. Values above 255 would
  // saturate, so a clip may have at most 13 frames to keep them distinct: frame 12 is 240, frame
  // 13 would be 260.
  cv::VideoWriter writer(path.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), fps,
                         cv::Size(64, 48), true);
  if (!writer.isOpened()) throw std::runtime_error("cannot write the test clip");
  for (int i = 0; i < frames; ++i) writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(20 * i)));
  // The writer closes the file as it goes out of scope, so the clip is complete when the caller
  // opens it.
  return path;
}

// One pixel is enough, because (10, 10) lies in the uniform part of both the plain and the noisy
// clips.
int grey_of(const cv::Mat& frame) { return frame.at<cv::Vec3b>(10, 10)[0]; }

TEST(VideoFileCaptureTest, LoopsBackToTheFirstFrameAtTheEnd) {
  support::TempDir dir;
  const auto path = write_clip(dir.path(), 10, 25.0);
  LogCapture logs("infrastructure.camera");
  VideoFileCapture video(path.string(), /*paced=*/false);
  EXPECT_TRUE(logs.contains("Loaded video file: " + path.string()));
  // Stops the test here if there is no rate, because the next line dereferences it.
  ASSERT_TRUE(video.frame_rate().has_value());
  EXPECT_DOUBLE_EQ(*video.frame_rate(), 25.0);

  std::vector<int> seen;
  for (int i = 0; i < 10; ++i) seen.push_back(grey_of(video.get_frame()));
  EXPECT_EQ(seen, (std::vector<int>{0, 20, 40, 60, 80, 100, 120, 140, 160, 180}));
  // Ten reads use up the clip without a rewind; only the eleventh finds the end and starts again.
  EXPECT_FALSE(logs.contains("Video reached end, looping back to start"));

  EXPECT_EQ(grey_of(video.get_frame()), 0) << "the 11th read is the first frame again";
  EXPECT_EQ(grey_of(video.get_frame()), 20);
  const auto info = logs.messages(INFO);
  // Two reads have followed the end, but the rewind is logged once.
  EXPECT_EQ(std::count(info.begin(), info.end(), "Video reached end, looping back to start"), 1);

  video.release();
  EXPECT_TRUE(logs.contains("Video file " + path.string() + " released"));
}

// A file cut short plays its whole frames, then says where it stopped and starts again, as at its end.
TEST(VideoFileCaptureTest, ACutFileLoopsBackFromWhereItStopsWithOneErrorLine) {
  support::TempDir dir;
  // Noise around the grey patch keeps the frames large, so the cut falls among them.
  const auto whole = dir.path() / "noisy.avi";
  {
    // The inner block destroys the writer, so the file is finished before it is copied and
    // measured.
    cv::VideoWriter writer(whole.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), 25.0,
                           cv::Size(64, 48), true);
    for (int i = 0; i < 10; ++i) {
      cv::Mat frame = support::uniform_noise({64, 48}, CV_8UC3, static_cast<std::uint64_t>(i));
      frame(cv::Rect(0, 0, 20, 20)).setTo(cv::Scalar::all(20 * i));
      writer.write(frame);
    }
  }
  const auto cut = dir.path() / "cut.avi";
  std::filesystem::copy_file(whole, cut);
  // Keeps the first 70 % of the bytes. The number of whole frames left depends on the encoding, so
  // the test works it out from what is played.
  std::filesystem::resize_file(cut, std::filesystem::file_size(whole) * 7 / 10);
  LogCapture logs("infrastructure.camera");
  VideoFileCapture video(cut.string(), /*paced=*/false);
  std::vector<int> seen;
  while (seen.size() < 2 || seen.back() != 0) seen.push_back(grey_of(video.get_frame()));
  // Frame 0 is the only one with grey 0, so reading stops when it comes round again. That repeated
  // frame is the last entry and is not counted.
  const int whole_frames = static_cast<int>(seen.size()) - 1;
  // Guards the setup: the cut must leave a few frames to compare and must really remove some.
  ASSERT_GE(whole_frames, 3);
  ASSERT_LT(whole_frames, 10);
  for (int i = 0; i < whole_frames; ++i) EXPECT_EQ(seen[i], 20 * i);
  // The message counts frames from 1: if 6 frames are whole, it names frame 7.
  EXPECT_THAT(logs.messages(spdlog::level::err),
              ElementsAre(fmt::format("Video file stopped early: {}: frame {} is damaged: the file holds only part of it",
                                      cut.string(), whole_frames + 1)));
  EXPECT_TRUE(logs.contains(INFO, "Video reached end, looping back to start"));
}

TEST(VideoFileCaptureTest, MissingFileIsRefused) {
  support::TempDir dir;
  const std::string path = (dir.path() / "missing.avi").string();
  EXPECT_EQ(failure_of([&] { VideoFileCapture(path, false); }), "Failed to open video file: " + path);
}

TEST(VideoFileCaptureTest, FailsWhenEvenTheRewoundFileGivesNoFrame) {
  FakeSystem system;
  // The file opens but no read ever succeeds, so construction works and the failure comes from
  // get_frame(), even after going back to the start.
  system.cameras[0] = FakeCamera{.after = Read::FAIL};
  // Ignores the path and always hands out fake device 0.
  const FileOpener open = [&](const std::string&) { return system.opener()(0); };
  VideoFileCapture video("broken.avi", false, open);
  EXPECT_EQ(failure_of([&] { video.get_frame(); }), "Failed to read frame from video file: broken.avi");
  // The fake reports 0 for the rate, which is returned as no value.
  EXPECT_FALSE(video.frame_rate().has_value()) << "a file without a rate is never paced";
}

// --- Choosing the frame source -----------------------------------------------------------------------------------

TEST(OpenFrameSourceTest, FollowsTheVideoSourceSetting) {
  support::TempDir dir;
  const auto clip = write_clip(dir.path(), 3, 30.0);
  const auto script = dir.path() / "script.json";
  // The temporary stream is destroyed at the end of the statement, so the script is on disk before
  // it is read.
  std::ofstream(script) << R"({"pulses": [{"frame": 1, "x": 320, "y": 180}]})";

  infrastructure::Settings settings;
  settings.video_pace = false;

  settings.video_source = "simulator";
  auto source = open_frame_source(settings);
  // The cast shows which kind of source was built. The pointer belongs to `source`, so it has to
  // be fetched again after each reassignment.
  auto* simulated = dynamic_cast<SimulatedCamera*>(source.get());
  ASSERT_NE(simulated, nullptr);
  EXPECT_FALSE(simulated->script().pulses.has_value()) << "no script: random shots";

  settings.video_source = "simulator:" + script.string();
  source = open_frame_source(settings);
  simulated = dynamic_cast<SimulatedCamera*>(source.get());
  ASSERT_NE(simulated, nullptr);
  // A script sets the pulses, whereas the plain simulator leaves them without a value.
  ASSERT_TRUE(simulated->script().pulses.has_value());
  EXPECT_EQ(simulated->script().pulses->size(), 1u);

  settings.video_source = clip.string();
  source = open_frame_source(settings);
  ASSERT_NE(dynamic_cast<VideoFileCapture*>(source.get()), nullptr);
  // The size is that of the clip, so the frame really comes from the file.
  EXPECT_EQ(source->get_frame().size(), cv::Size(64, 48));
}

TEST(OpenFrameSourceTest, RefusesABadSourceAtStart) {
  support::TempDir dir;
  const auto script = dir.path() / "bad.json";
  // x = 700 lies beyond the frame width of 640.
  std::ofstream(script) << R"({"pulses": [{"frame": 1, "x": 700, "y": 180}]})";
  infrastructure::Settings settings;

  settings.video_source = "simulator:" + script.string();
  // The script is checked when the source is opened, before any frame is requested.
  EXPECT_THAT(failure_of([&] { open_frame_source(settings); }), HasSubstr("lies outside the 640x360 frame"));

  settings.video_source = (dir.path() / "none.avi").string();
  EXPECT_EQ(failure_of([&] { open_frame_source(settings); }), "Failed to open video file: " + settings.video_source);
}

}  // namespace
}  // namespace quelzo::infrastructure
