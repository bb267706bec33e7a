/*
 * Finds printed ArUco markers in a camera frame and derives from them the zoom status, the kind of
 * target, and the centre and radius of its black disc. detect_aruco_markers drives the chain: it
 * collects marker centres and sizes, classifies the layout from the spread of the centres, then
 * looks for the disc between the markers and falls back to proportions of that spread. Marker ids
 * are the keys throughout, which lets check_movement compare a later detection with a stored
 * ArucoReferenceState. Coordinates are whole pixels of the full frame, even where the work is done
 * on a cropped region.
 */
#include "quelzo/domain/aruco.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>

#include <opencv2/aruco.hpp>
#include <opencv2/imgproc.hpp>

#include "quelzo/domain/detector_settings.hpp"
#include "quelzo/domain/detection/filters.hpp"
#include "quelzo/domain_kernel/enum_names.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::domain {
namespace {

// Marker centres bound the search region, so this margin widens it a little beyond them on each
// side.
constexpr int SEARCH_MARGIN_PX = 20;
// In square pixels. A circle of radius 10 already covers about 314, so this mainly drops specks
// before the costlier enclosing-circle step.
constexpr double MIN_DISC_AREA = 100.0;
constexpr double MIN_DISC_CIRCULARITY = 0.6;
constexpr double MIN_DISC_RADIUS = 10.0;
constexpr double MAX_DISC_RADIUS_SHARE = 0.4;  // of the search region's smaller side
constexpr double MAX_DISC_BRIGHTNESS_SHARE = 0.5;  // mean grey inside its outline, of the search region's mean
constexpr double LEISURE_MAX_RATIO = 0.7;      // y range / x range of the marker centres
const cv::Scalar MARKER_OUTLINE_COLOR{0, 255, 0};
const cv::Scalar ESTIMATE_COLOR{100, 100, 255};
constexpr int ESTIMATE_CROSS_HALF = 8;

constexpr domain_kernel::EnumNames<ZoomStatus, 4> ZOOM_STATUS_NAMES{{
    {ZoomStatus::NO_MARKERS, "no_markers"},
    {ZoomStatus::TOO_FAR, "too_far"},
    {ZoomStatus::TOO_CLOSE, "too_close"},
    {ZoomStatus::GOOD, "good"},
}};

logging::Logger log() {
  static const logging::Logger logger = logging::get_logger("domain.aruco");
  return logger;
}

// The dictionary is only read during detection, so one instance serves every thread.
const cv::Ptr<cv::aruco::Dictionary>& shared_dictionary() {
  static const cv::Ptr<cv::aruco::Dictionary> dictionary =
      cv::aruco::getPredefinedDictionary(static_cast<cv::aruco::PREDEFINED_DICTIONARY_NAME>(domain::ARUCO_DICT_TYPE));
  return dictionary;
}

bool is_wanted_id(int id) {
  return std::find(std::begin(domain::ARUCO_MARKER_IDS), std::end(domain::ARUCO_MARKER_IDS), id) !=
         std::end(domain::ARUCO_MARKER_IDS);
}

// A grey view of the image: shared when already grey, converted otherwise; empty when unusable.
cv::Mat to_grey(const cv::Mat& image) { return detection::to_grey(image).value_or(cv::Mat()); }

// Extremes and mean of the marker centres, not of their outer corners, so the markers themselves
// reach beyond this span.
struct CentreSpan {
  int min_x, max_x, min_y, max_y;
  double mean_x, mean_y;
};

// For an empty map the means stay 0 and the extremes keep their starting values, whose difference
// does not fit in an int. Callers must therefore have at least one marker before they subtract
// them.
CentreSpan span_of(const std::map<int, MarkerPosition>& markers) {
  CentreSpan s{std::numeric_limits<int>::max(), std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
               std::numeric_limits<int>::min(), 0.0, 0.0};
  for (const auto& [id, m] : markers) {
    s.min_x = std::min(s.min_x, m.center_x);
    s.max_x = std::max(s.max_x, m.center_x);
    s.min_y = std::min(s.min_y, m.center_y);
    s.max_y = std::max(s.max_y, m.center_y);
    s.mean_x += m.center_x;
    s.mean_y += m.center_y;
  }
  if (!markers.empty()) {
    s.mean_x /= static_cast<double>(markers.size());
    s.mean_y /= static_cast<double>(markers.size());
  }
  return s;
}

// The markers' own black borders are square outlines round enough to pass for a disc; without this check a card
// whose disc is not visible would get its target placed on a marker.
bool lies_on_a_marker(cv::Point2f point, const std::map<int, MarkerPosition>& markers) {
  for (const auto& [id, m] : markers) {
    std::vector<cv::Point2f> outline;
    for (const auto& c : m.corners) outline.emplace_back(static_cast<float>(c.x), static_cast<float>(c.y));
    if (cv::contourArea(outline) <= 0.0) continue;  // outline unknown
    // Zero means the point is exactly on the outline, which counts as lying on the marker.
    if (cv::pointPolygonTest(outline, point, false) >= 0) return true;
  }
  return false;
}

}  // namespace

std::string_view to_string(ZoomStatus status) { return domain_kernel::name_of(ZOOM_STATUS_NAMES, status); }

// Absent optionals are written as null, so the keys are the same for each result. Marker ids
// become strings because JSON object keys must be strings.
nlohmann::ordered_json ArucoDetectionResult::to_dict() const {
  nlohmann::ordered_json j;
  j["markers_detected"] = markers_detected;
  j["target_type"] = target_type ? nlohmann::ordered_json(std::string(to_string(*target_type))) : nullptr;
  j["zoom_status"] = std::string(to_string(zoom_status));
  j["estimated_center"] = estimated_center ? estimated_center->to_dict() : nlohmann::ordered_json(nullptr);
  j["estimated_radius"] = estimated_radius ? nlohmann::ordered_json(*estimated_radius) : nullptr;
  auto positions = nlohmann::ordered_json::object();
  for (const auto& [id, m] : marker_positions) {
    nlohmann::ordered_json p;
    p["x"] = m.center_x;
    p["y"] = m.center_y;
    p["size"] = m.size_px;
    positions[std::to_string(id)] = std::move(p);
  }
  j["marker_positions"] = std::move(positions);
  return j;
}

// Keeps just the centres, since check_movement needs nothing else to measure a shift.
ArucoReferenceState ArucoReferenceState::from_detection(const ArucoDetectionResult& result, double timestamp) {
  ArucoReferenceState state;
  for (const auto& [id, marker] : result.marker_positions) state.marker_positions[id] = {marker.center_x, marker.center_y};
  state.timestamp = timestamp;
  return state;
}

// Judges the mean size, so one small marker can be balanced by a larger one. A mean exactly on
// either limit counts as GOOD.
ZoomStatus zoom_status_from_sizes(const std::vector<double>& sizes) {
  if (sizes.empty()) return ZoomStatus::NO_MARKERS;
  const double mean = std::accumulate(sizes.begin(), sizes.end(), 0.0) / static_cast<double>(sizes.size());
  if (mean < domain::ARUCO_MIN_MARKER_SIZE_PX) return ZoomStatus::TOO_FAR;
  if (mean > domain::ARUCO_MAX_MARKER_SIZE_PX) return ZoomStatus::TOO_CLOSE;
  return ZoomStatus::GOOD;
}

// Classifies by the shape of the marker frame: centres spanning 200 px across and 120 px down give
// 0.6, below 0.7, hence LEISURE; 150 px down gives 0.75, hence BIATHLON.
std::optional<TargetType> determine_target_type(const std::map<int, MarkerPosition>& markers) {
  if (markers.empty()) return std::nullopt;
  const auto s = span_of(markers);
  const int x_range = s.max_x - s.min_x;
  const int y_range = s.max_y - s.min_y;
  // Avoids a division by zero, and also covers a single marker, which has no spread to judge.
  if (x_range == 0) return std::nullopt;
  return static_cast<double>(y_range) / x_range < LEISURE_MAX_RATIO ? TargetType::LEISURE : TargetType::BIATHLON;
}

// Picks the roundest dark outline between the markers, or nothing when no outline passes the
// tests. The returned centre is in full-frame coordinates; centre and radius are truncated to
// whole pixels.
std::optional<std::pair<ShotCoord, int>> find_black_disc(const cv::Mat& frame,
                                                         const std::map<int, MarkerPosition>& markers) {
  if (markers.size() < 3 || frame.empty()) return std::nullopt;
  const auto s = span_of(markers);
  const int x0 = std::max(0, s.min_x - SEARCH_MARGIN_PX);
  const int x1 = std::min(frame.cols, s.max_x + SEARCH_MARGIN_PX);
  const int y0 = std::max(0, s.min_y - SEARCH_MARGIN_PX);
  const int y1 = std::min(frame.rows, s.max_y + SEARCH_MARGIN_PX);
  // Centres outside the frame can leave no region after clamping, and cropping with such a
  // rectangle would throw.
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  const cv::Mat grey = to_grey(frame(cv::Rect(x0, y0, x1 - x0, y1 - y0)));
  if (grey.empty()) return std::nullopt;

  cv::Mat dark;
  // Marks pixels more than about 10 grey levels darker than their 21x21 neighbourhood, which
  // tolerates uneven light. The middle of a large, evenly dark disc is not darker than its
  // surroundings, so it may show up as a ring; darkness is therefore measured later on the grey
  // image, not on this mask.
  cv::adaptiveThreshold(grey, dark, 255, cv::ADAPTIVE_THRESH_GAUSSIAN_C, cv::THRESH_BINARY_INV, 21, 10);
  std::vector<std::vector<cv::Point>> contours;
  std::vector<cv::Vec4i> hierarchy;
  // The full tree is needed because the two searches below select outlines by their parent and
  // nesting depth.
  cv::findContours(dark, contours, hierarchy, cv::RETR_TREE, cv::CHAIN_APPROX_SIMPLE);

  const double max_radius = MAX_DISC_RADIUS_SHARE * std::min(grey.cols, grey.rows);
  const auto best_of = [&](const std::function<bool(int)>& considered) {
    std::optional<std::pair<ShotCoord, int>> best;
    double best_circularity = 0.0;
    for (int i = 0; i < static_cast<int>(contours.size()); ++i) {
      if (!considered(i)) continue;
      const auto& contour = contours[i];
      const double area = cv::contourArea(contour);
      const double perimeter = cv::arcLength(contour, true);
      if (area < MIN_DISC_AREA || perimeter == 0.0) continue;
      // This is 1 for a perfect circle and about 0.785 for a square, so squares pass the 0.6 limit
      // and markers have to be excluded by position.
      const double circularity = 4.0 * CV_PI * area / (perimeter * perimeter);
      if (circularity <= MIN_DISC_CIRCULARITY || circularity <= best_circularity) continue;
      cv::Point2f centre;
      float radius = 0.0f;
      cv::minEnclosingCircle(contour, centre, radius);
      // Contour points are relative to the cropped region, while marker corners are in frame
      // coordinates, hence the added x0 and y0.
      if (radius > MIN_DISC_RADIUS && radius < max_radius &&
          !lies_on_a_marker({centre.x + x0, centre.y + y0}, markers)) {
        best = std::make_pair(ShotCoord{static_cast<int>(centre.x + x0), static_cast<int>(centre.y + y0)},
                              static_cast<int>(radius));
        // Raised only once a candidate has passed the radius and marker tests; otherwise a
        // rejected outline that is rounder would block a valid one.
        best_circularity = circularity;
      }
    }
    return best;
  };
  // A disc is dark inside; a scoring ring printed around it is mostly paper inside and encloses the disc, which is
  // then an outer border further down the tree (outer borders and holes alternate).
  const double paper = cv::mean(grey)[0];
  cv::Mat inside;
  const auto dark_inside = [&](int i) {
    // Cleared on each call so that an earlier outline does not add to the mean. The outline is
    // then filled without regard to holes, so a ring is measured together with the paper it
    // encloses: with a region mean of 180, the inside must average below 90.
    inside = cv::Mat::zeros(grey.size(), CV_8U);
    cv::drawContours(inside, contours, i, cv::Scalar(255), cv::FILLED);
    return cv::mean(grey, inside)[0] < MAX_DISC_BRIGHTNESS_SHARE * paper;
  };
  // Counts the ancestors of an outline. A ring's outer border has depth 0, its inner edge 1 and a
  // disc within it 2, so even depths are outer borders.
  const auto depth = [&](int i) {
    int d = 0;
    for (int parent = hierarchy[i][3]; parent >= 0; parent = hierarchy[parent][3]) ++d;
    return d;
  };
  // The outermost outlines first: a disc on plain paper is one of them.
  if (auto disc = best_of([&](int i) { return hierarchy[i][3] < 0 && dark_inside(i); })) return disc;
  // Reached only when no outermost outline qualifies, so a rounder nested shape cannot displace an
  // outermost disc.
  return best_of([&](int i) { return hierarchy[i][3] >= 0 && depth(i) % 2 == 0 && dark_inside(i); });
}

// A measured disc wins; the proportions are a fallback. With an x range of 400, the fallback
// radius is 150 for LEISURE, 28 for BIATHLON and 80 for an unknown type, with lower limits of 20,
// 15 and 20 for narrow spans. The marker map must not be empty.
std::pair<ShotCoord, int> estimate_target_geometry(const cv::Mat& frame,
                                                   const std::map<int, MarkerPosition>& markers,
                                                   std::optional<TargetType> target_type) {
  if (auto disc = find_black_disc(frame, markers)) return *disc;
  const auto s = span_of(markers);
  const int mean_x = static_cast<int>(s.mean_x);
  const int mean_y = static_cast<int>(s.mean_y);
  const int x_range = s.max_x - s.min_x;
  const int y_range = s.max_y - s.min_y;
  if (target_type == TargetType::LEISURE) {
    return {{mean_x, mean_y}, std::max(static_cast<int>(x_range * 0.375), 20)};
  }
  if (target_type == TargetType::BIATHLON) {
    // The black disc sits above the middle of the marker frame on biathlon cards.
    return {{mean_x, mean_y - static_cast<int>(y_range / 6.0)}, std::max(static_cast<int>(x_range * 0.07), 15)};
  }
  return {{mean_x, mean_y}, std::max(static_cast<int>(x_range * 0.2), 20)};
}

ArucoDetectionResult detect_aruco_markers(const cv::Mat& frame) {
  ArucoDetectionResult result;
  const cv::Mat grey = to_grey(frame);
  if (grey.empty()) return result;

  std::vector<std::vector<cv::Point2f>> corners;
  std::vector<int> ids;
  // Fresh parameters per call are cheap and leave concurrent callers nothing writable to share.
  cv::aruco::detectMarkers(grey, shared_dictionary(), corners, ids, cv::aruco::DetectorParameters::create());
  if (ids.empty()) return result;

  std::vector<double> sizes;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Other ids in the dictionary may be detected too; they must not affect the layout or the zoom
    // status.
    if (!is_wanted_id(ids[i]) || corners[i].size() != 4) continue;
    const auto& c = corners[i];
    MarkerPosition m;
    m.marker_id = ids[i];
    m.center_x = static_cast<int>((static_cast<double>(c[0].x) + c[1].x + c[2].x + c[3].x) / 4.0);
    m.center_y = static_cast<int>((static_cast<double>(c[0].y) + c[1].y + c[2].y + c[3].y) / 4.0);
    // Two adjacent sides are averaged, so a marker seen at an angle, 30 px by 34 px, has size 32.
    const double width = std::hypot(c[1].x - c[0].x, c[1].y - c[0].y);
    const double height = std::hypot(c[2].x - c[1].x, c[2].y - c[1].y);
    m.size_px = (width + height) / 2.0;
    for (int k = 0; k < 4; ++k) m.corners[k] = {static_cast<int>(c[k].x), static_cast<int>(c[k].y)};
    sizes.push_back(m.size_px);
    result.marker_positions[m.marker_id] = m;
  }
  // Counted from the map, so an id found twice counts once.
  result.markers_detected = static_cast<int>(result.marker_positions.size());
  result.zoom_status = zoom_status_from_sizes(sizes);
  // Fewer than three markers leave the target type, centre and radius unset, though positions and
  // zoom status are still reported.
  if (result.markers_detected >= 3) {
    result.target_type = determine_target_type(result.marker_positions);
    const auto [centre, radius] = estimate_target_geometry(grey, result.marker_positions, result.target_type);
    result.estimated_center = centre;
    result.estimated_radius = radius;
  }
  return result;
}

// Compares each marker with its reference centre and stops at the first one beyond the threshold.
// Markers seen on one side only are skipped, so a hidden marker is not taken for movement, and
// with no id in common the answer is false.
bool check_movement(const ArucoDetectionResult& current, const ArucoReferenceState& reference) {
  if (current.marker_positions.empty()) return false;
  for (const auto& [id, then] : reference.marker_positions) {
    const auto now = current.marker_positions.find(id);
    if (now == current.marker_positions.end()) continue;
    const double distance = std::hypot(static_cast<double>(now->second.center_x) - then.x,
                                       static_cast<double>(now->second.center_y) - then.y);
    if (distance > domain::ARUCO_MOVEMENT_THRESHOLD_PX) {
      log()->warn("Movement detected: marker {} moved {:.1f}px", id, distance);
      return true;
    }
  }
  return false;
}

// Draws directly into the caller's frame and returns that same frame; pass a copy if the clean
// image is still needed.
cv::Mat& draw_aruco_overlay(cv::Mat& frame, const ArucoDetectionResult& result, bool draw_estimated) {
  if (frame.empty()) return frame;
  for (const auto& [id, m] : result.marker_positions) {
    std::vector<std::vector<cv::Point>> outline(1);
    for (const auto& c : m.corners) outline[0].emplace_back(c.x, c.y);
    cv::polylines(frame, outline, true, MARKER_OUTLINE_COLOR, 2);
  }
  if (draw_estimated && result.estimated_center && result.estimated_radius) {
    const cv::Point c(result.estimated_center->x, result.estimated_center->y);
    cv::circle(frame, c, *result.estimated_radius, ESTIMATE_COLOR, 2);
    cv::line(frame, {c.x - ESTIMATE_CROSS_HALF, c.y}, {c.x + ESTIMATE_CROSS_HALF, c.y}, ESTIMATE_COLOR, 1);
    cv::line(frame, {c.x, c.y - ESTIMATE_CROSS_HALF}, {c.x, c.y + ESTIMATE_CROSS_HALF}, ESTIMATE_COLOR, 1);
  }
  return frame;
}

}  // namespace quelzo::domain
