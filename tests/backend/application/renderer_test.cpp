/*
 * Draws overlays onto a flat grey 320x180 frame and judges them by single pixels, picked where one
 * shape is expected to show. Text is judged by drawing the same string alone on a fresh background
 * and comparing a rectangle of both images exactly. The overlay tests call draw_overlays, which
 * changes the frame passed in, while the snapshot test goes through render_display_frame and
 * compares its result with a direct draw. The shared target puts its circle through (220, 90) and
 * (160, 30), the points used to tell whether it was drawn.
 */
#include "quelzo/application/video/renderer.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "quelzo/application/drawing_style.hpp"

namespace quelzo::application::video {
namespace {
using domain::detection::Shot;
using domain::detection::ShotCoord;

// Channels follow OpenCV's blue, green, red order, so RED has its 255 last.
const cv::Vec3b BACKGROUND(128, 128, 128);
const cv::Vec3b BLACK(0, 0, 0);
const cv::Vec3b WHITE(255, 255, 255);
const cv::Vec3b GREEN(0, 255, 0);
const cv::Vec3b RED(0, 0, 255);
const cv::Vec3b MAGENTA(255, 0, 255);

// Scalar holds doubles and the frame holds bytes, so a style colour is converted before it is
// compared with a pixel.
cv::Vec3b vec(const cv::Scalar& s) { return cv::Vec3b(s[0], s[1], s[2]); }

cv::Mat background() { return cv::Mat(180, 320, CV_8UC3, cv::Scalar(128, 128, 128)); }

// Target at (160, 90), radius 60.
const domain::TargetConfig TARGET(160, 90, 60);

// Takes x before y, like the drawing coordinates, whereas Mat::at wants the row first.
cv::Vec3b at(const cv::Mat& frame, int x, int y) { return frame.at<cv::Vec3b>(y, x); }

// Both positions are equal, so the expected pixels do not depend on which of the two is drawn.
Shot shot_at(int x, int y, int score, bool adjusted = false) {
  Shot s;
  s.detected_position = {x, y};
  s.adjusted_position = {x, y};
  s.score = score;
  s.is_adjusted = adjusted;
  return s;
}

// The same text drawn alone on the background, for comparing text areas exactly.
cv::Mat text_reference(const std::string& text, cv::Point origin, double scale, const cv::Scalar& color, int width) {
  // The comparison is exact, so origin, font, scale, colour and thickness must all equal those the
  // renderer uses.
  cv::Mat reference = background();
  cv::putText(reference, text, origin, TEXT_FONT, scale, color, width);
  return reference;
}

// The infinity norm is the largest difference in a single channel, so zero means identical pixels.
bool same_region(const cv::Mat& a, const cv::Mat& b, const cv::Rect& region) {
  return cv::norm(a(region), b(region), cv::NORM_INF) == 0.0;
}

TEST(ShotOverlay, ColourAndShapeFollowScoreAndAdjustment) {
  struct Case {
    int score;
    bool adjusted;
    cv::Scalar color;
  };
  // The scores sit on both sides of each colour limit: 8 is excellent and 7 good, 5 is good and 4
  // poor. The adjusted rows show that an adjustment changes the shape but not the colour.
  const Case cases[] = {
      {10, false, style::SHOT_COLOR_EXCELLENT}, {8, false, style::SHOT_COLOR_EXCELLENT},
      {7, false, style::SHOT_COLOR_GOOD},       {5, false, style::SHOT_COLOR_GOOD},
      {4, false, style::SHOT_COLOR_POOR},       {0, false, style::SHOT_COLOR_POOR},
      {8, true, style::SHOT_COLOR_EXCELLENT},   {4, true, style::SHOT_COLOR_POOR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "score " << c.score << (c.adjusted ? ", adjusted" : ""));
    cv::Mat frame = background();
    draw_overlays(frame, TARGET, {shot_at(100, 100, c.score, c.adjusted)}, {}, false);
    EXPECT_EQ(at(frame, 100, 100), vec(c.color));
    // Four pixels from the centre lies inside both disc sizes, radius 7 and radius 5, so this
    // holds for adjusted shots too.
    EXPECT_EQ(at(frame, 100, 104), vec(c.color));
    if (c.adjusted) {
      EXPECT_EQ(at(frame, 100, 107), BACKGROUND);  // radius 5, no ring
      EXPECT_EQ(at(frame, 90, 100), BACKGROUND);
    } else {
      EXPECT_EQ(at(frame, 100, 106), vec(c.color));  // radius 7
      EXPECT_EQ(at(frame, 90, 100), BLACK);           // ring of radius 10
      EXPECT_EQ(at(frame, 100, 110), BLACK);
    }
    // The score's text origin is expected 10 pixels right of the shot and 10 above it: (100, 100)
    // gives (110, 90).
    const cv::Mat label = text_reference(std::to_string(c.score), {110, 90}, style::SCORE_TEXT_SCALE,
                                         style::SCORE_TEXT_COLOR, style::SCORE_TEXT_THICKNESS);
    // The region covers x 111 to 140 and y 70 to 89, which keeps the disc and ring around (100,
    // 100) out of the comparison.
    EXPECT_TRUE(same_region(frame, label, cv::Rect(111, 70, 30, 20)));
  }
}

TEST(TargetOverlay, TheConfiguredCircleGivesWayToTheMarkerEstimate) {
  domain::ArucoDetectionResult markers;
  markers.markers_detected = 4;
  // The corners form a square from 10 to 30, so the pixel (20, 10) checked below is the middle of
  // its top edge.
  markers.marker_positions[0] = {0, 20, 20, 20.0, {ShotCoord{10, 10}, {30, 10}, {30, 30}, {10, 30}}};
  // The estimate differs from TARGET in centre and radius. Its rightmost point (230, 100) is about
  // 71 pixels from the configured centre, clear of that circle's radius of 60, so the two circles
  // can be told apart.
  markers.estimated_center = ShotCoord{200, 100};
  markers.estimated_radius = 30;
  const cv::Vec3b zone = vec(style::ZONE_COLOR_EVEN);

  struct Case {
    const char* name;
    bool calibration_mode;
    bool rifle_calibration;
    bool auto_detect;
    bool configured_circle;
    bool estimated_circle;
    bool marker_outline;
  };
  // The estimate replaces the configured circle only in set-up with auto-detect on. In manual
  // set-up the markers are still outlined but the configured circle stays, while shooting ignores
  // the marker result and rifle calibration shows neither circle.
  const Case cases[] = {
      {"set-up, auto-detect", true, false, true, false, true, true},
      {"set-up, manual", true, false, false, true, false, true},
      {"shooting", false, false, true, true, false, false},
      {"rifle calibration", false, true, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat frame = background();
    draw_overlays(frame, TARGET, {}, {}, c.calibration_mode, c.rifle_calibration, {}, std::nullopt, markers,
                  c.auto_detect);
    // Comparing the match with the table's flag lets one line check that a shape is present in
    // some cases and absent in others.
    EXPECT_EQ(at(frame, 160 + 60, 90) == zone, c.configured_circle);
    EXPECT_EQ(at(frame, 160, 90 - 60) == zone, c.configured_circle);
    EXPECT_EQ(at(frame, 200 + 30, 100) == zone, c.estimated_circle);
    EXPECT_EQ(at(frame, 20, 10) == GREEN, c.marker_outline);
  }
}

TEST(TargetOverlay, AMarkerResultWithoutMarkersDrawsNoMarkerOverlay) {
  // The optional passed below holds a value, but one without markers, so the configured circle
  // must still appear.
  domain::ArucoDetectionResult nothing;
  cv::Mat frame = background();
  draw_overlays(frame, TARGET, {}, {}, true, false, {}, std::nullopt, nothing);
  EXPECT_EQ(at(frame, 220, 90), vec(style::ZONE_COLOR_EVEN));
}

TEST(RifleCalibrationOverlay, CrossAtTheTargetCentreAndTheCalibrationShots) {
  const std::vector<ShotCoord> shots = {{40, 110}, {80, 110}, {120, 110}, {160, 140}};  // clear of the text
  const domain::RifleSettings offset{20.0, 10.0, std::nullopt};
  struct Case {
    const char* name;
    std::vector<int> selected;
    std::optional<domain::RifleSettings> settings;
    int dx, dy;
    std::vector<cv::Vec3b> colors;
  };
  // With 0 and 2 selected, those shots are green, the others red, and the offset is not applied.
  // With no selection they are all green and move by the offset if there is one, so (40, 110) is
  // looked for at (60, 120).
  const std::vector<Case> cases = {
      {"selection 0 and 2", {0, 2}, offset, 0, 0, {GREEN, RED, GREEN, RED}},
      {"no selection, offset", {}, offset, 20, 10, {GREEN, GREEN, GREEN, GREEN}},
      {"no selection, no settings", {}, std::nullopt, 0, 0, {GREEN, GREEN, GREEN, GREEN}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat frame = background();
    draw_overlays(frame, TARGET, {}, {}, false, true, shots, c.settings, std::nullopt, true, true, c.selected);
    for (std::size_t i = 0; i < shots.size(); ++i) {
      const int x = shots[i].x + c.dx, y = shots[i].y + c.dy;
      EXPECT_EQ(at(frame, x, y), c.colors[i]) << i;
      // Six pixels from the centre still shows the shot's colour, and eight pixels out is its
      // white surround.
      EXPECT_EQ(at(frame, x + 6, y), c.colors[i]) << i;
      EXPECT_EQ(at(frame, x, y + 8), WHITE) << i;
    }
    EXPECT_EQ(at(frame, 160, 90), GREEN);  // the cross; no target circle in rifle calibration
    EXPECT_EQ(at(frame, 170, 90), GREEN);
    EXPECT_EQ(at(frame, 160, 100), GREEN);
    // The arms of the cross reach at least 10 pixels from the centre but end before 13.
    EXPECT_EQ(at(frame, 173, 90), BACKGROUND);
    EXPECT_NE(at(frame, 220, 90), vec(style::ZONE_COLOR_EVEN));
  }

  cv::Mat hidden = background();
  draw_overlays(hidden, TARGET, {}, {}, false, true, shots, offset, std::nullopt, true, false);
  EXPECT_EQ(at(hidden, 40, 110), BACKGROUND);
}

TEST(ShootingBoxOverlay, DashesOfTenWithTenPixelGaps) {
  cv::Mat frame = background();
  // The box is 25 wide and 45 high, so its far edges lie at x 45 and y 145. Neither length is a
  // multiple of the 20-pixel dash and gap period, so the last dash of each side is cut short at
  // the corner.
  draw_overlays(frame, TARGET, {}, {}, true, false, {}, std::nullopt, std::nullopt, true, false, {},
                domain::ShootingBox{20, 100, 25, 45});
  // Top and bottom: dashes 0-10 and 20-25.
  for (int y : {100, 145}) {
    // Along the edge from x 20, the pixels 25 and 42 are at 5 and 22, inside dashes, and 35 is at
    // 15, inside the gap.
    EXPECT_EQ(at(frame, 25, y), MAGENTA);
    EXPECT_EQ(at(frame, 35, y), BACKGROUND);
    EXPECT_EQ(at(frame, 42, y), MAGENTA);
  }
  // Sides: dashes 0-10, 20-30, 40-45.
  for (int x : {20, 45}) {
    EXPECT_EQ(at(frame, x, 105), MAGENTA);
    EXPECT_EQ(at(frame, x, 115), BACKGROUND);
    EXPECT_EQ(at(frame, x, 125), MAGENTA);
    EXPECT_EQ(at(frame, x, 135), BACKGROUND);
    EXPECT_EQ(at(frame, x, 143), MAGENTA);
  }
}

TEST(StatisticsOverlay, ShownOutsideTheTargetSetUpOnly) {
  domain::ProcessingStats stats;
  // Must be shown rounded to one decimal, as 208.5.
  stats.fps = 208.46;
  stats.shot_count = 3;
  // Two calibration shots against a shot_count of 3, so the number shown tells which of the two
  // was counted. They lie at the lower right, away from the text.
  const std::vector<ShotCoord> calibration = {{300, 170}, {301, 170}};
  const cv::Rect fps_area(0, 5, 200, 32);
  const cv::Rect count_area(0, 38, 200, 30);
  const auto fps_text = text_reference("FPS: 208.5", style::STATS_FPS_POSITION, style::STATS_TEXT_SCALE,
                                       style::STATS_TEXT_COLOR, style::STATS_TEXT_THICKNESS);
  const auto text_of = [](const std::string& s) {
    return text_reference(s, style::STATS_SHOTS_POSITION, style::STATS_TEXT_SCALE, style::STATS_TEXT_COLOR,
                          style::STATS_TEXT_THICKNESS);
  };
  // With centre (250, 120) and radius 20 the circle stays clear of the compared text areas at the
  // upper left.
  const domain::TargetConfig far_target(250, 120, 20);

  cv::Mat setup = background();
  draw_overlays(setup, far_target, {}, stats, true);
  EXPECT_TRUE(same_region(setup, background(), cv::Rect(0, 0, 200, 70)));

  cv::Mat shooting = background();
  draw_overlays(shooting, far_target, {}, stats, false);
  EXPECT_TRUE(same_region(shooting, fps_text, fps_area));
  EXPECT_TRUE(same_region(shooting, text_of("Tirs: 3"), count_area));

  cv::Mat rifle = background();
  draw_overlays(rifle, far_target, {}, stats, false, true, calibration);
  EXPECT_TRUE(same_region(rifle, text_of("Calibrage: 2"), count_area));
}

TEST(RenderDisplayFrame, DrawsTheSnapshotOnACopy) {
  const auto state = domain::AppState::create_initial(TARGET)
                         .with(&domain::AppState::calibration_mode, false)
                         .with_shot(shot_at(100, 100, 9));
  const cv::Mat camera = background();
  const cv::Mat before = camera.clone();
  const cv::Mat display = render_display_frame(camera, state);
  // Copying a Mat object shares its pixels, so a different data pointer is what shows that the
  // display frame has its own.
  EXPECT_NE(display.data, camera.data);
  EXPECT_EQ(cv::norm(camera, before, cv::NORM_INF), 0.0);
  EXPECT_EQ(at(display, 100, 100), vec(style::SHOT_COLOR_EXCELLENT));
  EXPECT_EQ(at(display, 220, 90), vec(style::ZONE_COLOR_EVEN));
  // The same content drawn directly must give an identical image, so going through the snapshot
  // neither adds nor loses a layer.
  cv::Mat direct = background();
  draw_overlays(direct, TARGET, {shot_at(100, 100, 9)}, state.stats, false);
  EXPECT_EQ(cv::norm(display, direct, cv::NORM_INF), 0.0);
}

TEST(RenderDisplayFrame, LaterLayersCoverEarlierOnes) {
  // A shot on the target circle and inside the shooting box edge: the shot is drawn last.
  cv::Mat frame = background();
  // The disc of radius 7 around (220, 90) covers both the target circle's rightmost point and the
  // box's left edge at x 215, so both pixels must show the shot's colour.
  draw_overlays(frame, TARGET, {shot_at(220, 90, 2)}, {}, false, false, {}, std::nullopt, std::nullopt, true, false,
                {}, domain::ShootingBox{215, 60, 40, 60});
  EXPECT_EQ(at(frame, 220, 90), vec(style::SHOT_COLOR_POOR));
  EXPECT_EQ(at(frame, 215, 90), vec(style::SHOT_COLOR_POOR));
}

}  // namespace
}  // namespace quelzo::application::video
