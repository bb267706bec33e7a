/*
 * Plays made-up video through live detection and checks which detection mode is active, when a too
 * bright scene is reported and which frames give a candidate. `play` feeds the frames one by one
 * with timestamps at 30 per second, asks callbacks for each frame's image, mode and target, and
 * records outcome, health report and queued events. Time comes from those timestamps alone, so
 * half a minute of scene needs no real waiting. The tests then look up frames by index, where
 * second times 30 gives the index.
 */
#include "quelzo/application/live_detection.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>

#include "support/log_capture.hpp"
#include "support/synthetic_frames.hpp"

namespace quelzo::application {
namespace {
using domain::detection::DetectionMode;
using support::FrameBuilder;
using namespace std::chrono_literals;

// Set during static initialisation, before any test runs; the comma expression merely gives the
// constant a value.
const bool opencv_single_threaded = (cv::setNumThreads(0), true);

constexpr double FPS = 30.0;

// Frame indices here count from 0, while the detector is given frame numbers from 1. Entry i of
// `reports` is the health right after frame i.
struct Played {
  std::vector<domain::Event> events;
  std::vector<int> dropped_groups;  // frames whose outcome dropped the open group
  std::vector<domain::DetectionHealth> reports;
  int candidates = 0;
  std::vector<int> candidate_frames;
};

// Built once and kept for the whole run, because the callbacks hand out references.
const domain::TargetConfig& default_target() {
  static const domain::TargetConfig target = domain::create_default_config(support::FRAME_WIDTH, support::FRAME_HEIGHT);
  return target;
}

// Runs `frames` frames through the loop's detection, timestamps at FPS, the mode of each frame from `mode_at`, its
// target from `target_at`.
Played play(int frames, const std::function<const cv::Mat&(int)>& frame_at,
            const std::function<DetectionMode(int)>& mode_at,
            const std::function<const domain::TargetConfig&(int)>& target_at = [](int) -> const domain::TargetConfig& {
              return default_target();
            }) {
  // One queue and one detector serve the whole run, so brightness history and mode carry over from
  // frame to frame.
  EventQueue events;
  LiveDetection live(events);
  Played out;
  for (int i = 0; i < frames; ++i) {
    const LiveDetection::Outcome outcome = live.detect(frame_at(i), i + 1, i / FPS, mode_at(i), target_at(i));
    if (outcome.drop_open_group) out.dropped_groups.push_back(i);
    if (outcome.candidate) {
      ++out.candidates;
      out.candidate_frames.push_back(i);
    }
    out.reports.push_back(live.report());
    while (auto event = events.take(0s)) out.events.push_back(std::move(*event));
  }
  return out;
}

// A static image can be returned by reference for hundreds of frames without drawing it again.
const cv::Mat& dark_card() {
  static const cv::Mat frame = FrameBuilder().background(50).build();
  return frame;
}
const cv::Mat& lamp_card() {
  static const cv::Mat frame = FrameBuilder().background(50).disc({500, 80}, 3000).build();
  return frame;
}

TEST(LiveDetection, ASceneTooBrightIsToldOncePerTenSecondsWithItsBox) {
  support::LogCapture log("application.video_pipeline");
  // The lamp for 25 s, then darkness for 12 s.
  const Played played = play(
      37 * 30, [](int i) -> const cv::Mat& { return i < 25 * 30 ? lamp_card() : dark_card(); },
      [](int) { return DetectionMode::AUTO; });

  // The first warning needs 2 s of brightness and the next ones follow 10 s apart. The one due at
  // 32 s never comes, as the lamp goes out at 25 s.
  ASSERT_EQ(played.events.size(), 3u) << "at 2, 12 and 22 s";
  for (const domain::Event& event : played.events) {
    EXPECT_EQ(event.type, "scene_too_bright");
    EXPECT_NEAR(event.data["bright_area_px"].get<int>(), 3000, 100);
    const auto& box = event.data["box"];
    // The box's centre is compared with the lamp's at (500, 80). Dividing by 2.0 keeps the half
    // pixel of an odd width.
    EXPECT_NEAR(box["x"].get<int>() + box["width"].get<int>() / 2.0, 500, 2) << event.data.dump();
    EXPECT_NEAR(box["y"].get<int>() + box["height"].get<int>() / 2.0, 80, 2) << event.data.dump();
  }
  EXPECT_EQ(log.count_text("Scene too bright: a bright area of "), 3u);
  EXPECT_EQ(log.count_text("lower the exposure, close the curtains or move the lamp"), 3u);
  EXPECT_EQ(log.count_text("Detection switched to adaptive"), 1u);
  EXPECT_EQ(log.count_text("Detection switched to absolute"), 1u);

  // Frame 60 is at 2 s, the moment of the switch to adaptive. The later switch back drops no
  // group.
  EXPECT_EQ(played.dropped_groups, std::vector<int>{60}) << "the lamp's open group, at the hand-over";
  EXPECT_EQ(played.reports[59].active, DetectionMode::ABSOLUTE);
  EXPECT_FALSE(played.reports[59].scene_too_bright);
  EXPECT_EQ(played.reports[60].active, DetectionMode::ADAPTIVE);
  EXPECT_TRUE(played.reports[60].scene_too_bright);
  EXPECT_NEAR(played.reports[60].bright_area_px, 3000, 100);
  // The last frame comes about 12 s after the lamp went, past the 10 s of darkness needed to
  // return to absolute.
  const domain::DetectionHealth& last = played.reports.back();
  EXPECT_EQ(last.active, DetectionMode::ABSOLUTE) << "10 s after the lamp went";
  EXPECT_FALSE(last.scene_too_bright);
  EXPECT_EQ(last.bright_area_px, 0);
}

TEST(LiveDetection, AFlashingLampIsAWarningNotAStreamOfCandidates) {
  support::LogCapture log("application.video_pipeline");
  const Played played = play(
      9 * 30, [](int i) -> const cv::Mat& { return (i / 6) % 2 ? lamp_card() : dark_card(); },
      [](int) { return DetectionMode::AUTO; });
  // The card is dark and lit in turn for six frames each, 0.2 s. The flashing still counts as too
  // bright, and 9 s are too short for a second warning.
  EXPECT_EQ(played.events.size(), 1u);
  EXPECT_EQ(log.count_text("Scene too bright"), 1u);
  // Three flashes of six frames make 18, out of 132 lit frames in the 9 s.
  EXPECT_LE(played.candidates, 3 * 6) << "at most the first flashes";
}

TEST(LiveDetection, TheModeAskedForAppliesFromTheFrameItIsAskedOn) {
  // Adaptive, then absolute from frame 50, then auto from frame 100, on a dark card.
  const Played played = play(
      150, [](int) -> const cv::Mat& { return dark_card(); },
      [](int i) { return i < 50 ? DetectionMode::ADAPTIVE : i < 100 ? DetectionMode::ABSOLUTE : DetectionMode::AUTO; });
  struct Expected {
    int frame;
    DetectionMode mode;
    DetectionMode active;
  };
  for (const Expected& e : std::vector<Expected>{{0, DetectionMode::ADAPTIVE, DetectionMode::ADAPTIVE},
                                                 {49, DetectionMode::ADAPTIVE, DetectionMode::ADAPTIVE},
                                                 {50, DetectionMode::ABSOLUTE, DetectionMode::ABSOLUTE},
                                                 {100, DetectionMode::AUTO, DetectionMode::ABSOLUTE}}) {
    // `mode` repeats what was asked for and `active` what really runs. They differ under auto,
    // which stays absolute on a dark card. Frames 49 and 50 show that a change takes effect
    // without delay.
    EXPECT_EQ(played.reports[e.frame].mode, e.mode) << e.frame;
    EXPECT_EQ(played.reports[e.frame].active, e.active) << e.frame;
  }
  EXPECT_TRUE(played.events.empty());
  EXPECT_TRUE(played.dropped_groups.empty());
  EXPECT_EQ(played.candidates, 0);
}

TEST(LiveDetection, ASpotWiderThanTheTargetsDiscIsNoCandidateAndTheBoundFollowsTheTarget) {
  // A spot of about 700 px for three frames every second, from 1 s on; the target's radius is 60 px, 10 px for the
  // pulses at 3 and 4 s (a disc of 314 px), then 60 px again.
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 6 * 30; ++i) {
    FrameBuilder card;
    card.background(50);
    // The spot moves 40 px to the right each second, from x = 240 at 1 s to 400 at 5 s, so no
    // pulse lands where an earlier one was.
    if (i >= 30 && i % 30 < 3) card.disc({200.0 + 40 * (i / 30), 180}, 700);
    frames.push_back(card.noise(2.0, i + 1).build());
  }
  // A radius of 60 px gives a disc of about 11,300 px, far above the spot's 700.
  const domain::TargetConfig wide(320, 180, 60);
  const domain::TargetConfig narrow = wide.with_outer_radius(10);
  const Played played = play(
      static_cast<int>(frames.size()), [&frames](int i) -> const cv::Mat& { return frames[i]; },
      [](int) { return DetectionMode::ADAPTIVE; },
      [&](int i) -> const domain::TargetConfig& { return i / 30 == 3 || i / 30 == 4 ? narrow : wide; });
  std::vector<int> pulses;  // the second of each frame with a candidate, once each
  for (const int frame : played.candidate_frames)
    if (pulses.empty() || pulses.back() != frame / 30) pulses.push_back(frame / 30);
  // Seconds 3 and 4 are missing because 700 px exceed the narrow target's disc. The candidate at 5
  // s shows that the bound follows the target of the current frame and is not kept from an earlier
  // one.
  EXPECT_EQ(pulses, (std::vector<int>{1, 2, 5}));
}

}  // namespace
}  // namespace quelzo::application
