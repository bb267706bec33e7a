/*
 * Checks marker detection and the geometry derived from it, mostly on synthetic images whose true
 * positions are known. render_card paints a card that detect_aruco_markers then reads from end to
 * end, while the layout and movement tests feed hand-made marker positions from centres to the
 * single steps. One test takes frames from RangeSimulator and compares the answers with the
 * simulator's own target centre and radius. Positions found in pixels are compared with a
 * tolerance of a few pixels, values computed from given positions exactly.
 */
#include "quelzo/domain/aruco.hpp"

#include <cmath>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/aruco.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "quelzo/domain/range_simulator.hpp"
#include "quelzo/logging/logging.hpp"
#include "support/log_capture.hpp"

namespace quelzo::domain {
namespace {

// Frames are searched on the caller's thread, as the entry points arrange. OpenCV's worker pool hands work over
// inside a library ThreadSanitizer cannot see into, so it would only report races that are not there.
const bool opencv_single_threaded = (cv::setNumThreads(0), true);

// The centre of a marker lies at top_left + size / 2, so (100, 40) with size 40 gives (120, 60). A
// 4x4 marker with its one-module border is 6 modules wide, so even a size of 12 leaves 2 whole
// pixels per module.
struct PlacedMarker {
  int id;
  cv::Point top_left;
  int size = 40;
};

struct Disc {
  cv::Point centre;
  int radius;
};

// A white card with DICT_4X4_50 markers and optionally a black disc, as a colour frame.
cv::Mat render_card(const std::vector<PlacedMarker>& markers, std::optional<Disc> disc = std::nullopt,
                    cv::Size size = {640, 360}) {
  cv::Mat card(size, CV_8UC3, cv::Scalar::all(235));
  // The disc goes down before the markers, so a marker that overlaps it stays complete.
  if (disc) cv::circle(card, disc->centre, disc->radius, cv::Scalar::all(20), cv::FILLED, cv::LINE_AA);
  const auto dictionary = cv::aruco::getPredefinedDictionary(cv::aruco::DICT_4X4_50);
  for (const auto& m : markers) {
    cv::Mat marker;
    cv::aruco::drawMarker(dictionary, m.id, m.size, marker, 1);
    cv::Mat colour;
    cv::cvtColor(marker, colour, cv::COLOR_GRAY2BGR);
    // The region shares its pixels with the card, so the copy lands in the card itself. This needs
    // equal size and type on both sides, which is why the grey marker is first turned into three
    // channels.
    colour.copyTo(card(cv::Rect(m.top_left, cv::Size(m.size, m.size))));
  }
  return card;
}

// Four markers whose centres span 400 x 240 px around (320, 180), and a disc in the middle.
const std::vector<PlacedMarker> FOUR = {{0, {100, 40}}, {1, {500, 40}}, {2, {500, 280}}, {3, {100, 280}}};
const Disc DISC{{320, 180}, 50};

// The place in the list becomes the marker id, so the second pair is marker 1. Corners keep their
// defaults, so these maps serve code that works from the centres. The size of 30 lies inside the
// range that counts as a good zoom.
std::map<int, MarkerPosition> centres(const std::vector<std::pair<int, int>>& xy) {
  std::map<int, MarkerPosition> markers;
  for (std::size_t i = 0; i < xy.size(); ++i) {
    MarkerPosition m;
    m.marker_id = static_cast<int>(i);
    m.center_x = xy[i].first;
    m.center_y = xy[i].second;
    m.size_px = 30;
    markers[m.marker_id] = m;
  }
  return markers;
}

// Every image must end in the default result and not in an exception, be it empty, without
// contrast, too small for a marker or of an unusual depth or channel count. The dump also fixes
// the JSON form: what was not found is written as null, not left out.
TEST(ArucoDetection, NothingUsableGivesTheNoMarkerResult) {
  const std::vector<std::pair<std::string, cv::Mat>> images = {
      {"empty", cv::Mat()},
      {"grey colour image", cv::Mat(360, 640, CV_8UC3, cv::Scalar::all(128))},
      {"grey single channel", cv::Mat(360, 640, CV_8UC1, cv::Scalar::all(128))},
      {"tiny", cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(0))},
      {"small", cv::Mat(5, 7, CV_8UC3, cv::Scalar::all(255))},
      {"one row", cv::Mat(1, 640, CV_8UC3, cv::Scalar::all(0))},
      {"16-bit", cv::Mat(360, 640, CV_16UC3, cv::Scalar::all(1000))},
      {"two channels", cv::Mat(360, 640, CV_8UC2, cv::Scalar::all(10))},
  };
  for (const auto& [name, image] : images) {
    const auto result = detect_aruco_markers(image);
    EXPECT_EQ(result, ArucoDetectionResult{}) << name;
    EXPECT_EQ(result.to_dict().dump(),
              R"({"markers_detected":0,"target_type":null,"zoom_status":"no_markers","estimated_center":null,)"
              R"("estimated_radius":null,"marker_positions":{}})")
        << name;
  }
}

// The mean of the marker centres is (320, 180), the same point as the disc centre, so only the
// radius shows which path gave the answer: 50 from the disc, against 400 x 0.375 = 150 from the
// layout estimate.
TEST(ArucoDetection, FindsFourMarkersAndTheBlackDisc) {
  const auto frame = render_card(FOUR, DISC);
  const auto result = detect_aruco_markers(frame);
  ASSERT_EQ(result.markers_detected, 4);
  EXPECT_EQ(result.zoom_status, ZoomStatus::GOOD);
  EXPECT_EQ(result.target_type, TargetType::LEISURE);  // 240 / 400 = 0.6
  // A fatal assertion is needed here because both optionals are dereferenced below.
  ASSERT_TRUE(result.estimated_center && result.estimated_radius);
  EXPECT_NEAR(result.estimated_center->x, DISC.centre.x, 3);
  EXPECT_NEAR(result.estimated_center->y, DISC.centre.y, 3);
  EXPECT_NEAR(*result.estimated_radius, DISC.radius, 3);

  for (const auto& placed : FOUR) {
    const auto& m = result.marker_positions.at(placed.id);
    EXPECT_EQ(m.marker_id, placed.id);
    EXPECT_NEAR(m.center_x, placed.top_left.x + placed.size / 2, 1);
    EXPECT_NEAR(m.center_y, placed.top_left.y + placed.size / 2, 1);
    EXPECT_NEAR(m.size_px, placed.size, 1.5);
    // The first corner is the marker's own top-left corner.
    EXPECT_NEAR(m.corners[0].x, placed.top_left.x, 1.5);
    EXPECT_NEAR(m.corners[0].y, placed.top_left.y, 1.5);
  }

  const auto dict = result.to_dict();
  std::vector<std::string> keys;
  for (const auto& item : dict.items()) keys.push_back(item.key());
  // Comparing vectors checks the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"markers_detected", "target_type", "zoom_status", "estimated_center",
                                            "estimated_radius", "marker_positions"}));
  EXPECT_EQ(dict["target_type"], "loisir");
  EXPECT_EQ(dict["zoom_status"], "good");
  EXPECT_EQ(dict["estimated_center"]["x"], result.estimated_center->x);
  EXPECT_EQ(dict["marker_positions"].size(), 4u);
  // JSON object keys are strings, so marker 2 is looked up as "2".
  EXPECT_EQ(dict["marker_positions"]["2"]["x"], result.marker_positions.at(2).center_x);
  EXPECT_TRUE(dict["marker_positions"]["2"]["size"].is_number_float());

  // Grey frames are read as they are, and an alpha channel is ignored.
  cv::Mat grey;
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  EXPECT_EQ(detect_aruco_markers(grey), result);
  cv::Mat with_alpha;
  cv::cvtColor(frame, with_alpha, cv::COLOR_BGR2BGRA);
  EXPECT_EQ(detect_aruco_markers(with_alpha), result);
}

// The innermost ring has radius 62 and a 3 px line, which leaves about 10 px of white around the
// disc of radius 50. With a tolerance of 3 on the radius, taking any of the rings for the disc
// fails the test.
TEST(ArucoDetection, FindsTheDiscInsidePrintedScoringRings) {
  // Rings printed around the disc, as on most biathlon cards: the outer one encloses everything, the disc sits
  // inside it.
  const struct {
    const char* card;
    bool rings;
  } cases[] = {{"disc alone", false}, {"disc inside rings", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.card);
    cv::Mat frame = render_card(FOUR, DISC);
    if (c.rings)
      for (const int radius : {62, 74, 86, 98})
        cv::circle(frame, DISC.centre, radius, cv::Scalar::all(20), 3, cv::LINE_AA);
    const auto result = detect_aruco_markers(frame);
    ASSERT_EQ(result.markers_detected, 4);
    ASSERT_TRUE(result.estimated_center && result.estimated_radius);
    EXPECT_NEAR(result.estimated_center->x, DISC.centre.x, 3);
    EXPECT_NEAR(result.estimated_center->y, DISC.centre.y, 3);
    EXPECT_NEAR(*result.estimated_radius, DISC.radius, 3);
    // Without rings the frame equals a freshly rendered card, so a second run must give an
    // identical result, corners included.
    if (!c.rings) { EXPECT_EQ(result, detect_aruco_markers(render_card(FOUR, DISC))); }
  }
}

// With no disc to find, the radius comes from the horizontal range of the centres: 400 x 0.375 =
// 150 for this target type.
TEST(ArucoDetection, WithoutADiscTheLayoutGivesTheEstimate) {
  const auto result = detect_aruco_markers(render_card(FOUR));
  ASSERT_EQ(result.markers_detected, 4);
  // Marker centres about (120, 60) .. (520, 300): x range 400, loisir; not a marker's own outline.
  EXPECT_EQ(result.target_type, TargetType::LEISURE);
  int sum_x = 0, sum_y = 0;
  for (const auto& [id, m] : result.marker_positions) {
    sum_x += m.center_x;
    sum_y += m.center_y;
  }
  // The expected centre is built from the detected positions, not from the drawn ones, since
  // detection may be a pixel off. The integer division truncates, and the estimate has to match
  // that exactly.
  EXPECT_EQ(result.estimated_center, (ShotCoord{sum_x / 4, sum_y / 4}));
  EXPECT_EQ(result.estimated_radius, 150);
}

// Only ids 0 to 3 count, so 7, 12 and 4 are dropped although they belong to the same dictionary.
TEST(ArucoDetection, ForeignAndTooFewMarkers) {
  const auto foreign = detect_aruco_markers(render_card({{7, {100, 40}}, {12, {500, 40}}, {4, {300, 200}}}));
  EXPECT_EQ(foreign.markers_detected, 0);
  EXPECT_EQ(foreign.zoom_status, ZoomStatus::NO_MARKERS);
  EXPECT_TRUE(foreign.marker_positions.empty());

  // Marker 7 is dropped and two remain. That is enough to judge the zoom, but type, centre and
  // radius stay unset even though a disc is in the picture.
  const auto two = detect_aruco_markers(render_card({{0, {100, 40}}, {7, {300, 40}}, {3, {100, 280}}}, DISC));
  EXPECT_EQ(two.markers_detected, 2);
  EXPECT_EQ(two.zoom_status, ZoomStatus::GOOD);
  EXPECT_EQ(two.marker_positions.size(), 2u);
  EXPECT_EQ(two.target_type, std::nullopt);
  EXPECT_EQ(two.estimated_center, std::nullopt);
  EXPECT_EQ(two.estimated_radius, std::nullopt);

  // Zoom follows the marker size in pixels: 12 is below the lower limit of 15, and 100 is above
  // the upper limit of 60.
  const auto small = detect_aruco_markers(render_card({{0, {100, 40}, 12}, {1, {300, 40}, 12}}));
  EXPECT_EQ(small.markers_detected, 2);
  EXPECT_EQ(small.zoom_status, ZoomStatus::TOO_FAR);
  const auto large = detect_aruco_markers(render_card({{0, {20, 20}, 100}, {1, {400, 20}, 100}}));
  EXPECT_EQ(large.markers_detected, 2);
  EXPECT_EQ(large.zoom_status, ZoomStatus::TOO_CLOSE);
}

TEST(ArucoDetection, ConcurrentCallersGetTheSameAnswer) {
  const auto frame = render_card(FOUR, DISC);
  const auto expected = detect_aruco_markers(frame);
  std::vector<std::future<bool>> runs;
  for (int t = 0; t < 6; ++t) {
    // std::launch::async gives each run its own thread. The lambdas hold references to frame and
    // expected, which outlive them because every future is waited for before the test ends. The
    // threads only return a flag, and the checks are made on the test's own thread.
    runs.push_back(std::async(std::launch::async, [&] {
      bool same = true;
      for (int i = 0; i < 20; ++i) same = same && detect_aruco_markers(frame) == expected;
      return same;
    }));
  }
  for (auto& run : runs) EXPECT_TRUE(run.get());
}

// The simulator supplies the truth for each frame, so centre and radius are compared with what it
// reports right after next_frame, within 3 px.
TEST(ArucoDetection, FindsTheDiscOnSimulatedCameraFrames) {
  SimulatorScript script;
  script.pulses = std::vector<SimulatedPulse>{{3, 4, 330.0, 140.0, 6.0}};
  RangeSimulator camera(script);
  for (int i = 0; i < 8; ++i) {
    const cv::Mat frame = camera.next_frame();
    const auto result = detect_aruco_markers(frame);
    ASSERT_EQ(result.markers_detected, 4) << "frame " << camera.frame_number();
    EXPECT_EQ(result.zoom_status, ZoomStatus::GOOD);
    EXPECT_EQ(result.target_type, TargetType::BIATHLON);
    ASSERT_TRUE(result.estimated_center && result.estimated_radius);
    EXPECT_NEAR(result.estimated_center->x, camera.target_center().x, 3) << "frame " << camera.frame_number();
    EXPECT_NEAR(result.estimated_center->y, camera.target_center().y, 3) << "frame " << camera.frame_number();
    EXPECT_NEAR(*result.estimated_radius, camera.target_radius(), 3) << "frame " << camera.frame_number();
  }
  // The disc search finds the disc by itself, not through the layout estimate.
  const auto markers = detect_aruco_markers(camera.card()).marker_positions;
  const auto disc = find_black_disc(camera.card(), markers);
  ASSERT_TRUE(disc);
  EXPECT_NEAR(disc->first.x, camera.target_center().x, 3);
  EXPECT_NEAR(disc->first.y, camera.target_center().y, 3);
  EXPECT_NEAR(disc->second, camera.target_radius(), 3);
}

// The mean decides, not the single sizes: 10 and 30 average 20 and are good, although 10 alone
// would be too far. Both limits, 15 and 60, still count as good.
TEST(ArucoZoom, FromTheMeanMarkerSize) {
  const std::vector<std::pair<std::vector<double>, std::string>> cases = {
      {{}, "no_markers"},        {{15.0}, "good"},          {{60.0}, "good"},
      {{14.9}, "too_far"},       {{60.1}, "too_close"},     {{10.0, 30.0}, "good"},
      {{10.0, 12.0}, "too_far"}, {{50.0, 80.0}, "too_close"},
  };
  for (const auto& [sizes, status] : cases) EXPECT_EQ(to_string(zoom_status_from_sizes(sizes)), status);
}

// The type depends on the vertical range divided by the horizontal one: 100 / 200 = 0.5 is
// leisure, 140 / 200 = 0.7 is biathlon. Centres in one column have a horizontal range of 0, so
// there is no ratio and no type.
TEST(ArucoLayout, TargetTypeFromTheRatioOfTheCentreRanges) {
  EXPECT_EQ(determine_target_type(centres({{0, 0}, {200, 0}, {200, 100}, {0, 100}})), TargetType::LEISURE);
  EXPECT_EQ(determine_target_type(centres({{0, 0}, {200, 0}, {200, 140}, {0, 140}})), TargetType::BIATHLON);
  EXPECT_EQ(determine_target_type(centres({{50, 0}, {50, 100}, {50, 300}})), std::nullopt);
}

TEST(ArucoLayout, EstimateFromTheMarkersWhenNoDiscIsVisible) {
  // A uniform image holds no disc, which forces the estimate onto the marker layout.
  const cv::Mat blank(400, 640, CV_8UC3, cv::Scalar::all(230));
  struct Case {
    std::map<int, MarkerPosition> markers;
    std::optional<TargetType> type;
    ShotCoord centre;
    int radius;
  };
  // Leisure takes the mean centre and 0.375 of the horizontal range, 200 x 0.375 = 75. Biathlon
  // takes 0.07 of it, at least 15, and moves the centre up by a sixth of the vertical range: in
  // the third case 400 - 600 / 6 = 300, with radius 70. Without a type the centre is the plain
  // mean and the radius is 20. The type is passed in, so it need not agree with the ratio of the
  // markers.
  const std::vector<Case> cases = {
      {centres({{100, 100}, {300, 100}, {300, 200}, {100, 200}}), TargetType::LEISURE, {200, 150}, 75},
      // 200 x 0.07 = 14 is raised to 15; the centre is 120 / 6 = 20 above the mean.
      {centres({{100, 100}, {300, 100}, {300, 220}, {100, 220}}), TargetType::BIATHLON, {200, 140}, 15},
      {centres({{100, 100}, {1100, 100}, {1100, 700}, {100, 700}}), TargetType::BIATHLON, {600, 300}, 70},
      {centres({{50, 10}, {50, 100}, {50, 301}}), std::nullopt, {50, 137}, 20},
      // Means truncate toward zero.
      {centres({{-3, -3}, {-3, 0}, {-3, 1}}), std::nullopt, {-3, 0}, 20},
  };
  for (const auto& c : cases) {
    const auto [centre, radius] = estimate_target_geometry(blank, c.markers, c.type);
    EXPECT_EQ(centre, c.centre);
    EXPECT_EQ(radius, c.radius);
  }
}

// The frame holds a disc but no drawn markers, as the search relies on the positions it is given.
// In the last case the centres span 140 x 140 px, and 0.4 x 140 = 56 is less than the radius of
// 80.
TEST(ArucoLayout, DiscSearchNeedsThreeMarkersAndARegion) {
  const auto frame = render_card({}, DISC);
  EXPECT_FALSE(find_black_disc(frame, centres({{200, 80}, {440, 80}})));
  EXPECT_TRUE(find_black_disc(frame, centres({{200, 80}, {440, 80}, {440, 280}})));
  // Markers entirely outside the image leave an empty region.
  EXPECT_FALSE(find_black_disc(frame, centres({{-100, -100}, {-50, -100}, {-50, -50}})));
  // A disc larger than 0.4 of the region's smaller side is not taken.
  EXPECT_FALSE(find_black_disc(render_card({}, Disc{{320, 180}, 80}), centres({{250, 110}, {390, 110}, {390, 250}})));
}

// The shift is the straight distance between old and new centre. (6, 8) gives exactly 10 and does
// not count, while (7, 8) gives the square root of 113, about 10.63, which the log shows as 10.6.
TEST(ArucoMovement, OnlyAShiftBeyondTenPixelsCounts) {
  ArucoDetectionResult result;
  result.marker_positions = centres({{100, 100}, {300, 100}});
  const auto reference = ArucoReferenceState::from_detection(result, 12.5);
  EXPECT_EQ(reference.timestamp, 12.5);
  EXPECT_EQ(reference.marker_positions.at(1), (ShotCoord{300, 100}));

  // Works on a copy, so each call starts again from the unmoved positions.
  auto moved = [&](int id, int dx, int dy) {
    ArucoDetectionResult now = result;
    now.marker_positions[id].center_x += dx;
    now.marker_positions[id].center_y += dy;
    return now;
  };
  EXPECT_FALSE(check_movement(moved(0, 6, 8), reference));
  // An empty detection means that no marker can be compared, which is not movement.
  EXPECT_FALSE(check_movement(ArucoDetectionResult{}, reference));
  {
    support::LogCapture log("domain.aruco");
    EXPECT_TRUE(check_movement(moved(1, 7, 8), reference));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Movement detected: marker 1 moved 10.6px"));
  }
  // Markers gone from view are ignored.
  ArucoDetectionResult partial;
  partial.marker_positions = centres({{100, 100}});
  EXPECT_FALSE(check_movement(partial, reference));
}

TEST(ArucoOverlay, DrawsOutlinesAndTheEstimateOnlyWhenAsked) {
  ArucoDetectionResult result;
  MarkerPosition m;
  m.marker_id = 0;
  m.corners = {ShotCoord{10, 10}, ShotCoord{50, 10}, ShotCoord{50, 50}, ShotCoord{10, 50}};
  result.marker_positions[0] = m;
  result.estimated_center = ShotCoord{200, 100};
  result.estimated_radius = 30;

  const cv::Vec3b green(0, 255, 0);
  const cv::Vec3b estimate(100, 100, 255);
  cv::Mat frame(200, 300, CV_8UC3, cv::Scalar::all(0));
  // The overlay is painted into the caller's image, and the returned reference shows the same
  // pixel buffer.
  cv::Mat& same = draw_aruco_overlay(frame, result);
  EXPECT_EQ(same.data, frame.data);
  // at takes the row first, so (10, 30) is the point x = 30, y = 10. Colours are in blue, green,
  // red order.
  EXPECT_EQ(frame.at<cv::Vec3b>(10, 30), green);   // top edge
  EXPECT_EQ(frame.at<cv::Vec3b>(30, 50), green);   // right edge
  EXPECT_EQ(frame.at<cv::Vec3b>(30, 30), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(frame.at<cv::Vec3b>(100, 230), estimate);  // circle
  EXPECT_EQ(frame.at<cv::Vec3b>(100, 193), estimate);  // cross, 7 px left
  EXPECT_EQ(frame.at<cv::Vec3b>(108, 200), estimate);  // cross, 8 px down
  // This point lies between the cross and the circle, 15 px from the centre. It stays black only
  // if the circle is not filled and the arms of the cross are shorter than that.
  EXPECT_EQ(frame.at<cv::Vec3b>(100, 215), cv::Vec3b(0, 0, 0));

  cv::Mat plain(200, 300, CV_8UC3, cv::Scalar::all(0));
  draw_aruco_overlay(plain, result, false);
  EXPECT_EQ(plain.at<cv::Vec3b>(10, 30), green);
  cv::Mat mask;
  // Equal lower and upper bounds select exactly the estimate colour, so a count of zero proves
  // that neither circle nor cross was drawn anywhere.
  cv::inRange(plain, estimate, estimate, mask);
  EXPECT_EQ(cv::countNonZero(mask), 0);

  cv::Mat empty;
  EXPECT_NO_THROW(draw_aruco_overlay(empty, result));
}

}  // namespace
}  // namespace quelzo::domain
