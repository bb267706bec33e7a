#include "backend/domain/calibration_analysis.hpp"

namespace quelzo::domain {

nlohmann::ordered_json ShootingBox::to_dict() const {
  return {{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

nlohmann::ordered_json AnalysisResult::to_dict() const { return nlohmann::ordered_json::object(); }

double calculate_std_deviation(const std::vector<CalibrationShot>&) { return 0.0; }
std::pair<double, double> calculate_centroid(const std::vector<CalibrationShot>&) { return {0.0, 0.0}; }
std::vector<CalibrationShot> filter_temporal_doubles(const std::vector<CalibrationShot>& shots, int) { return shots; }
ShootingBox calculate_bounding_box(const std::vector<CalibrationShot>&, double) { return {0, 0, 100, 100}; }
int suggest_cooldown(const std::vector<CalibrationShot>&) { return 1500; }
std::string grouping_quality_from_std(double) { return "poor"; }
AnalysisResult find_best_5_shots(const std::vector<RawCalibrationShot>&, const detection::ShotCoord&) { return {}; }

}  // namespace quelzo::domain
