#include "backend/domain/aruco.hpp"

namespace quelzo::domain {

nlohmann::ordered_json ArucoDetectionResult::to_dict() const { return nlohmann::ordered_json::object(); }

ArucoReferenceState ArucoReferenceState::from_detection(const ArucoDetectionResult& result, double timestamp) {
  ArucoReferenceState state;
  for (const auto& [id, marker] : result.marker_positions) state.marker_positions[id] = {marker.center_x, marker.center_y};
  state.timestamp = timestamp;
  return state;
}

ArucoDetectionResult detect_aruco_markers(const cv::Mat&) { return {}; }

std::optional<std::pair<ShotCoord, int>> _find_black_disc(const cv::Mat&, const std::map<int, MarkerPosition>&) {
  return std::nullopt;
}

std::pair<ShotCoord, int> _estimate_target_geometry(const cv::Mat&, const std::map<int, MarkerPosition>&,
                                                    std::optional<TargetType>) {
  return {{0, 0}, 20};
}

std::optional<TargetType> _determine_target_type(const std::map<int, MarkerPosition>&) { return std::nullopt; }

std::string _zoom_status_from_sizes(const std::vector<double>&) { return "no_markers"; }

bool check_movement(const ArucoDetectionResult&, const ArucoReferenceState&) { return false; }

cv::Mat& draw_aruco_overlay(cv::Mat& frame, const ArucoDetectionResult&, bool) { return frame; }

}  // namespace quelzo::domain
