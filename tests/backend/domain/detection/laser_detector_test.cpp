/*
 * Exercises the search for one shot spot in a frame, from the bright-pixel mask through the choice
 * of the largest outline to the refined centre, type, confidence and observer reports. Small spots
 * are compared with a plain whole-frame version of the same search; for large ones the refined
 * centre and its downward correction are checked against helper functions applied to the measured
 * area. Drawn shapes leave the exact area open, so many expectations are computed from the
 * returned candidate or allow a few pixels. The observer tests depend on the order of the stages:
 * centre, correction, invalid mark, candidate.
 */
#include "quelzo/domain/detection/laser_detector.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "quelzo/domain/detection/detection_observer.hpp"
#include "quelzo/domain/detection/filters.hpp"
#include "support/log_capture.hpp"
#include "support/synthetic_frames.hpp"

namespace quelzo::domain::detection {
namespace {

using support::FrameBuilder;
using support::LogCapture;

// Frames are searched on the caller's thread, as the entry points arrange. OpenCV's worker pool hands work over
// inside a library ThreadSanitizer cannot see into, so it would only report races that are not there.
const bool opencv_single_threaded = (cv::setNumThreads(0), true);

TEST(ConfidenceScore, WorkedValues) {
  const struct {
    double area;
    double circularity;
    ShotType type;
    bool has_ellipses;
    int ellipses;
    int rings;
    double expected;
  } cases[] = {
      {200, 0.9, ShotType::VALID, false, 0, 0, 0.79},
      {450, 0.8, ShotType::VALID, false, 0, 0, 0.58},
      {1500, 0.85, ShotType::VALID, true, 7, 3, 0.93},
      {1500, 0.85, ShotType::NOISE, true, 7, 3, 0.63},
      {500, 0.0, ShotType::VALID, false, 0, 0, 0.56},   // never refined: area score 0.3
      {800, 0.0, ShotType::VALID, false, 0, 1, 0.645},  // a ring alone lifts the area score to 0.6
      {9, 1.0, ShotType::INVALID, false, 0, 0, 0.2},
      {300, 0.5, ShotType::INVALID, false, 0, 0, 0.25},
      {2000, 1.0, ShotType::VALID, true, 30, 30, 0.97},  // bonuses capped: the largest possible score
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(compute_confidence_score(c.area, c.circularity, c.type, c.has_ellipses, c.ellipses, c.rings),
                c.expected, 1e-9)
        << c.area << " " << to_string(c.type);
  }
}

// The detector written plainly: whole-frame grey image, mask and outline search.
std::optional<ShotCandidate> reference_spot(const cv::Mat& frame) {
  cv::Mat grey = frame;
  if (frame.channels() == 3) cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  if (frame.channels() == 4) cv::cvtColor(frame, grey, cv::COLOR_BGRA2GRAY);
  double brightest = 0;
  cv::minMaxLoc(grey, nullptr, &brightest);
  // This agrees with the strict threshold below: when the brightest pixel is exactly 200 the mask
  // would be empty anyway.
  if (brightest <= 200) return std::nullopt;
  cv::Mat mask;
  cv::threshold(grey, mask, 200, 255, cv::THRESH_BINARY);
  std::vector<Contour> contours;
  // Only outer outlines are returned, so a hole does not become a contour of its own and a ring
  // counts with the whole area it encloses.
  cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  if (contours.empty()) return std::nullopt;
  std::size_t best = 0;
  for (std::size_t i = 1; i < contours.size(); ++i) {
    // The strict comparison keeps the first of equally large outlines, so the order findContours
    // returns them in settles a tie.
    if (cv::contourArea(contours[i]) > cv::contourArea(contours[best])) best = i;
  }
  // The outline runs through pixel centres, so a block of w x h pixels has area (w - 1) x (h - 1):
  // 2 x 5 = 10 for 3 x 6 pixels, and 0 for a line one pixel wide, however long.
  const int area = static_cast<int>(cv::contourArea(contours[best]));
  if (area < 10) return std::nullopt;
  const cv::Moments m = cv::moments(contours[best]);
  ShotCandidate c;
  // The area limit above has already dropped outlines without area, so m00 is not zero here. The
  // casts cut the fraction off instead of rounding: 320.9 becomes 320.
  c.position = {static_cast<int>(m.m10 / m.m00), static_cast<int>(m.m01 / m.m00)};
  c.area = area;
  c.circularity = compute_circularity(contours[best]);
  return c;
}

// White blocks at the given places and sizes.
cv::Mat with_blocks(cv::Mat frame, std::vector<std::pair<cv::Point, cv::Size>> blocks) {
  // Passing a cv::Mat by value copies only its header, so the blocks land in the caller's pixels
  // too. The callers here pass a temporary or a frame they do not use again.
  for (const auto& [at, size] : blocks) frame(cv::Rect(at, size)).setTo(cv::Scalar::all(245));
  return frame;
}

TEST(CandidateDetector, BrightRowShortcutGivesTheWholeFrameResult) {
  // Confining the search to bright rows could go wrong where spots lie in distant rows, where a
  // spot touches the first or last row, or where specks are dropped that would have made up a
  // spot; the frames put each of these to the test, along with noise, compression and other
  // channel counts.
  const cv::Mat frames[] = {
      FrameBuilder().disc({320, 180}, 300).build(),
      FrameBuilder().disc({320, 20}, 80).disc({100, 340}, 60).build(),  // spots far apart in rows
      FrameBuilder().disc({320, 0}, 150).build(),                       // cut by the top edge
      FrameBuilder().disc({10, 359}, 150).build(),                      // cut by the bottom edge
      FrameBuilder().paper(185).noise(8, 5).disc({300, 200}, 300).build(),
      FrameBuilder().paper(180).noise(6, 8).disc({200, 100}, 250).jpeg(60).build(),
      FrameBuilder().streak({50, 40}, {600, 300}, 2).build(),
      // Specks too small to hold a spot: 3 x 5 px has an outline area of 8, 3 x 6 px one of 10, the smallest spot.
      with_blocks(FrameBuilder().paper(170).noise(4, 2).jpeg(80).build(), {{{30, 30}, {2, 1}}, {{500, 300}, {1, 1}}}),
      with_blocks(FrameBuilder().build(), {{{100, 100}, {3, 5}}, {{400, 50}, {5, 3}}}),
      with_blocks(FrameBuilder().build(), {{{100, 100}, {3, 5}}, {{400, 50}, {3, 6}}}),
      with_blocks(FrameBuilder().build(), {{{100, 100}, {1, 40}}, {{300, 100}, {2, 11}}}),
      // A thin ring encloses more than its pixels; specks far above and below a spot.
      [] {
        cv::Mat f = FrameBuilder().build();
        cv::circle(f, {200, 150}, 9, cv::Scalar::all(255), 1);
        return with_blocks(f, {{{10, 2}, {2, 2}}, {{600, 355}, {2, 1}}});
      }(),
      with_blocks(FrameBuilder().disc({320, 180}, 120).build(), {{{5, 5}, {1, 1}}, {{630, 350}, {2, 2}}}),
      [] {
        cv::Mat f;
        cv::cvtColor(FrameBuilder().paper(185).noise(6, 3).disc({250, 150}, 90).build(), f, cv::COLOR_BGR2BGRA);
        return f;
      }(),
      FrameBuilder().paper(190).noise(8, 9).disc({100, 300}, 60).build_grey(),
      FrameBuilder(37, 23).disc({18, 11}, 40).build(),
  };
  for (const cv::Mat& frame : frames) {
    const auto expected = reference_spot(frame);
    const auto actual = detect_shot_candidate(frame, 1, 0.0);
    ASSERT_EQ(actual.has_value(), expected.has_value());
    if (!expected) continue;
    // Up to this area the centroid is the final position. Beyond it the centre is refined and
    // moved down, which the plain search does not do, so only area and circularity can be
    // compared.
    if (expected->area <= 500) {  // larger spots are refined
      EXPECT_EQ(actual->position, expected->position);
    }
    EXPECT_EQ(actual->area, expected->area);
    EXPECT_DOUBLE_EQ(actual->circularity, expected->circularity);
  }
}

// A bright-pixel source other than the detector's own scan feeds the same stages: the whole frame's mask, made
// plainly, gives the candidate the row-confined scan gives.
TEST(CandidateDetector, AnotherBrightPixelSourceFeedsTheSameStages) {
  const cv::Mat frames[] = {
      FrameBuilder().disc({320, 180}, 300).build(),
      FrameBuilder().disc({320, 20}, 80).disc({100, 340}, 60).build(),
      FrameBuilder().saturated_spot({300, 200}, 1600).build(),
      FrameBuilder().saturated_spot({320, 330}, 2500).build(),
      FrameBuilder().paper(185).noise(8, 5).disc({300, 200}, 300).build(),
      FrameBuilder().streak({50, 40}, {600, 300}, 2).build(),
  };
  for (const cv::Mat& frame : frames) {
    // Both images cover the full frame, so coordinates found in the mask are already frame
    // coordinates. The threshold of 200 has to match the default that detect_shot_candidate uses
    // for the expected result.
    BrightPixels whole;
    cv::cvtColor(frame, whole.grey, cv::COLOR_BGR2GRAY);
    cv::threshold(whole.grey, whole.mask, 200, 255, cv::THRESH_BINARY);
    const auto expected = detect_shot_candidate(frame, 4, 2.5);
    const auto actual = detect_candidate(frame, whole, 4, 2.5);
    ASSERT_EQ(actual.has_value(), expected.has_value());
    if (!expected) continue;
    // Equality is exact, even for the confidence, because both paths should feed identical
    // outlines into identical arithmetic. The larger spots in the list carry the comparison
    // through refinement as well.
    EXPECT_EQ(actual->position, expected->position);
    EXPECT_EQ(actual->area, expected->area);
    EXPECT_EQ(actual->shot_type, expected->shot_type);
    EXPECT_EQ(actual->detection_method, expected->detection_method);
    EXPECT_EQ(actual->confidence, expected->confidence);
    EXPECT_EQ(actual->rings.has_value(), expected->rings.has_value());
  }
}

TEST(CandidateDetector, SmallSpotIsLocatedByItsCentroid) {
  const auto c = detect_shot_candidate(FrameBuilder().disc({320, 180}, 300).build(), 17, 1234.5);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->shot_type, ShotType::VALID);
  EXPECT_EQ(c->detection_method, DetectionMethod::CENTROID);
  EXPECT_EQ(c->position, (ShotCoord{320, 180}));
  // A disc drawn in whole pixels and measured along its outline only comes near its nominal area,
  // hence the margin of 10.
  EXPECT_NEAR(c->area, 300, 10);
  // Recomputed from the measured area, so the drawing error does not matter: an area of exactly
  // 300 would give 0.5 + 0.2 x (1 - 100 / 200) = 0.6 plus a tenth of the circularity. The formula
  // as written here suits only areas near 200, as it has no lower bound for the area term.
  EXPECT_NEAR(c->confidence, 0.5 + 0.2 * (1 - std::abs(c->area - 200) / 200.0) + 0.1 * c->circularity, 1e-9);
  EXPECT_EQ(c->frame_number, 17);
  EXPECT_EQ(c->timestamp, 1234.5);
  EXPECT_EQ(c->contour.has_value(), domain::DEBUG_DETECTION_ENABLED);  // kept only with detection debugging on
  EXPECT_FALSE(c->ellipses);
  EXPECT_FALSE(c->ellipse_center);
  EXPECT_FALSE(c->rings);
  EXPECT_EQ(c->gradient_confidence, 0.0);
}

// The spot at (100, 20) lies in the border zone and also within 25 px of the top edge, and comes
// out invalid: the edge rule outranks the zone rule. The spot at x = 50 is in the zone but clear
// of the edge, so it is only noise.
TEST(CandidateDetector, TypeFollowsZoneShapeAndEdge) {
  const struct {
    const char* name;
    cv::Mat frame;
    ShotType expected;
  } cases[] = {
      {"centre", FrameBuilder().disc({320, 180}, 300).build(), ShotType::VALID},
      {"left border zone", FrameBuilder().disc({50, 180}, 300).build(), ShotType::NOISE},
      {"border zone, near the top edge", FrameBuilder().disc({100, 20}, 100).build(), ShotType::INVALID},
      {"thin streak in the centre", FrameBuilder().streak({200, 150}, {420, 200}, 2).build(), ShotType::INVALID},
  };
  for (const auto& c : cases) {
    const auto found = detect_shot_candidate(c.frame, 1, 0.0);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->shot_type, c.expected) << c.name;
  }
  // Index 3 must remain the streak; a row inserted before it in the table would silently move this
  // check to another frame.
  const auto streak = detect_shot_candidate(cases[3].frame, 1, 0.0);
  // The score is computed without the ellipse and ring arguments, so a bonus wrongly given to the
  // streak would show up here.
  EXPECT_NEAR(streak->confidence,
              compute_confidence_score(streak->area, streak->circularity, ShotType::INVALID), 1e-12);
  EXPECT_LT(streak->confidence, 0.4);
}

TEST(CandidateDetector, NothingUsableGivesAbsent) {
  // One pixel at exactly the threshold must not count as bright, since the test is strictly
  // greater than 200.
  cv::Mat pixel_200(360, 640, CV_8UC3, cv::Scalar::all(0));
  pixel_200.at<cv::Vec3b>(100, 100) = {200, 200, 200};
  cv::Mat square_4(360, 640, CV_8UC3, cv::Scalar::all(0));
  cv::rectangle(square_4, {300, 170}, {303, 173}, cv::Scalar::all(255), cv::FILLED);  // outline area 9
  // Red weighs 0.299 in the grey conversion, so 0.299 x 255 gives about 76. A search that looked
  // at single bytes and skipped the conversion would wrongly find a spot.
  cv::Mat red(360, 640, CV_8UC3, cv::Scalar::all(0));
  cv::circle(red, {320, 180}, 12, cv::Scalar(0, 0, 255), cv::FILLED);  // bright bytes, grey 76
  const cv::Mat cases[] = {support::FrameBuilder().build(), pixel_200, square_4, red};
  for (const cv::Mat& frame : cases) EXPECT_FALSE(detect_shot_candidate(frame, 1, 0.0));

  // cv::rectangle includes both corners, so 300 to 304 is five pixels and the outline area 4 x 4 =
  // 16, above the minimum of 10 that the 4 x 4 square misses with 9.
  cv::Mat square_5 = square_4.clone();
  cv::rectangle(square_5, {300, 170}, {304, 174}, cv::Scalar::all(255), cv::FILLED);  // outline area 16
  const auto five = detect_shot_candidate(square_5, 1, 0.0);
  ASSERT_TRUE(five);
  EXPECT_EQ(five->area, 16);
}

TEST(CandidateDetector, OnlyTheLargerOfTwoBlobsCounts) {
  // The smaller disc lies higher in the frame, so a search that scans from the top and keeps the
  // first blob would pick the wrong one.
  const auto c = detect_shot_candidate(FrameBuilder().disc({200, 100}, 80).disc({400, 250}, 300).build(), 1, 0.0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->position, (ShotCoord{400, 250}));
}

TEST(CandidateDetector, LargeSpotIsRefinedAndMovedDown) {
  const auto c = detect_shot_candidate(FrameBuilder().saturated_spot({300, 200}, 1600).build(), 1, 0.0);
  ASSERT_TRUE(c);
  EXPECT_GT(c->area, 1500);
  EXPECT_EQ(c->detection_method, DetectionMethod::ELLIPSE);
  ASSERT_TRUE(c->ellipse_center);
  EXPECT_NEAR(c->ellipse_center->x, 300, 1);
  EXPECT_NEAR(c->ellipse_center->y, 200, 1);
  // The refined centre stays available in ellipse_center, while position also carries the downward
  // shift derived from the area. Image y grows downwards, so the correction is added.
  EXPECT_EQ(c->position, (ShotCoord{c->ellipse_center->x, c->ellipse_center->y + compute_weighted_y_correction(c->area)}));
  ASSERT_TRUE(c->ellipses);
  ASSERT_TRUE(c->rings);
  EXPECT_GE(c->rings->size(), 3U);
  EXPECT_EQ(c->rings->front().center, *c->ellipse_center);  // measured around the refined, uncorrected centre
  EXPECT_EQ(c->shot_type, ShotType::VALID);
  // For a refined spot the score also depends on how many ellipses and rings were found, so the
  // expected value takes the counts from the candidate itself.
  EXPECT_NEAR(c->confidence,
              compute_confidence_score(c->area, c->circularity, ShotType::VALID, true,
                                       static_cast<int>(c->ellipses->size()), static_cast<int>(c->rings->size())),
              1e-12);
}

TEST(CandidateDetector, WithoutEllipsesTheGradientVoteDecides) {
  // A flat saturated disc of this size has the same outline at every level, too large for an ellipse.
  const auto c = detect_shot_candidate(FrameBuilder().saturated_spot({320, 180}, 2500).build(), 1, 0.0);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->ellipses);
  EXPECT_FALSE(c->ellipse_center);
  // The vote is used only when it is strong enough; a weak one leaves the centroid in place, as
  // the last logging test spells out.
  EXPECT_GT(c->gradient_confidence, 0.1);
  EXPECT_EQ(c->detection_method, DetectionMethod::GRADIENT_VOTING);
  EXPECT_NEAR(c->position.x, 320, 2);
  // The voted centre lies near y 180, and the correction for a spot of this size adds about 7; the
  // margin covers errors in both the vote and the measured area.
  EXPECT_NEAR(c->position.y, 180 + 7, 2);
}

TEST(CandidateDetector, CorrectionCanPushASpotOntoTheEdge) {
  // Centroids at y 322 and 330: both in the border zone, neither within 25 px of the bottom edge (y > 335).
  const auto inside = detect_shot_candidate(FrameBuilder().saturated_spot({320, 322}, 2500).build(), 1, 0.0);
  // The correction of about 7 px makes the difference: 322 + 7 = 329 stays clear of the limit of
  // 335, while 330 + 7 = 337 passes it. The edge test therefore has to use the corrected position,
  // as neither uncorrected centre would fail it.
  const auto pushed = detect_shot_candidate(FrameBuilder().saturated_spot({320, 330}, 2500).build(), 1, 0.0);
  ASSERT_TRUE(inside);
  ASSERT_TRUE(pushed);
  EXPECT_LE(inside->position.y, 335);
  EXPECT_EQ(inside->shot_type, ShotType::NOISE);
  EXPECT_GT(pushed->position.y, 335);
  EXPECT_EQ(pushed->shot_type, ShotType::INVALID);
}

TEST(CandidateDetector, GreyAndFourChannelFramesGiveTheColourResult) {
  // The noise is part of the colour frame before the conversions, so the three frames share the
  // same grey values and even the position and confidence can be compared exactly. The added alpha
  // channel has no part in the grey conversion.
  const cv::Mat colour = FrameBuilder().paper(150).saturated_spot({310, 170}, 1200).noise(4, 2).build();
  cv::Mat grey;
  cv::Mat bgra;
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(colour, bgra, cv::COLOR_BGR2BGRA);
  const auto expected = detect_shot_candidate(colour, 3, 1.0);
  ASSERT_TRUE(expected);
  for (const cv::Mat& frame : {grey, bgra}) {
    const auto c = detect_shot_candidate(frame, 3, 1.0);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->position, expected->position);
    EXPECT_EQ(c->area, expected->area);
    EXPECT_EQ(c->detection_method, expected->detection_method);
    EXPECT_EQ(c->confidence, expected->confidence);
  }
}

TEST(CandidateDetector, DefaultTimestampIsTheWallClock) {
  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The timestamp argument is left out, so the detector fills it in during the call; the value
  // must then fall between the two readings, which use seconds since the epoch as well.
  const auto c = detect_shot_candidate(FrameBuilder().disc({320, 180}, 300).build(), 1);
  const double after = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(c);
  EXPECT_GE(c->timestamp, before);
  EXPECT_LE(c->timestamp, after);
}

TEST(CandidateDetector, BadFramesNeverFail) {
  cv::Mat bgra_spot;
  cv::cvtColor(FrameBuilder(64, 48).disc({32, 24}, 300).build(), bgra_spot, cv::COLOR_BGR2BGRA);
  // The unsupported formats hold bright values, so they are turned down for their type and not for
  // being dark. Among the 8-bit frames the outline area decides: 3 x 3 pixels give 2 x 2 = 4 and
  // one row gives 0, both under 10, while 6 x 6 give 25. The 40 x 40 frame gives 39 x 39 = 1521
  // and so goes through refinement with no margin around the spot.
  const struct {
    const char* name;
    cv::Mat frame;
    bool found;
  } cases[] = {
      {"empty", cv::Mat(), false},
      {"16-bit grey", cv::Mat(360, 640, CV_16UC1, cv::Scalar(65535)), false},
      {"two channels", cv::Mat(360, 640, CV_8UC2, cv::Scalar::all(255)), false},
      {"float", cv::Mat(360, 640, CV_32FC3, cv::Scalar::all(255)), false},
      {"one white pixel", cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(255)), false},
      {"3 x 3 white", cv::Mat(3, 3, CV_8UC1, cv::Scalar(255)), false},
      {"6 x 6 white", cv::Mat(6, 6, CV_8UC3, cv::Scalar::all(255)), true},
      {"one white row", cv::Mat(1, 640, CV_8UC3, cv::Scalar::all(255)), false},
      {"white 40 x 40: a large spot filling the frame", cv::Mat(40, 40, CV_8UC3, cv::Scalar::all(255)), true},
      {"four channels with a spot", bgra_spot, true},
  };
  for (const auto& c : cases) {
    const auto found = detect_shot_candidate(c.frame, 1, 0.0);
    EXPECT_EQ(found.has_value(), c.found) << c.name;
    // Only the range of the score is checked, as these frames are there to show that odd input
    // gives a proper result or none at all.
    if (found) {
      EXPECT_GE(found->confidence, 0.0) << c.name;
      EXPECT_LE(found->confidence, 1.0) << c.name;
    }
  }
}

TEST(CandidateDetector, ThresholdArgumentMovesBothTests) {
  // At grey 180 the disc is under the default threshold and over 150. The argument must reach both
  // the check for the brightest pixel and the mask: if either kept 200, the second call would find
  // nothing.
  const cv::Mat frame = FrameBuilder().disc({320, 180}, 300, 180).build();
  EXPECT_FALSE(detect_shot_candidate(frame, 1, 0.0));
  const auto c = detect_shot_candidate(frame, 1, 0.0, 150);
  ASSERT_TRUE(c);
  EXPECT_NEAR(c->area, 300, 10);
}

// Records each report as one line of text.
class RecordingObserver : public DetectionObserver {
 public:
  // The text up to the first space names the kind of event, and the tests below cut it out there,
  // so a new event needs a first word of its own.
  std::vector<std::string> events;
  // Stays empty unless on_candidate is called, which lets a test tell a frame without a spot from
  // one with a report.
  std::optional<ShotCandidate> candidate;

  void on_centre_refined(int area, const SpotRefinement& refinement) override {
    events.push_back(fmt::format("centre {} {}", to_string(refinement.method), format_coord(refinement.centre)));
  }
  void on_bias_corrected(int area, int correction) override { events.push_back(fmt::format("bias +{}", correction)); }
  void on_marked_invalid(std::int64_t frame_number, InvalidReason reason, ShotCoord position) override {
    // Both reasons begin with the same first word, so the table of kinds cannot tell them apart;
    // the checks on full texts do that.
    events.push_back(reason == InvalidReason::LINE_PATTERN ? "invalid: line" : "invalid: edge");
  }
  void on_candidate(const ShotCandidate& found) override {
    events.push_back("candidate");
    candidate = found;
  }
};

TEST(DetectionObserver, HearsEachStageInOrder) {
  const struct {
    const char* name;
    cv::Mat frame;
    std::vector<std::string> kinds;  // each event's first word
  } cases[] = {
      {"small spot", FrameBuilder().disc({320, 180}, 300).build(), {"candidate"}},
      {"large spot", FrameBuilder().saturated_spot({300, 200}, 1600).build(), {"centre", "bias", "candidate"}},
      {"pushed onto the edge",
       FrameBuilder().saturated_spot({320, 330}, 2500).build(),
       {"centre", "bias", "invalid:", "candidate"}},
      {"streak", FrameBuilder().streak({200, 150}, {420, 200}, 2).build(), {"invalid:", "candidate"}},
      {"nothing bright", FrameBuilder().build(), {}},
  };
  for (const auto& c : cases) {
    RecordingObserver observer;
    const auto found = detect_shot_candidate(c.frame, 9, 1.0, domain::BRIGHTNESS_THRESHOLD, &observer);
    std::vector<std::string> kinds;
    // When there is no space, find returns npos and substr keeps the whole text, which is how
    // "candidate" passes. An invalid mark keeps its colon, as the table spells it.
    for (const auto& event : observer.events) kinds.push_back(event.substr(0, event.find(' ')));
    EXPECT_EQ(kinds, c.kinds) << c.name;
    // A frame without a spot must report no candidate either; the assertion also guards the two
    // dereferences that follow.
    ASSERT_EQ(observer.candidate.has_value(), found.has_value()) << c.name;
    if (found) { EXPECT_EQ(observer.candidate->position, found->position) << c.name; }
  }
  RecordingObserver large;
  const auto c = detect_shot_candidate(FrameBuilder().saturated_spot({300, 200}, 1600).build(), 9, 1.0,
                                       domain::BRIGHTNESS_THRESHOLD, &large);
  ASSERT_TRUE(c && c->ellipse_center);
  // The refined centre is reported before the correction is applied, so it equals ellipse_center
  // and not position.
  EXPECT_EQ(large.events[0], "centre ellipse " + format_coord(*c->ellipse_center));
  EXPECT_EQ(large.events[1], fmt::format("bias +{}", compute_weighted_y_correction(c->area)));

  RecordingObserver streak;
  detect_shot_candidate(FrameBuilder().streak({200, 150}, {420, 200}, 2).build(), 9, 1.0,
                        domain::BRIGHTNESS_THRESHOLD, &streak);
  // A thin streak is too small in area to be refined, so the invalid mark comes first with no
  // centre or bias event before it.
  EXPECT_EQ(streak.events[0], "invalid: line");
  RecordingObserver edge;
  detect_shot_candidate(FrameBuilder().saturated_spot({320, 330}, 2500).build(), 9, 1.0,
                        domain::BRIGHTNESS_THRESHOLD, &edge);
  // Index 2 follows the centre and bias events: the edge can only be judged once the correction
  // has been applied.
  EXPECT_EQ(edge.events[2], "invalid: edge");
}

TEST(DetectionObserver, LoggingObserverWritesTheDebugLines) {
  const cv::Mat large_spot = FrameBuilder().saturated_spot({300, 200}, 1600).build();
  const cv::Mat flat_spot_on_edge = FrameBuilder().saturated_spot({320, 330}, 2500).build();
  const cv::Mat streak = FrameBuilder().streak({200, 150}, {420, 200}, 2).build();
  {
    LogCapture log("domain.detection.laser_detector");
    // The three frames give 3 + 4 + 2 = 9 lines: centre, correction and summary for the large
    // spot, the same plus an edge mark for the flat one, and a line mark and summary for the
    // streak. The inner block ends this capture before the next one begins.
    for (const cv::Mat& frame : {large_spot, flat_spot_on_edge, streak}) detect_shot_candidate(frame, 12, 0.0);
    // Without an observer the lines come only with detection debugging on.
    EXPECT_EQ(log.count_prefix(spdlog::level::debug, "[DETECTION]"), domain::DEBUG_DETECTION_ENABLED ? 9U : 0U);
  }
  LogCapture log("domain.detection.laser_detector");
  LoggingDetectionObserver logging;
  const auto large = detect_shot_candidate(large_spot, 12, 0.0, domain::BRIGHTNESS_THRESHOLD, &logging);
  const auto flat = detect_shot_candidate(flat_spot_on_edge, 13, 0.0, domain::BRIGHTNESS_THRESHOLD, &logging);
  const auto line = detect_shot_candidate(streak, 14, 0.0, domain::BRIGHTNESS_THRESHOLD, &logging);
  ASSERT_TRUE(large && flat && line);
  const int flat_correction = compute_weighted_y_correction(flat->area);
  // The log names the voted centre before the correction, which the candidate does not keep apart,
  // so it is recovered by taking the correction off y again.
  const ShotCoord voted{flat->position.x, flat->position.y - flat_correction};
  // The texts must stand in the order of the calls and, within a call, of the stages, since the
  // whole list is compared. The summary ends with an ellipse count only for the spot that has
  // ellipses.
  const std::vector<std::string> expected = {
      fmt::format("[DETECTION] Large spot ({}px²), {} ellipses, ellipse center: {}", large->area,
                  large->ellipses->size(), format_coord(*large->ellipse_center)),
      fmt::format("[DETECTION] Applied WEIGHTED Y correction: +{}px (area={}px²)",
                  compute_weighted_y_correction(large->area), large->area),
      fmt::format("[DETECTION] frame=12 type=valid pos={} area={}px² conf={:.2f}, ellipses={}",
                  format_coord(large->position), large->area, large->confidence, large->ellipses->size()),
      fmt::format("[DETECTION] Large spot ({}px²), gradient voting: {} (conf={:.2f})", flat->area,
                  format_coord(voted), flat->gradient_confidence),
      fmt::format("[DETECTION] Applied WEIGHTED Y correction: +{}px (area={}px²)", flat_correction, flat->area),
      fmt::format("[DETECTION] frame=13 marked as INVALID (center near edge: {})", format_coord(flat->position)),
      fmt::format("[DETECTION] frame=13 type=invalid pos={} area={}px² conf={:.2f}", format_coord(flat->position),
                  flat->area, flat->confidence),
      "[DETECTION] frame=14 marked as INVALID (line pattern)",
      fmt::format("[DETECTION] frame=14 type=invalid pos={} area={}px² conf={:.2f}", format_coord(line->position),
                  line->area, line->confidence),
  };
  EXPECT_EQ(log.messages(spdlog::level::debug, "[DETECTION]"), expected);
}

TEST(DetectionObserver, LoggingObserverNamesAWeakVoteAndTheCentroidKept) {
  LogCapture log("domain.detection.laser_detector");
  LoggingDetectionObserver logging;
  // The method is left at its default, which the observer reports as the centroid being kept.
  SpotRefinement kept;
  kept.centre = {100, 120};
  // 0.0625 is exact in binary and not halfway between two printed values, so two decimals give
  // 0.06 without doubt. The observer is called directly, so no frame has to be found that produces
  // so weak a vote.
  kept.gradient_confidence = 0.0625;
  logging.on_centre_refined(640, kept);
  EXPECT_EQ(log.messages(spdlog::level::debug),
            std::vector<std::string>{
                "[DETECTION] Large spot (640px²), keeping centroid: (100, 120) (gradient conf too low: 0.06)"});
}

}  // namespace
}  // namespace quelzo::domain::detection
