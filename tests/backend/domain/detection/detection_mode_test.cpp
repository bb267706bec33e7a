/*
 * Plays synthetic and simulated clips through the detector and checks the shots, the changes of
 * source and the too-bright flag that come out. A test describes its clip as a function from frame
 * index to image, and `run` feeds that to a fresh ModalDetector and ShotAccumulator and gathers
 * the results in a Played. Time is the frame index over the frame rate, so results do not depend
 * on how fast the machine is. Several tests play one clip in more than one mode, with the
 * threshold alone showing what the clip does without the background model. The rules for
 * elongation and pulse onset are also checked directly, without frames passing through the
 * detector.
 */
#include "quelzo/domain/detection/detection_mode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "quelzo/domain/range_simulator.hpp"
#include "quelzo/domain/shot_accumulator.hpp"
#include "support/synthetic_frames.hpp"

namespace quelzo::domain::detection {
namespace {

using support::FrameBuilder;

// Zero makes OpenCV run its functions sequentially. The comma expression turns a call without a
// result into an initialiser, so the setting is in force before gtest starts the first test.
const bool opencv_single_threaded = (cv::setNumThreads(0), true);

constexpr double FPS = 30.0;

struct Played {
  std::vector<ShotCoord> shots;
  std::vector<std::pair<int, DetectionMode>> switches;  // frame, new source
  // One entry for each frame fed, so it can be indexed by frame number, unlike the two lists
  // above.
  std::vector<bool> too_bright;
};

// Feeds `frames` frames made by `frame_at` through a detector and an accumulator, as the processing loop does.
Played run(DetectionMode mode, int frames, const std::function<cv::Mat(int)>& frame_at, double fps = FPS) {
  // Both objects live for one run, so no learnt background and no open group carries over into the
  // next mode or clip.
  ModalDetector detector(mode);
  ShotAccumulator accumulator;
  Played out;
  const auto keep = [&out](const std::optional<FinalizedShot>& shot) {
    if (shot) out.shots.push_back(shot->shot.detected_position);
  };
  for (int i = 0; i < frames; ++i) {
    // Frame numbers start at 1 but time starts at 0: at 30 fps, i = 45 is frame number 46 at 1.5
    // s.
    const ModalDetector::Outcome outcome = detector.detect(frame_at(i), i + 1, i / fps);
    if (outcome.switched_to) out.switches.emplace_back(i, *outcome.switched_to);
    // The group has to go before this frame's candidate is added. In the other order a candidate
    // arriving on the frame of a switch would be thrown away with the old group.
    if (outcome.drop_group) accumulator.drop_open_group();
    out.too_bright.push_back(detector.scene().too_bright);
    // A frame without a candidate must be reported too: the gap after a pulse is what lets the
    // accumulator close a group and hand back its shot.
    if (outcome.candidate)
      accumulator.add_candidate(*outcome.candidate);
    else
      keep(accumulator.no_detection());
  }
  // Without this a group still open at the last frame would be missing from the result.
  keep(accumulator.force_finalize());
  return out;
}

// Pulses of three frames every second, at places around the middle of the frame.
std::optional<cv::Point2d> pulse_at(int frame) {
  // Frame 61 is second 2, offset 1, so it lies in a pulse at (250 + 23 * 2, 150 + 17 * 2) = (296,
  // 184).
  const int second = frame / static_cast<int>(FPS);
  // Second 0 has no pulse, so a clip of n whole seconds holds n - 1 of them; the expected counts
  // in the tests rest on this.
  if (frame % static_cast<int>(FPS) >= 3 || second == 0) return std::nullopt;
  // The periods 6 and 4 make a place recur only after 12 seconds, and successive pulses lie at
  // least 23 px apart in x, far beyond the tolerances used to match them.
  return cv::Point2d(250 + 23 * (second % 6), 150 + 17 * (second % 4));
}

// The tolerance holds for each axis on its own, so with 2 an offset of (2, 2) still passes.
bool near(ShotCoord shot, cv::Point2d where, double tolerance) {
  return std::abs(shot.x - where.x) <= tolerance && std::abs(shot.y - where.y) <= tolerance;
}

TEST(DetectionMode, NamesRoundTripAndUnknownIsRefused) {
  for (const DetectionMode mode : {DetectionMode::ABSOLUTE, DetectionMode::ADAPTIVE, DetectionMode::AUTO})
    EXPECT_EQ(detection_mode_from_string(to_string(mode)), mode);
  // Reading is case-sensitive, and an unknown name gives nothing instead of falling back to a
  // default mode.
  EXPECT_EQ(detection_mode_from_string("Auto"), std::nullopt);
  EXPECT_EQ(detection_mode_from_string(""), std::nullopt);
}

TEST(ModalDetector, DarkCardGivesTheSameShotsInEveryMode) {
  const auto frame_at = [](int i) {
    FrameBuilder card;
    card.background(40);
    if (const auto spot = pulse_at(i)) card.disc(*spot, 200);
    // The noise argument depends on the frame index alone, with nothing carried over between
    // frames, so separate runs of the clip can be compared shot by shot.
    return card.noise(3.0, i + 1).build();
  };
  const Played absolute = run(DetectionMode::ABSOLUTE, 8 * 30, frame_at);
  ASSERT_EQ(absolute.shots.size(), 7u);
  // Exact equality is fair for AUTO because the threshold stays its source throughout, as the
  // check for no switches confirms. The background model locates the spot in its own way and is
  // allowed one pixel.
  EXPECT_EQ(run(DetectionMode::AUTO, 8 * 30, frame_at).shots, absolute.shots);
  const Played adaptive = run(DetectionMode::ADAPTIVE, 8 * 30, frame_at);
  ASSERT_EQ(adaptive.shots.size(), absolute.shots.size());
  for (std::size_t i = 0; i < adaptive.shots.size(); ++i) {
    EXPECT_NEAR(adaptive.shots[i].x, absolute.shots[i].x, 1) << i;
    EXPECT_NEAR(adaptive.shots[i].y, absolute.shots[i].y, 1) << i;
  }
  EXPECT_TRUE(run(DetectionMode::AUTO, 8 * 30, frame_at).switches.empty());
}

TEST(ModalDetector, LitRoomHandsOverToTheBackgroundModelAndBackWhenDark) {
  // A lamp in the picture for the first 12 s, then darkness; a pulse every second throughout.
  const auto frame_at = [](int i) {
    FrameBuilder card;
    card.background(60);
    if (i < 12 * 30) card.disc({500, 80}, 3000);
    if (const auto spot = pulse_at(i)) card.disc(*spot, 200);
    return card.noise(3.0, i + 1).build();
  };
  const int frames = 26 * 30;
  // The threshold's group holds the lamp until the input ends: no pulse is ever a shot.
  for (const ShotCoord shot : run(DetectionMode::ABSOLUTE, 12 * 30, frame_at).shots)
    EXPECT_TRUE(near(shot, {500, 80}, 10)) << shot;

  const Played automatic = run(DetectionMode::AUTO, frames, frame_at);
  ASSERT_EQ(automatic.switches.size(), 2u);
  // The lamp is lit from frame 0, so it has been held for two seconds at frame 60.
  EXPECT_EQ(automatic.switches[0], std::make_pair(60, DetectionMode::ADAPTIVE));
  EXPECT_EQ(automatic.switches[1].second, DetectionMode::ABSOLUTE);
  // The lamp goes out at 12 s and ten seconds without it end at 22 s, which is frame 660; the
  // leeway of 30 frames is one second.
  EXPECT_NEAR(automatic.switches[1].first, 22 * 30, 30);
  // Frame 100 has the lamp on, and frame 390 comes one second after it went out. The flag
  // therefore clears long before the source goes back to the threshold.
  EXPECT_TRUE(automatic.too_bright[100]);
  EXPECT_FALSE(automatic.too_bright[13 * 30]);
  // Every pulse from the switch on is a shot, at its place (the model learnt alongside, so the switch's own frame
  // already has its pulse); none from the lamp.
  const int expected = 26 - 2;
  // Shot k belongs to second k + 2: second 0 has no pulse, the one in second 1 comes before the
  // switch, and seconds 2 to 25 give 24. The check is fatal because the loop indexes the list.
  ASSERT_EQ(static_cast<int>(automatic.shots.size()), expected);
  for (int k = 0; k < expected; ++k) EXPECT_TRUE(near(automatic.shots[k], *pulse_at((k + 2) * 30), 2)) << k;
}

TEST(ModalDetector, GreenSpotOnWhitePaperIsSeenByItsColourChannels) {
  // Green channel already saturated on the paper: the spot hardly changes the grey value.
  const auto frame_at = [](int i) {
    // In BGR order the white spot lifts blue by 55 and red by 50 but green by only 5. Green weighs
    // most in grey, so grey goes from about 231 to 255, a rise of just 24.
    cv::Mat frame(360, 640, CV_8UC3, cv::Scalar(200, 250, 205));
    if (const auto spot = pulse_at(i)) cv::circle(frame, cv::Point(*spot), 5, cv::Scalar(255, 255, 255), cv::FILLED);
    return frame;
  };
  const Played adaptive = run(DetectionMode::ADAPTIVE, 5 * 30, frame_at);
  ASSERT_EQ(adaptive.shots.size(), 4u);
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(near(adaptive.shots[k], *pulse_at((k + 1) * 30), 1)) << k;
}

TEST(ModalDetector, PulsesTooDimForTheThresholdHandOverToo) {
  // A webcam in a lit room: the spot rises well above the paper but stays below grey 200.
  const auto frame_at = [](int i) {
    FrameBuilder card;
    card.background(90);
    if (const auto spot = pulse_at(i)) card.disc(*spot, 200, 185);
    return card.noise(3.0, i + 1).build();
  };
  // The threshold alone finds nothing here, so the shots of the AUTO run below can only come from
  // the background model.
  EXPECT_TRUE(run(DetectionMode::ABSOLUTE, 5 * 30, frame_at).shots.empty());
  const Played automatic = run(DetectionMode::AUTO, 5 * 30, frame_at);
  ASSERT_EQ(automatic.switches.size(), 1u);
  // Frame 30 is the very first frame of the first pulse. The handover happens on the onset and
  // does not wait for the two seconds that a held lamp needs.
  EXPECT_EQ(automatic.switches[0], std::make_pair(30, DetectionMode::ADAPTIVE));
  ASSERT_EQ(automatic.shots.size(), 4u) << "the first pulse is not lost to the switch";
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(near(automatic.shots[k], *pulse_at((k + 1) * 30), 1)) << k;
}

TEST(ModalDetector, APulseSweptOnIsPlacedWhereItStarted) {
  // Each pulse lights its place for two frames, then is swept 12 px to the right for two more.
  const auto frame_at = [](int i) {
    FrameBuilder card;
    card.background(90);
    const int second = i / 30;
    const int phase = i % 30;
    // The place is looked up by the first frame of the second, since pulse_at(i) would be empty in
    // phase 3. Skipping second 0 keeps the dereference valid.
    if (second > 0 && phase < 4)
      card.disc(*pulse_at(second * 30) + cv::Point2d(phase >= 2 ? 12 : 0, 0), 200, 185);
    return card.noise(3.0, i + 1).build();
  };
  const Played adaptive = run(DetectionMode::ADAPTIVE, 4 * 30, frame_at);
  ASSERT_EQ(adaptive.shots.size(), 3u);
  // An average over the four frames would lie 6 px to the right, so a tolerance of 1 px accepts
  // only a position taken from the pulse's start.
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(near(adaptive.shots[k], *pulse_at((k + 1) * 30), 1)) << adaptive.shots[k];
}

TEST(ModalDetector, APulseSmearedIntoPlaceIsPlacedWhereItCameToRest) {
  // The first frame of each pulse holds the laser moving into place (a streak ending 8 px up-right of the place:
  // `first_axes` its half-axes), the second `second_axes` at the place; the shot is at `expected`.
  struct Case {
    const char* name;
    cv::Size first_axes;
    cv::Size second_axes;
    cv::Point2d expected;  // from the pulse's place
  };
  // Only a streak followed by a round spot moves the shot to the second frame's place. If the
  // second frame is a streak as well, or the first is already round, the shot stays at the first
  // frame's centre, (-8, 8) from the place.
  const std::vector<Case> cases = {
      {"smear, then at rest", {7, 1}, {3, 3}, {0, 0}},
      {"smear, then smeared on", {7, 1}, {6, 1}, {-8, 8}},
      {"round, then swept on", {3, 3}, {3, 3}, {-8, 8}},
  };
  for (const Case& c : cases) {
    const auto frame_at = [&c](int i) {
      cv::Mat frame = FrameBuilder().background(90).noise(3.0, i + 1).build();
      const int second = i / 30;
      const int phase = i % 30;
      if (second > 0 && phase < 2) {
        const cv::Point2d place = *pulse_at(second * 30);
        const cv::Point centre(place + (phase == 0 ? cv::Point2d(-8, 8) : cv::Point2d(0, 0)));
        // Image y points down, so -45 degrees tilts the long axis from lower left to upper right,
        // along the line from the first centre to the place.
        cv::ellipse(frame, centre, phase == 0 ? c.first_axes : c.second_axes, -45.0, 0.0, 360.0,
                    cv::Scalar(190, 190, 230), cv::FILLED);
      }
      return frame;
    };
    const Played adaptive = run(DetectionMode::ADAPTIVE, 4 * 30, frame_at);
    ASSERT_EQ(adaptive.shots.size(), 3u) << c.name;
    for (int k = 0; k < 3; ++k)
      EXPECT_TRUE(near(adaptive.shots[k], *pulse_at((k + 1) * 30) + c.expected, 1))
          << c.name << " " << k << ": " << adaptive.shots[k];
  }
}

TEST(ModalDetector, ElongationIsTheRatioOfTheAxes) {
  struct Case {
    const char* name;
    std::function<void(cv::Mat&)> draw;
    double expected;
    double tolerance;
  };
  // The axes are measured by the spread of the pixels, not by side lengths. For the bar, 9 and 3
  // pixels have variances (81 - 1) / 12 and (9 - 1) / 12, a ratio of 10, hence sqrt(10) and not 3.
  // A one-pixel line has no spread across it and gives infinity; an empty mask or a single pixel
  // has no direction and gives 1.
  const std::vector<Case> cases = {
      {"empty", [](cv::Mat&) {}, 1.0, 0.0},
      {"one pixel", [](cv::Mat& m) { m.at<uchar>(5, 5) = 255; }, 1.0, 0.0},
      {"disc", [](cv::Mat& m) { cv::circle(m, {15, 15}, 8, 255, cv::FILLED); }, 1.0, 0.05},
      {"3 x 9 bar", [](cv::Mat& m) { m(cv::Rect(4, 4, 9, 3)).setTo(255); }, std::sqrt(10.0), 1e-9},
      {"tilted 2:1 ellipse", [](cv::Mat& m) { cv::ellipse(m, {15, 15}, {10, 5}, 30, 0, 360, 255, cv::FILLED); },
       2.0, 0.1},
      {"one-pixel line", [](cv::Mat& m) { m.row(3).colRange(2, 12).setTo(255); },
       std::numeric_limits<double>::infinity(), 0.0},
  };
  for (const Case& c : cases) {
    cv::Mat mask(31, 31, CV_8U, cv::Scalar(0));
    c.draw(mask);
    const double got = elongation_of(mask);
    // The difference of two infinities is NaN, which no tolerance covers, so the infinite case is
    // tested on its own.
    if (std::isinf(c.expected))
      EXPECT_TRUE(std::isinf(got)) << c.name << ": " << got;
    else
      EXPECT_NEAR(got, c.expected, c.tolerance) << c.name;
  }
}

TEST(ModalDetector, SparseHighlightsKeepTheThresholdInCharge) {
  const auto frame_at = [](int i) {
    cv::Mat frame = FrameBuilder().paper(150).noise(4.0, i + 1).build();
    // Twelve lone pixels exceed 200 in each frame but lie too far apart to form a spot. The index
    // order is row, then column, so the last one is at row 293, column 511.
    for (int k = 0; k < 12; ++k) frame.at<cv::Vec3b>(40 + 23 * k, 60 + 41 * k) = cv::Vec3b(230, 230, 230);
    if (const auto spot = pulse_at(i)) cv::circle(frame, cv::Point(*spot), 7, cv::Scalar::all(255), cv::FILLED);
    return frame;
  };
  const Played automatic = run(DetectionMode::AUTO, 6 * 30, frame_at);
  // If bright pixels alone counted as a lit scene, these highlights would be held far longer than
  // two seconds and force a switch.
  EXPECT_TRUE(automatic.switches.empty());
  EXPECT_EQ(automatic.shots.size(), 5u);
}

TEST(ModalDetector, ARenderedCardWithSparseHighlightsStaysWithTheThreshold) {
  // The simulator's card, scripted pulses, and in every frame a few paper highlights above 200 that the
  // threshold's area test rejects (one to four pixels each), flickering from frame to frame.
  SimulatorScript script;
  std::vector<SimulatedPulse> pulses;
  // Onsets run from frame 60 to frame 760, so the last pulse of four frames still ends well before
  // frame 900.
  for (int k = 0; k < 8; ++k)
    pulses.push_back({.first_frame = 60 + 100 * k, .duration_frames = 4, .x = 250.0 + 20 * k, .y = 120.0 + 9 * k});
  script.pulses = pulses;
  script.frames = 900;
  RangeSimulator simulator(script);
  // The simulator moves on with each call of next_frame, so the frames are rendered once and kept.
  // Two runs drawing from it directly would see different parts of the clip.
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 900; ++i) {
    cv::Mat frame = simulator.next_frame();
    for (int h = 0; h < 6; ++h) {
      const cv::Point at(40 + 97 * h, 30 + (h % 2) * 290);
      const int size = 1 + (i + h) % 2;
      // A highlight is lit in two frames out of three, shifted by h, so a frame shows four of the
      // six and none is lit for more than two frames running. They sit near y 30 and 320, clear of
      // the pulses at y 120 to 183.
      if ((i + h) % 3 != 0) cv::rectangle(frame, cv::Rect(at, cv::Size(size, size)), cv::Scalar::all(235), cv::FILLED);
    }
    frames.push_back(frame);
  }
  const auto frame_at = [&frames](int i) { return frames[i]; };
  const Played absolute = run(DetectionMode::ABSOLUTE, 900, frame_at, RangeSimulator::FPS);
  ASSERT_EQ(absolute.shots.size(), pulses.size());
  for (std::size_t k = 0; k < pulses.size(); ++k)
    EXPECT_TRUE(near(absolute.shots[k], {pulses[k].x, pulses[k].y}, 2)) << absolute.shots[k];
  const Played automatic = run(DetectionMode::AUTO, 900, frame_at, RangeSimulator::FPS);
  EXPECT_TRUE(automatic.switches.empty());
  EXPECT_EQ(automatic.shots, absolute.shots);
  EXPECT_EQ(std::count(automatic.too_bright.begin(), automatic.too_bright.end(), true), 0);
}

TEST(ModalDetector, SceneChangesRelearnInsteadOfFiring) {
  // The camera's exposure jumps up every 3 s; a frame-size change and odd frames come in between.
  const auto frame_at = [](int i) -> cv::Mat {
    // The three odd frames differ in size, type or both from their neighbours, and the last is
    // empty. The detector has to take them and then the return to full size at frame 203.
    if (i == 200) return cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(255));
    if (i == 201) return cv::Mat(37, 51, CV_8UC1, cv::Scalar::all(0));
    if (i == 202) return cv::Mat();
    // The level goes 60, 100, 140 and back to 60, changing every 90 frames over the whole picture
    // at once.
    const int level = 60 + 40 * ((i / 90) % 3);
    return FrameBuilder().background(level).noise(3.0, i + 1).build();
  };
  for (const ShotCoord shot : run(DetectionMode::ADAPTIVE, 12 * 30, frame_at).shots) ADD_FAILURE() << shot;
  EXPECT_TRUE(run(DetectionMode::AUTO, 12 * 30, frame_at).shots.empty());
}

TEST(ModalDetector, TimeConstantsAreInSeconds) {
  // The same scene at 30 and at 210 frames per second: a lamp switched on stays unseen after a second or so.
  for (const double fps : {30.0, 210.0}) {
    const auto frame_at = [fps](int i) {
      FrameBuilder card;
      card.background(60);
      // The lamp comes on at 2 s at either rate: frame 60 at 30 fps, frame 420 at 210 fps.
      if (i >= static_cast<int>(2 * fps)) card.disc({320, 180}, 400);
      return card.noise(3.0, i + 1).build();
    };
    const Played adaptive = run(DetectionMode::ADAPTIVE, static_cast<int>(6 * fps), frame_at, fps);
    // One shot is tolerated for the moment the lamp comes on; more would mean that it goes on
    // firing.
    EXPECT_LE(adaptive.shots.size(), 1u) << fps;
  }
}

// What the threshold sees over time, one stretch after another.
enum class Scene { DARK, LAMP };
struct Stretch {
  Scene scene;
  double seconds;
};

// Every timestamp is the frame's index over the rate: the detector's only clock.
std::function<cv::Mat(int)> scenes(std::vector<Stretch> stretches, double fps) {
  // Rendered once and shared by the cases. Without noise the spot is the same in each lit frame,
  // so only the lengths of the stretches decide when a switch comes.
  static const cv::Mat dark = FrameBuilder().background(50).build();
  static const cv::Mat lamp = FrameBuilder().background(50).disc({500, 80}, 3000).build();
  return [stretches = std::move(stretches), fps](int i) {
    double start = 0.0;
    for (const Stretch& s : stretches) {
      // Ends are rounded from the running sum of seconds. At 30 fps a stretch of 1.0 / 30 s that
      // starts at 1.5 s covers exactly frame 45.
      if (i < std::lround((start + s.seconds) * fps)) return s.scene == Scene::LAMP ? lamp : dark;
      start += s.seconds;
    }
    return dark;
  };
}

TEST(ModalDetector, AutoSwitchesOnAKeptSpotHeldTwoSecondsAndBackAfterTenWithout) {
  struct Case {
    const char* name;
    double fps;
    std::vector<Stretch> stretches;
    std::vector<std::pair<double, DetectionMode>> switches;  // seconds, new source
  };
  using enum Scene;
  constexpr auto ADAPTIVE = DetectionMode::ADAPTIVE;
  constexpr auto ABSOLUTE = DetectionMode::ABSOLUTE;
  // With one dark frame the lamp returns at 1.5 + 1/30 s and the two seconds start anew from
  // there. In the last case the lamp is lit again from 8 s to 11 s, so the five dark seconds
  // before it count for nothing and the way back comes at 11 + 10 = 21 s.
  const std::vector<Case> cases = {
      {"held just under 2 s", 30, {{LAMP, 1.9}, {DARK, 12}}, {}},
      {"held 2 s", 30, {{LAMP, 2.5}}, {{2.0, ADAPTIVE}}},
      {"held 2 s at 210 fps", 210, {{LAMP, 2.5}}, {{2.0, ADAPTIVE}}},
      {"one dark frame restarts the 2 s", 30, {{LAMP, 1.5}, {DARK, 1.0 / 30}, {LAMP, 2.5}}, {{1.5 + 1.0 / 30 + 2.0, ADAPTIVE}}},
      {"back after 10 s without", 30, {{LAMP, 3}, {DARK, 11}}, {{2.0, ADAPTIVE}, {13.0, ABSOLUTE}}},
      {"a return of the lamp restarts the 10 s", 30, {{LAMP, 3}, {DARK, 5}, {LAMP, 3}, {DARK, 11}},
       {{2.0, ADAPTIVE}, {21.0, ABSOLUTE}}},
  };
  for (const Case& c : cases) {
    double total = 0.0;
    for (const Stretch& s : c.stretches) total += s.seconds;
    // Rounding keeps a product such as 120.999... from being cut to 120, which would lose the
    // clip's last frame.
    const Played played = run(DetectionMode::AUTO, static_cast<int>(std::lround(total * c.fps)),
                              scenes(c.stretches, c.fps), c.fps);
    ASSERT_EQ(played.switches.size(), c.switches.size()) << c.name;
    for (std::size_t k = 0; k < c.switches.size(); ++k) {
      // The leeway is two frames at the clip's own rate: about 0.067 s at 30 fps but under 0.01 s
      // at 210 fps.
      EXPECT_NEAR(played.switches[k].first / c.fps, c.switches[k].first, 2.0 / c.fps) << c.name << " #" << k;
      EXPECT_EQ(played.switches[k].second, c.switches[k].second) << c.name << " #" << k;
    }
  }
}

TEST(ModalDetector, AFlashingLampIsSceneNotAStreamOfShots) {
  // A lamp that is on for half of each period, for 10 s; a few noisy frames of each kind, in turn.
  std::vector<cv::Mat> on, off;
  for (int k = 0; k < 4; ++k) {
    off.push_back(FrameBuilder().background(60).noise(3.0, k + 1).build());
    on.push_back(FrameBuilder().background(60).disc({500, 80}, 3000).noise(3.0, k + 11).build());
  }
  for (const auto& [fps, period_s] : std::vector<std::pair<double, double>>{{30, 0.15}, {30, 1.0}, {30, 2.0}, {210, 0.35}}) {
    {
      const auto frame_at = [&, fps, period_s](int i) {
        // The first half of a period is dark, the second lit: with 1.0 s at 30 fps, frames 0 to 14
        // are off and 15 to 29 on. Taking the images in turn varies the noise without rendering
        // thousands of frames.
        return std::fmod(i / fps, period_s) >= period_s / 2 ? on[i % 4] : off[i % 4];
      };
      const int frames = static_cast<int>(10 * fps);
      const std::string name = std::to_string(fps) + " fps, period " + std::to_string(period_s) + " s";
      // Shows that the clip really provokes false shots. Even the longest period, 2 s, has five
      // flashes in the 10 s.
      EXPECT_GE(run(DetectionMode::ABSOLUTE, frames, frame_at, fps).shots.size(), 5u) << name << ": the threshold alone";
      for (const DetectionMode mode : {DetectionMode::AUTO, DetectionMode::ADAPTIVE}) {
        const Played played = run(mode, frames, frame_at, fps);
        // Some shots may pass before the lamp is known as scene. The 0.15 s period has over 60
        // flashes, so a steady stream would go far beyond 7.
        EXPECT_LE(played.shots.size(), 7u) << name << " " << to_string(mode);
        // With the 0.15 s period the last frame falls in a dark half, so the flag has to outlast
        // the gaps between flashes.
        EXPECT_TRUE(played.too_bright.back()) << name << " " << to_string(mode);
        EXPECT_LE(played.switches.size(), 1u) << name << " " << to_string(mode);
      }
    }
  }
}

TEST(ModalDetector, ShotsNearAFlashingLampStillCountElsewhere) {
  // The lamp flashes at the top right; the pulses land around the middle.
  const auto frame_at = [](int i) {
    FrameBuilder card;
    card.background(60);
    // In each second frames 5 to 9, 15 to 19 and 25 to 29 are lit, none of them in a pulse, which
    // takes frames 0 to 2. The extra term lights frame 2, so lamp and pulse do share a frame.
    if ((i / 5) % 2 == 1 || i % 30 == 2) card.disc({560, 60}, 1500);
    if (const auto spot = pulse_at(i)) card.disc(*spot, 200);
    return card.noise(3.0, i + 1).build();
  };
  // Each pulse, and nothing of the lamp, though the lamp is lit during some of the pulses' frames.
  const Played automatic = run(DetectionMode::AUTO, 12 * 30, frame_at);
  ASSERT_EQ(automatic.shots.size(), 11u);
  for (int k = 0; k < 11; ++k) EXPECT_TRUE(near(automatic.shots[k], *pulse_at((k + 1) * 30), 1)) << automatic.shots[k];
}

TEST(ModalDetector, BadClipsNeitherCrashNorStreamShots) {
  cv::RNG rng(7);
  struct Case {
    const char* name;
    std::function<cv::Mat(int)> frame_at;
  };
  const std::vector<Case> cases = {
      {"all white", [](int) { return cv::Mat(360, 640, CV_8UC3, cv::Scalar::all(255)); }},
      {"all black", [](int) { return cv::Mat(360, 640, CV_8UC3, cv::Scalar::all(0)); }},
      {"all white grey", [](int) { return cv::Mat(360, 640, CV_8UC1, cv::Scalar::all(255)); }},
      {"pure noise",
       [&rng](int) {
         // The generator carries on from one run to the next, so each mode gets different noise,
         // while the fixed seed keeps the test as a whole repeatable.
         cv::Mat frame(360, 640, CV_8UC3);
         rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
         return frame;
       }},
      {"1 x 1", [](int i) { return cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(i % 2 ? 255 : 0)); }},
      {"odd sizes, grey and colour, changing every frame",
       [](int i) {
         // Heights run from 7 to 19 and widths from 9 to 25, and the type alternates, so no frame
         // matches the one before it.
         cv::Mat frame(7 + i % 13, 9 + i % 17, i % 2 ? CV_8UC1 : CV_8UC3, cv::Scalar::all(i % 3 ? 250 : 10));
         return frame;
       }},
      {"size change mid-stream",
       [](int i) {
         return i < 90 ? FrameBuilder().background(60).noise(3.0, i + 1).build()
                       : FrameBuilder(320, 240).background(60).noise(3.0, i + 1).build();
       }},
  };
  for (const Case& c : cases)
    for (const DetectionMode mode : {DetectionMode::ABSOLUTE, DetectionMode::ADAPTIVE, DetectionMode::AUTO})
      EXPECT_LE(run(mode, 6 * 30, c.frame_at).shots.size(), 2u) << c.name << " " << to_string(mode);
}


// Plays a simulator script (with its scene keys) through `run`.
Played play_script(DetectionMode mode, const std::string& text) {
  const SimulatorScript script = SimulatorScript::parse(text);
  RangeSimulator camera(script);
  // The script must have a known length, since an empty optional may not be dereferenced. The
  // frame index can be ignored because `run` asks for each frame once and in order, and passing
  // the script's own rate keeps timestamps in step with the rendering.
  return run(mode, *script.length_frames(), [&camera](int) { return camera.next_frame(); }, script.fps);
}

TEST(ModalDetector, RisesThatAreNoLaserPulseGiveNoShot) {
  // The pulse lists are empty, so a single shot is already a failure.
  const std::vector<std::pair<const char*, std::string>> scenes = {
      {"bouncing targets at 24 fps",
       R"({"fps": 24, "compression": "h264", "frames": 120, "pulses": [], "objects": [
            {"shape": "disc", "x": 150, "y": 120, "width": 60, "height": 60, "vx": 260, "vy": 170, "level": 250},
            {"shape": "box", "x": 330, "y": 300, "width": 70, "height": 40, "vx": -190, "vy": -90, "level": 15}]})"},
      {"a person walking past",
       R"({"fps": 30, "compression": "mjpeg", "noise": 3, "frames": 150, "pulses": [], "objects": [
            {"shape": "box", "x": 40, "y": 200, "width": 80, "height": 300, "vx": 120, "level": 190}]})"},
      {"a swinging sheet",
       R"({"fps": 30, "frames": 150, "pulses": [], "objects": [
            {"x": 470, "y": 200, "width": 90, "height": 120, "swing": 45, "swing_period": 1.6, "level": 240}]})"},
      {"exposure drift and step", R"({"fps": 30, "frames": 150, "pulses": [], "exposure": {"drift": 0.04, "step_time": 2, "step": 1.5}})"},
      {"camera shake", R"({"fps": 30, "frames": 150, "pulses": [], "shake": 3, "compression": "mjpeg"})"},
  };
  for (const auto& [name, text] : scenes)
    for (const DetectionMode mode : {DetectionMode::ADAPTIVE, DetectionMode::AUTO})
      EXPECT_TRUE(play_script(mode, text).shots.empty()) << name << " " << to_string(mode);
}

TEST(ModalDetector, SmallGreenSmearedAndDimSpotsAreFound) {
  const std::vector<std::pair<const char*, std::string>> pulses = {
      {"3 px across", R"("radius": 1.5)"},
      {"green", R"("radius": 3, "color": "green")"},
      {"smeared 8 px", R"("radius": 3, "smear": 8, "smear_angle": 30)"},
      {"dim", R"("radius": 4, "peak": 0.6)"},
  };
  for (const auto& [name, keys] : pulses) {
    // The keys of the case are pasted into each pulse object. The four pulses start at 1, 2, 3 and
    // 4 s, at x = 150, 240, 330 and 420.
    std::string list;
    for (int k = 0; k < 4; ++k)
      list += (k ? ", " : "") + std::string(R"({"time": )") + std::to_string(1 + k) + R"(, "x": )" +
              std::to_string(150 + 90 * k) + R"(, "y": 220, "duration": 2, )" + keys + "}";
    for (const DetectionMode mode : {DetectionMode::ADAPTIVE, DetectionMode::AUTO}) {
      const Played played = play_script(mode, R"({"fps": 30, "noise": 2, "pulses": [)" + list + "]}");
      ASSERT_EQ(played.shots.size(), 4u) << name << " " << to_string(mode);
      for (int k = 0; k < 4; ++k)
        EXPECT_TRUE(near(played.shots[k], cv::Point2d(150 + 90 * k, 220), 2)) << name << " " << to_string(mode) << k;
    }
  }
}

TEST(ModalDetector, ALaserHeldTenSecondsIsOneShotAtMost) {
  // 300 frames at 30 fps are the ten seconds, starting at 1 s.
  const std::string held = R"({"fps": 30, "pulses": [{"time": 1, "x": 300, "y": 220, "duration": 300, "radius": 4}]})";
  for (const DetectionMode mode : {DetectionMode::ABSOLUTE, DetectionMode::ADAPTIVE, DetectionMode::AUTO})
    EXPECT_LE(play_script(mode, held).shots.size(), 1u) << to_string(mode);
}

TEST(PulseEvidence, EachRuleRefusesWhatItNames) {
  // This evidence passes as a pulse unchanged, so a refusal below comes from what its case
  // changes.
  PulseEvidence pulse;
  pulse.area = 30;
  pulse.peak = 255;
  pulse.peak_rise = 150;
  pulse.risen_px = 40;
  struct Case {
    const char* name;
    std::function<void(PulseEvidence&)> change;
    PulseRule rule;
  };
  // Of 40 risen pixels, 25 lit the frame before are too many, while exactly half, 20, still pass.
  // A rise of 50 to 190 starts at 140 and covers 50 of the 115 levels up to 255, less than half; a
  // rise of 100 starts at 90 and covers 100 of 165. An open rise at the frame edge is reported as
  // such and not as part of a larger one.
  const std::vector<Case> cases = {
      {"a pulse", [](PulseEvidence&) {}, PulseRule::PULSE},
      {"wider than the disc", [](PulseEvidence& e) { e.area = 3000; }, PulseRule::TOO_LARGE},
      {"grown in from the edge", [](PulseEvidence& e) { e.open = e.at_frame_edge = true; }, PulseRule::FROM_FRAME_EDGE},
      {"part of a larger rise", [](PulseEvidence& e) { e.open = true; }, PulseRule::PART_OF_LARGER_RISE},
      {"risen the frame before", [](PulseEvidence& e) { e.previous_px = 25; }, PulseRule::ALREADY_RISEN},
      {"half-lit the frame before", [](PulseEvidence& e) { e.previous_px = 20; }, PulseRule::PULSE},
      {"dim, far from saturation", [](PulseEvidence& e) { e.peak = 190; e.peak_rise = 50; }, PulseRule::NOT_SATURATED},
      {"dim, half-way to saturation", [](PulseEvidence& e) { e.peak = 190; e.peak_rise = 100; }, PulseRule::PULSE},
  };
  // A radius of 28 allows about 2463 px, which the area of 3000 exceeds. Without a radius, a tenth
  // of the frame height takes its place: 48 for 480.
  const double largest = largest_spot_area(28.0, 360);
  EXPECT_NEAR(largest, M_PI * 28 * 28, 1e-9);
  EXPECT_NEAR(largest_spot_area(std::nullopt, 480), M_PI * 48 * 48, 1e-9);
  for (const Case& c : cases) {
    PulseEvidence e = pulse;
    c.change(e);
    EXPECT_EQ(judge_onset(e, largest), c.rule) << c.name;
  }
}

}  // namespace
}  // namespace quelzo::domain::detection
