/*
 * Checks a script parser and a simulated camera against each other and against the detection code
 * that reads the camera's frames. The script tests feed JSON text to the parser and compare the
 * parsed values, or the exact error text, with what is expected. The camera tests build a camera
 * from a parsed or default script, pull frames one at a time and measure them with the grey and
 * bright-spot helpers, with OpenCV's marker detector or with the domain's own target estimate.
 * Frames are numbered by the calls to get_frame, starting at 1, so a loop counter starting at 1
 * can be compared directly with the frame numbers in a script or a pulse schedule. Each test makes
 * its own cameras, and tests that compare two of them must advance both by the same number of
 * frames.
 */
#include "quelzo/infrastructure/simulated_camera.hpp"

#include <cmath>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/aruco.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "quelzo/domain/detector_settings.hpp"
#include "quelzo/infrastructure/settings.hpp"
#include "quelzo/domain/aruco.hpp"
#include "support/temp_dir.hpp"

namespace quelzo::infrastructure {
using namespace domain;
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Frames are made and searched on the caller's thread, as the entry points arrange. OpenCV's worker pool hands work
// over inside a library ThreadSanitizer cannot see into, so it would only report races that are not there.
const bool opencv_single_threaded = (cv::setNumThreads(0), true);

// Turns the outcome of a parse into a string, so that refusal and acceptance can both be checked
// by comparing text. Input that parses yields "<accepted>", which matches none of the expected
// messages and so makes the comparison fail visibly.
std::string failure_of_parse(const std::string& text) {
  try {
    SimulatorScript::parse(text, "s.json");
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<accepted>";
}

// Brightness in these tests means this weighted grey value, not the largest colour channel: a
// fully saturated red pixel, 255 in one channel only, comes out at about 76.
cv::Mat grey_of(const cv::Mat& frame) {
  cv::Mat grey;
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  return grey;
}

// The pixels the detector would call bright: their centre and the radius of a disc of the same area.
struct Blob {
  cv::Point2d centre;
  double radius;
};

// Measures the lit area by image moments: m00 is the area, and the first moments divided by it
// give the centroid. An area of 28 pixels gives a radius of sqrt(28 / pi), about 3. All lit pixels
// count as one blob, so two separate spots would give a centre between them.
std::optional<Blob> bright_blob(const cv::Mat& frame) {
  cv::Mat mask;
  // THRESH_BINARY keeps only values strictly above the threshold. A pixel exactly at it stays
  // dark, which is why the other tests allow brightness up to and including the threshold.
  cv::threshold(grey_of(frame), mask, domain::BRIGHTNESS_THRESHOLD, 255, cv::THRESH_BINARY);
  // The true flag makes each non-zero pixel count as 1. Without it the mask value 255 would scale
  // the area, and the radius would be about 16 times too large.
  const cv::Moments m = cv::moments(mask, true);
  // A frame with no bright pixel has zero area, so the division below must not be reached.
  if (m.m00 == 0) return std::nullopt;
  return Blob{{m.m10 / m.m00, m.m01 / m.m00}, std::sqrt(m.m00 / M_PI)};
}

// --- Script ----------------------------------------------------------------------------------------------------

TEST(SimulatorScriptTest, ReadsEveryField) {
  const auto script = SimulatorScript::parse(R"({
    "description": "two shots", "seed": 42, "loop": true, "noise": 0.5, "frames": 400,
    "pulses": [{"frame": 10, "x": 320, "y": 131.5, "duration": 5, "radius": 12},
               {"time": 0.5, "x": 100, "y": 60}]})");
  EXPECT_EQ(script.seed, 42u);
  EXPECT_TRUE(script.loop);
  EXPECT_DOUBLE_EQ(script.noise, 0.5);
  EXPECT_EQ(script.length_frames(), 400);
  ASSERT_TRUE(script.pulses.has_value());
  // The expected values are ordered first frame, duration, x, y, radius, which differs from the
  // key order in the JSON. Frames count from 1, so in the second pulse the time 0.5 becomes 106,
  // that is 1 plus 105 frames.
  EXPECT_EQ(script.pulses->at(0), (SimulatedPulse{10, 5, 320.0, 131.5, 12.0}));
  // 0.5 s after the first frame, with the defaults for duration and radius.
  EXPECT_EQ(script.pulses->at(1), (SimulatedPulse{106, SimulatorScript::DEFAULT_DURATION_FRAMES, 100.0, 60.0,
                                                  SimulatorScript::DEFAULT_RADIUS}));
}

TEST(SimulatorScriptTest, LengthDefaultsToTheLastPulsePlusATail) {
  const auto script = SimulatorScript::parse(R"({"pulses": [{"frame": 50, "x": 1, "y": 1, "duration": 3},
                                                             {"frame": 10, "x": 1, "y": 1, "duration": 90}]})");
  // The end of the script comes from the pulse that finishes last, not from the one listed last or
  // starting last. The first pulse covers frames 50 to 52 and the second 10 to 99 (10 + 90 - 1),
  // so the tail is added to 99.
  EXPECT_EQ(script.length_frames(), 99 + SimulatorScript::TAIL_FRAMES);
  EXPECT_FALSE(SimulatorScript::parse("{}").length_frames().has_value()) << "random shots go on for ever";
  // An empty list is not the same as a missing one: it means no shots at all, so the length is
  // finite and consists of the tail alone.
  EXPECT_EQ(SimulatorScript::parse(R"({"pulses": []})").length_frames(), SimulatorScript::TAIL_FRAMES);
}

TEST(SimulatorScriptTest, RefusesFaultsByName) {
  struct Case {
    std::string text;
    std::string fault;
  };
  // Pulses and objects are numbered from 1 in the messages. Positions run from 0 up to but not
  // including the frame size, so x = 640 and y = 360 are refused. In the last row the pulse ends
  // at 18 + 4 - 1 = 21, one frame past the declared 20.
  const Case cases[] = {
      {R"([1, 2])", "the top level must be a JSON object"},
      {R"({"pulse": []})", "unknown key 'pulse'"},
      {R"({"pulses": {}})", "'pulses' must be a list"},
      {R"({"pulses": [3]})", "pulse 1 must be an object"},
      {R"({"pulses": [{"frame": 1, "x": 1, "y": 1}, {"frame": 1, "y": 1}]})", "pulse 2 has no 'x'"},
      {R"({"pulses": [{"frame": 1, "x": "10", "y": 1}]})", "pulse 1: 'x' must be a number, got \"10\""},
      {R"({"pulses": [{"frame": 1, "x": 640, "y": 100}]})", "pulse 1 at (640, 100) lies outside the 640x360 frame"},
      {R"({"pulses": [{"frame": 1, "x": 10, "y": -0.5}]})", "pulse 1 at (10, -0.5) lies outside the 640x360 frame"},
      {R"({"pulses": [{"frame": 1, "x": 10, "y": 360}]})", "pulse 1 at (10, 360) lies outside the 640x360 frame"},
      {R"({"pulses": [{"x": 10, "y": 10}]})", "pulse 1 needs 'frame' or 'time'"},
      {R"({"pulses": [{"frame": 2, "time": 1, "x": 10, "y": 10}]})", "pulse 1 has both 'frame' and 'time'"},
      {R"({"pulses": [{"frame": 0, "x": 10, "y": 10}]})", "pulse 1: 'frame' must be a whole number from 1 to 100000000, got 0"},
      {R"({"pulses": [{"frame": 2.5, "x": 10, "y": 10}]})", "pulse 1: 'frame' must be a whole number from 1 to 100000000, got 2.5"},
      {R"({"pulses": [{"time": -1, "x": 10, "y": 10}]})", "pulse 1: 'time' must be a number of seconds from 0, got -1"},
      {R"({"pulses": [{"frame": 1, "x": 10, "y": 10, "duration": 0}]})", "pulse 1: 'duration' must be a whole number of frames from 1 to 100000, got 0"},
      {R"({"pulses": [{"frame": 1, "x": 10, "y": 10, "radius": 0.5}]})", "pulse 1: 'radius' must be a number from 1 to 40, got 0.5"},
      {R"({"pulses": [{"frame": 1, "x": 10, "y": 10, "radius": 41}]})", "pulse 1: 'radius' must be a number from 1 to 40, got 41"},
      {R"({"pulses": [{"frame": 1, "x": 10, "y": 10, "raduis": 4}]})", "pulse 1 has an unknown key 'raduis'"},
      {R"({"loop": "yes", "pulses": []})", "'loop' must be true or false, got \"yes\""},
      {R"({"loop": true})", "'loop' needs 'pulses'"},
      {R"({"seed": -1})", "'seed' must be a whole number from 0 to 4294967295, got -1"},
      {R"({"noise": 9})", "'noise' must be a number from 0 to 8, got 9"},
      {R"({"frames": 0})", "'frames' must be a whole number from 1 to 100000000, got 0"},
      {R"({"fps": 0})", "'fps' must be a number from 1 to 240, got 0"},
      {R"({"objects": [{"shape": "star"}]})", "object 1: 'shape' must be \"box\" or \"disc\", got \"star\""},
      {R"({"objects": [{"x": 1}, {"spin": 1}]})", "object 2: has an unknown key 'spin'"},
      {R"({"objects": [{"level": 300}]})", "object 1: 'level' must be a number from 0 to 255, got 300"},
      {R"({"lamp": {"duty": 1}})", "lamp: 'duty' must be a number from 0.05 to 0.95, got 1"},
      {R"({"exposure": {"step": 9}})", "exposure: 'step' must be a number from 0.25 to 4, got 9"},
      {R"({"shake": 11})", "'shake' must be a number from 0 to 10, got 11"},
      {R"({"compression": "avi"})", "'compression' must be \"none\", \"mjpeg\" or \"h264\", got \"avi\""},
      {R"({"quality": 5})", "'quality' must be a number from 10 to 95, got 5"},
      {R"({"glare": 1})", "unknown key 'glare'"},
      {R"({"pulses": [{"frame": 1, "x": 10, "y": 10, "color": "blue"}]})", "pulse 1: 'color' must be \"red\" or \"green\", got \"blue\""},
      {R"({"pulses": [{"frame": 1, "x": 10, "y": 10, "peak": 0}]})", "pulse 1: 'peak' must be a number from 0.05 to 1, got 0"},
      {R"({"frames": 20, "pulses": [{"frame": 18, "x": 1, "y": 1, "duration": 4}]})", "'frames' is 20 but pulse 1 lasts until frame 21"},
  };
  for (const Case& c : cases) {
    // All rows share one assertion, so the trace is what tells which script failed.
    SCOPED_TRACE(c.text);
    // The whole message is compared, including the source name that failure_of_parse passes in, so
    // a change of wording in the parser has to be repeated in the table.
    EXPECT_EQ(failure_of_parse(c.text), "Simulator script s.json: " + c.fault);
  }
}

TEST(SimulatorScriptTest, RefusesTextThatIsNotJson) {
  // The text stops inside the list, so the parser runs out of input. Only the prefix and the line
  // number are fixed here; the rest of the wording is left open.
  const std::string failure = failure_of_parse(R"({"pulses": [)");
  EXPECT_THAT(failure, StartsWith("Simulator script s.json: not valid JSON ("));
  EXPECT_THAT(failure, HasSubstr("line 1"));
}

TEST(SimulatorScriptTest, LoadNamesAFileThatCannotBeRead) {
  support::TempDir dir;
  const auto path = dir.path() / "absent.json";
  try {
    load_simulator_script(path);
    // FAIL records the failure and returns from the test, so the catch block below sees only what
    // the loader throws.
    FAIL() << "accepted a missing file";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Simulator script " + path.string() + ": cannot be read");
  }
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before the loader opens it.
  std::ofstream(dir.path() / "bad.json") << "{\"noise\": true}";
  try {
    load_simulator_script(dir.path() / "bad.json");
    FAIL() << "accepted a bad script";
  } catch (const std::runtime_error& error) {
    // JSON true is not taken as the number 1, and an error found while parsing carries the full
    // path of the file.
    EXPECT_THAT(error.what(), HasSubstr((dir.path() / "bad.json").string() + ": 'noise' must be a number"));
  }
}

// --- The card --------------------------------------------------------------------------------------------------

SimulatorScript no_pulses() { return SimulatorScript::parse(R"({"pulses": []})"); }

// The script has an empty pulse list rather than none, because a script without the key would fire
// random shots and break the brightness limit.
TEST(SimulatedCameraTest, DeliversNoisyFramesThatNeverReachTheDetectorThreshold) {
  SimulatedCamera camera(no_pulses(), /*paced=*/false);
  cv::Mat previous;
  for (int i = 0; i < 2 * SimulatedCamera::NOISE_PATTERNS; ++i) {
    const cv::Mat frame = camera.get_frame();
    ASSERT_EQ(frame.size(), cv::Size(SimulatedCamera::WIDTH, SimulatedCamera::HEIGHT));
    ASSERT_EQ(frame.type(), CV_8UC3);
    double brightest = 0;
    cv::minMaxLoc(grey_of(frame), nullptr, &brightest);
    EXPECT_LE(brightest, domain::BRIGHTNESS_THRESHOLD);
    if (!previous.empty()) {
      EXPECT_GT(cv::norm(frame, previous, cv::NORM_L1), 0.0) << "sensor noise changes";
    }
    // Assigning a cv::Mat shares the pixels instead of copying them. The comparison above
    // therefore works only because each call returns a buffer of its own; with a reused buffer
    // both names would show the same data and the difference would be 0.
    previous = frame;
  }
  EXPECT_EQ(camera.frame_number(), 2 * SimulatedCamera::NOISE_PATTERNS);
}

TEST(SimulatedCameraTest, FramesBelongToTheCaller) {
  SimulatedCamera camera(no_pulses(), false);
  SimulatedCamera twin(no_pulses(), false);
  // One camera's frames are wiped in place while the twin's are left alone. If a returned frame
  // shared memory with the camera's stored images, the wipe would show up in a later frame. The
  // twin must be advanced in each round too, or the final comparison would set different frame
  // numbers side by side.
  for (int i = 0; i < SimulatedCamera::NOISE_PATTERNS; ++i) {
    cv::Mat frame = camera.get_frame();
    frame.setTo(cv::Scalar::all(0));
    twin.get_frame();
  }
  EXPECT_EQ(cv::norm(camera.get_frame(), twin.get_frame(), cv::NORM_INF), 0.0);
}

TEST(SimulatedCameraTest, MarkersZeroToThreeAreDetectableWhereTheyAreDrawn) {
  SimulatedCamera camera(no_pulses(), false);
  const cv::Mat frame = camera.get_frame();
  std::vector<int> ids;
  std::vector<std::vector<cv::Point2f>> corners;
  cv::aruco::detectMarkers(grey_of(frame), cv::aruco::getPredefinedDictionary(cv::aruco::DICT_4X4_50), corners, ids);
  ASSERT_EQ(std::set<int>(ids.begin(), ids.end()), (std::set<int>{0, 1, 2, 3}));
  // The set above hides duplicates, so the count is needed to show that each marker was found
  // exactly once. Both checks are fatal because the ids are used as indices below.
  ASSERT_EQ(ids.size(), 4u);
  const double half = SimulatedCamera::MARKER_SIZE_PX / 2.0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    cv::Point2f mean(0, 0);
    // A quarter of each of the four corners adds up to their mean, the marker's centre. It is
    // compared with the drawn top-left origin plus half the side, looked up by id because the
    // detector promises no particular order.
    for (const auto& corner : corners[i]) mean += corner * 0.25f;
    const cv::Point origin = camera.marker_origins()[ids[i]];
    EXPECT_NEAR(mean.x, origin.x + half, 1.0) << "marker " << ids[i];
    EXPECT_NEAR(mean.y, origin.y + half, 1.0) << "marker " << ids[i];
  }
}

TEST(SimulatedCameraTest, MarkerEstimateLandsOnTheDrawnTarget) {
  SimulatedCamera camera(no_pulses(), false);
  const cv::Mat frame = camera.get_frame();
  const ArucoDetectionResult result = detect_aruco_markers(frame);
  EXPECT_EQ(result.markers_detected, 4);
  EXPECT_EQ(result.zoom_status, ZoomStatus::GOOD);
  EXPECT_EQ(result.target_type, TargetType::BIATHLON);
  ASSERT_TRUE(result.estimated_center.has_value());
  ASSERT_TRUE(result.estimated_radius.has_value());
  EXPECT_NEAR(result.estimated_center->x, camera.target_center().x, 3);
  EXPECT_NEAR(result.estimated_center->y, camera.target_center().y, 3);
  EXPECT_NEAR(*result.estimated_radius, camera.target_radius(), 3);

  // The marker layout alone (no disc to be found) describes the same target.
  cv::Mat blank(frame.size(), frame.type(), frame.at<cv::Vec3b>(200, 200));
  // The image passed here is one flat colour taken from the frame, so the marker positions found
  // earlier are the only source for the estimate.
  const auto [centre, radius] = estimate_target_geometry(blank, result.marker_positions, result.target_type);
  EXPECT_NEAR(centre.x, camera.target_center().x, 3);
  EXPECT_NEAR(centre.y, camera.target_center().y, 3);
  EXPECT_NEAR(radius, camera.target_radius(), 3);
}

// --- Pulses ----------------------------------------------------------------------------------------------------

TEST(SimulatedCameraTest, PulsesShineExactlyWhereAndWhenTheScriptSays) {
  const auto script = SimulatorScript::parse(R"({"pulses": [
      {"frame": 3, "x": 200, "y": 200, "duration": 2, "radius": 3},
      {"frame": 7, "x": 400.5, "y": 250, "duration": 4, "radius": 8},
      {"frame": 13, "x": 450, "y": 100, "duration": 3, "radius": 16},
      {"frame": 18, "x": 320, "y": 131, "duration": 1, "radius": 6},
      {"frame": 21, "x": 0, "y": 359, "duration": 1, "radius": 10}]})");
  SimulatedCamera camera(script, false);
  const auto& pulses = *script.pulses;
  for (int frame = 1; frame <= 24; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    const auto blob = bright_blob(camera.get_frame());
    // The scripted pulses cover frames 3-4, 7-10, 13-15, 18 and 21, both ends included. They never
    // overlap, so at most one is lit, and the gaps and the frames after 21 check that the picture
    // goes dark again.
    const SimulatedPulse* lit = nullptr;
    for (const auto& pulse : pulses)
      if (pulse.first_frame <= frame && frame <= pulse.last_frame()) lit = &pulse;
    if (!lit) {
      EXPECT_FALSE(blob.has_value());
      continue;
    }
    ASSERT_TRUE(blob.has_value());
    // Only about a quarter of this disc lies inside the picture. Its equal-area radius would come
    // out near 5 instead of 10 and its centre would shift inwards, so the checks below cannot
    // apply.
    if (lit->x == 0) continue;  // clipped by the frame's corner: only its presence counts
    EXPECT_NEAR(blob->centre.x, lit->x, 0.3);
    EXPECT_NEAR(blob->centre.y, lit->y, 0.3);
    EXPECT_NEAR(blob->radius, lit->radius, 1.0);
  }
}

TEST(SimulatedCameraTest, LargeSpotsShowInterferenceRingsBelowTheThreshold) {
  const auto script = SimulatorScript::parse(R"({"noise": 0, "pulses": [{"frame": 1, "x": 450, "y": 200, "radius": 14}]})");
  SimulatedCamera camera(script, false);
  const cv::Mat grey = grey_of(camera.get_frame());
  // The brightness along a ray away from the centre: saturated core, then crests and troughs.
  std::vector<int> profile;
  // Mat::at takes the row first, so 200 is y and 450 + dx is x. Noise is set to 0 in the script so
  // that random variation is not counted as rings.
  for (int dx = 0; dx < 45; ++dx) profile.push_back(grey.at<std::uint8_t>(200, 450 + dx));
  EXPECT_EQ(profile[0], 255);
  EXPECT_EQ(profile[13], 255);
  int crests = 0;
  // Starts at 16 to step over the edge of the core, whose radius is 14, and stops one short of the
  // end so that the right-hand neighbour exists.
  for (std::size_t i = 16; i + 1 < profile.size(); ++i) {
    EXPECT_LE(profile[i], domain::BRIGHTNESS_THRESHOLD) << "at " << i << " px: only the core reaches the threshold";
    // The strict test on the left and the loose one on the right count a flat-topped crest once. A
    // crest must also stand more than 20 above the outermost sample, which serves as the
    // background level.
    if (profile[i] > profile[i - 1] && profile[i] >= profile[i + 1] && profile[i] > profile.back() + 20) ++crests;
  }
  EXPECT_GE(crests, 2);
}

TEST(SimulatedCameraTest, ALoopingScriptRepeatsEveryPass) {
  const auto script = SimulatorScript::parse(R"({"loop": true, "frames": 10,
      "pulses": [{"frame": 3, "x": 300, "y": 200, "duration": 2}]})");
  SimulatedCamera camera(script, false);
  std::vector<int> lit;
  for (int frame = 1; frame <= 25; ++frame)
    if (bright_blob(camera.get_frame())) lit.push_back(frame);
  // With a pass of 10 frames, the pulse on frames 3 and 4 returns at 13 and 23. The 25 frames
  // cover two full passes and half of a third, and pulses_until lists the repeats with their
  // running frame numbers.
  EXPECT_EQ(lit, (std::vector<int>{3, 4, 13, 14, 23, 24}));
  const auto pulses = camera.pulses_until(25);
  ASSERT_EQ(pulses.size(), 3u);
  EXPECT_EQ(pulses[2].first_frame, 23);
}

TEST(SimulatedCameraTest, WithoutPulsesItFiresSeededShotsAroundTheTarget) {
  // A default script has no pulse list, which is what selects the random shots.
  const SimulatorScript seeded{};
  SimulatedCamera camera(seeded, false);
  SimulatedCamera again(seeded, false);
  const auto pulses = camera.pulses_until(60 * static_cast<int>(SimulatedCamera::FPS));
  // Shots at most 4 seconds apart give about 60 / 4 = 15 in a minute. The check is fatal because
  // pulses[0] is read further down.
  ASSERT_GE(pulses.size(), 15u);
  EXPECT_EQ(pulses, again.pulses_until(60 * static_cast<int>(SimulatedCamera::FPS)));
  for (std::size_t i = 0; i < pulses.size(); ++i) {
    const auto& pulse = pulses[i];
    EXPECT_NEAR(pulse.x, camera.target_center().x, 80);
    EXPECT_NEAR(pulse.y, camera.target_center().y, 80);
    EXPECT_GE(pulse.duration_frames, 3);
    if (i > 0) {
      const int gap = pulse.first_frame - pulses[i - 1].first_frame;
      EXPECT_GE(gap, 2.5 * SimulatedCamera::FPS);
      EXPECT_LE(gap, 4.0 * SimulatedCamera::FPS);
    }
  }
  SimulatorScript other;
  other.seed = 2;
  // Asking for the schedule does not use up frames: although a minute of it has been read by now,
  // the loop below still receives frame 1 first.
  EXPECT_NE(SimulatedCamera(other, false).pulses_until(5000), camera.pulses_until(5000));

  // The first shot shows in the frames the schedule gives, identically in both cameras.
  for (int frame = 1; frame <= pulses[0].last_frame() + 1; ++frame) {
    // Each round takes exactly one frame from both cameras to keep them in step. The loop runs one
    // frame past the shot to see it go out.
    const cv::Mat a = camera.get_frame();
    ASSERT_EQ(cv::norm(a, again.get_frame(), cv::NORM_INF), 0.0);
    EXPECT_EQ(bright_blob(a).has_value(), frame >= pulses[0].first_frame && frame <= pulses[0].last_frame());
  }
}

}  // namespace
}  // namespace quelzo::infrastructure
