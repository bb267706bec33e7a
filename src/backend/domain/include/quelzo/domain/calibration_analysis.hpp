#pragma once
// Rifle calibration: the tightest group of five shots, the offset that brings it onto the aimed centre, a rating of
// the grouping, a cooldown proposal and the box later validation shots must land in. Pure computation on pixels.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quelzo/domain/detection/types.hpp"

namespace quelzo::domain {

struct CalibrationShot {
  int x = 0;
  int y = 0;
  std::int64_t timestamp_ns = 0;
  int index = 0;  // position in the list handed to the analysis
  bool operator==(const CalibrationShot&) const = default;
};

// A rectangle in image pixels, top-left corner and size; all four edges belong to it.
struct ShootingBox {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool contains(int px, int py) const { return x <= px && px <= x + width && y <= py && py <= y + height; }
  // {x, y, width, height}
  nlohmann::ordered_json to_dict() const;
  bool operator==(const ShootingBox&) const = default;
};

// How tight a group is, from its spread.
enum class GroupingQuality { EXCELLENT, GOOD, FAIR, POOR };

// "excellent", "good", "fair", "poor".
std::string_view to_string(GroupingQuality quality);

struct AnalysisResult {
  std::vector<int> selected_indices;        // in time order
  std::vector<int> excluded_indices;        // in input order
  std::pair<double, double> suggested_offset;  // target centre minus group centre
  int suggested_cooldown_ms = 1500;
  std::optional<ShootingBox> suggested_box;
  GroupingQuality grouping_quality = GroupingQuality::EXCELLENT;
  double std_deviation = 0.0;

  // selected_indices, excluded_indices, suggested_offset {x, y}, suggested_cooldown_ms, suggested_box (or null),
  // grouping_quality, std_deviation
  nlohmann::ordered_json to_dict() const;
  bool operator==(const AnalysisResult&) const = default;
};

// One input shot: x, y, timestamp in nanoseconds.
struct RawCalibrationShot {
  int x = 0;
  int y = 0;
  std::int64_t timestamp_ns = 0;
};

// Root-mean-square distance of the shots from their centre (divided by n); 0.0 below two shots.
double calculate_std_deviation(const std::vector<CalibrationShot>& shots);

// Mean point; (0, 0) for no shots.
std::pair<double, double> calculate_centroid(const std::vector<CalibrationShot>& shots);

// Sorted by time (stable); keeps each shot at least min_interval_ms after the last kept one.
std::vector<CalibrationShot> filter_temporal_doubles(const std::vector<CalibrationShot>& shots,
                                                     int min_interval_ms = 300);

// Bounding box widened by margin_percent of its size on each side, at least 50 x 50 (grown right and down).
ShootingBox calculate_bounding_box(const std::vector<CalibrationShot>& shots, double margin_percent = 0.2);

// 1000, 1500 or 2000 ms from the share of gaps under 500 ms.
int suggest_cooldown(const std::vector<CalibrationShot>& shots);

// Excellent below 10 px, good below 20, fair below 35, else poor.
GroupingQuality grouping_quality_from_std(double std_deviation);

// The first five-shot combination (lexicographic over the time-sorted shots left after removing doubles) with the
// smallest spread, and everything derived from it.
AnalysisResult find_best_5_shots(const std::vector<RawCalibrationShot>& shots, const detection::ShotCoord& target_center);

}  // namespace quelzo::domain
