#pragma once
// Target localisation from the four ArUco markers (DICT_4X4_50, identifiers 0-3) printed around the target: zoom
// advice, the kind of target, and its centre and radius from the black disc or, failing that, the marker layout.
#include <array>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "quelzo/domain/detection/types.hpp"
#include "quelzo/domain/target.hpp"

namespace quelzo::domain {

using detection::ShotCoord;

struct MarkerPosition {
  int marker_id = 0;
  int center_x = 0;  // mean of the corners, truncated
  int center_y = 0;
  double size_px = 0.0;  // mean length of the first two edges
  std::array<ShotCoord, 4> corners{};  // as the detector reports them, truncated
  bool operator==(const MarkerPosition&) const = default;
};

// Zoom advice from the markers' apparent size.
enum class ZoomStatus { NO_MARKERS, TOO_FAR, TOO_CLOSE, GOOD };

// "no_markers", "too_far", "too_close", "good".
std::string_view to_string(ZoomStatus status);

struct ArucoDetectionResult {
  int markers_detected = 0;
  std::map<int, MarkerPosition> marker_positions;
  std::optional<TargetType> target_type;
  ZoomStatus zoom_status = ZoomStatus::NO_MARKERS;
  std::optional<ShotCoord> estimated_center;
  std::optional<int> estimated_radius;

  // markers_detected, target_type, zoom_status, estimated_center {x, y}, estimated_radius,
  // marker_positions {"<id>": {x, y, size}}; absent values are null.
  nlohmann::ordered_json to_dict() const;
  bool operator==(const ArucoDetectionResult&) const = default;
};

// Marker centres at one moment, for later movement checks.
struct ArucoReferenceState {
  std::map<int, ShotCoord> marker_positions;
  double timestamp = 0.0;  // seconds

  static ArucoReferenceState from_detection(const ArucoDetectionResult& result, double timestamp);
};

// Safe to call from several threads at once. Accepts BGR, BGRA or grey; an empty image gives the no-marker result.
ArucoDetectionResult detect_aruco_markers(const cv::Mat& frame);

// The black disc inside the markers' bounding box (widened by 20 px), as (centre, radius); absent when none is
// round enough. Needs 3 or more markers.
std::optional<std::pair<ShotCoord, int>> find_black_disc(const cv::Mat& frame,
                                                         const std::map<int, MarkerPosition>& markers);

// The disc when found, else an estimate from the marker layout and type.
std::pair<ShotCoord, int> estimate_target_geometry(const cv::Mat& frame,
                                                   const std::map<int, MarkerPosition>& markers,
                                                   std::optional<TargetType> target_type);

// Type from the ratio of the centres' y range to x range; absent for a zero x range.
std::optional<TargetType> determine_target_type(const std::map<int, MarkerPosition>& markers);

// Zoom advice from the mean marker size.
ZoomStatus zoom_status_from_sizes(const std::vector<double>& sizes);

// Whether a marker held by both moved more than ARUCO_MOVEMENT_THRESHOLD_PX (logs the first that did).
bool check_movement(const ArucoDetectionResult& current, const ArucoReferenceState& reference);

// Draws marker outlines and, when asked and known, the estimated circle with a cross, into `frame` itself.
cv::Mat& draw_aruco_overlay(cv::Mat& frame, const ArucoDetectionResult& result, bool draw_estimated = true);

}  // namespace quelzo::domain
