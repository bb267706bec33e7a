/*
 * Turns detection values into text and JSON, and derives search limits from the ellipse settings.
 * Enum names live in constant tables that the string conversions look up, so for shot types and
 * detection methods one table serves both writing and parsing. Shots are changed by copying: each
 * with_ method returns a modified Shot and leaves the source as it was, and to_dict then writes
 * out whichever state that copy holds.
 */
#include "quelzo/domain/detection/types.hpp"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "quelzo/domain_kernel/enum_names.hpp"

namespace quelzo::domain::detection {
namespace {

using domain_kernel::name_of;
using domain_kernel::value_of;

// Changing a string here changes both what to_string emits and what shot_type_from_string accepts,
// so text stored under the old name would no longer match.
constexpr domain_kernel::EnumNames<ShotType, 3> SHOT_TYPE_NAMES{{
    {ShotType::VALID, "valid"},
    {ShotType::NOISE, "noise"},
    {ShotType::INVALID, "invalid"},
}};

constexpr domain_kernel::EnumNames<DetectionMethod, 3> DETECTION_METHOD_NAMES{{
    {DetectionMethod::CENTROID, "centroid"},
    {DetectionMethod::ELLIPSE, "ellipse"},
    {DetectionMethod::GRADIENT_VOTING, "gradient_voting"},
}};

constexpr domain_kernel::EnumNames<EllipseSearchMethod, 4> ELLIPSE_SEARCH_METHOD_NAMES{{
    {EllipseSearchMethod::THRESHOLD, "threshold"},
    {EllipseSearchMethod::CANNY, "canny"},
    {EllipseSearchMethod::ADAPTIVE, "adaptive"},
    {EllipseSearchMethod::LOG, "log"},
}};

}  // namespace

nlohmann::ordered_json ShotCoord::to_dict() const {
  nlohmann::ordered_json out;
  out["x"] = x;
  out["y"] = y;
  return out;
}

std::string format_coord(const ShotCoord& coord) { return fmt::format("({}, {})", coord.x, coord.y); }

std::ostream& operator<<(std::ostream& out, const ShotCoord& coord) { return out << format_coord(coord); }

std::string_view to_string(ShotType type) { return name_of(SHOT_TYPE_NAMES, type); }
std::optional<ShotType> shot_type_from_string(std::string_view text) { return value_of(SHOT_TYPE_NAMES, text); }

std::string_view to_string(DetectionMethod method) { return name_of(DETECTION_METHOD_NAMES, method); }
std::optional<DetectionMethod> detection_method_from_string(std::string_view text) {
  return value_of(DETECTION_METHOD_NAMES, text);
}

std::string_view to_string(EllipseSearchMethod method) { return name_of(ELLIPSE_SEARCH_METHOD_NAMES, method); }

std::vector<int> EllipseDetectionConfig::threshold_levels() const {
  std::vector<int> levels;
  if (threshold_step <= 0) {
    // A non-positive step would never reach the end; the start alone is the only level it names.
    if (threshold_start >= threshold_end) levels.push_back(threshold_start);
    return levels;
  }
  // Levels run downwards and include the end only if a step lands on it: 100 to 60 by 20 gives
  // 100, 80, 60, but by 30 gives 100, 70. A start below the end gives an empty list.
  for (int level = threshold_start; level >= threshold_end; level -= threshold_step) levels.push_back(level);
  return levels;
}

int EllipseDetectionConfig::max_area() const {
  // The cast makes the squaring happen in double, so a large region cannot overflow int before the
  // ratio scales it down; the final cast drops the fraction.
  return static_cast<int>(static_cast<double>(search_region) * search_region * max_area_ratio);
}

double EllipseDetectionConfig::max_dist() const { return search_region * max_dist_ratio; }

Shot Shot::with_score(int new_score) const {
  Shot out = *this;
  out.score = new_score;
  return out;
}

// Keeps detected_position and the score; setting the flag is what makes to_dict report the
// detected position too.
Shot Shot::with_adjusted_position(ShotCoord position) const {
  Shot out = *this;
  out.adjusted_position = position;
  out.is_adjusted = true;
  return out;
}

nlohmann::ordered_json Shot::to_dict() const {
  nlohmann::ordered_json out;
  // "position" is always the adjusted coordinate; the optional keys below are left out, not
  // written as null or false, when they don't apply.
  out["position"] = adjusted_position.to_dict();
  out["score"] = score;
  out["timestamp"] = timestamp;
  if (is_adjusted) {
    out["detected_position"] = detected_position.to_dict();
    out["is_adjusted"] = true;
  }
  if (normalized_position)
    out["normalized_position"] = nlohmann::ordered_json{{"x", normalized_position->first}, {"y", normalized_position->second}};
  if (setup) out["setup"] = true;
  return out;
}

int compute_weighted_y_correction(int area) {
  if (area < BIAS_CORRECTION_AREA_THRESHOLD) return 0;
  // The correction jumps from 0 to 4 at the threshold, then gains 1 per full 500 of extra area:
  // 499 over gives 4, 500 gives 5, and 1500 or more stays at 7.
  return std::min(7, (area - BIAS_CORRECTION_AREA_THRESHOLD) / 500 + 4);
}

}  // namespace quelzo::domain::detection
