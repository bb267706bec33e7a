#pragma once
// From a shot position to points: the biathlon rule (the bullet's edge decides, the configured radius is the black
// disc) and the simple rule (ten equal rings, the shot's centre decides).
#include <array>
#include <utility>

#include "quelzo/domain/detection/types.hpp"
#include "quelzo/domain/target.hpp"

namespace quelzo::domain {

// Millimetres.
inline constexpr double BULLET_DIAMETER_MM = 5.6;
inline constexpr double BULLET_RADIUS_MM = 2.8;
inline constexpr double BIATHLON_TARGET_DIAMETER_MM = 115.0;
inline constexpr double BIATHLON_TARGET_RADIUS_MM = 57.5;
inline constexpr double ZONE_WIDTH_MM = 5.75;
inline constexpr double BLACK_ZONE_RADIUS_MM = 40.25;
inline constexpr int ZONE_COUNT = 10;

// Outer radius of ring k at index 10 - k: ring 10 first, ring 1 last.
inline constexpr std::array<double, 10> BIATHLON_ZONE_RADII_MM = {5.75,  11.5, 17.25, 23.0,  28.75,
                                                                  34.5,  40.25, 46.0, 51.75, 57.5};
// Outer radius in millimetres of ring 1..10.
constexpr double biathlon_zone_radius_mm(int ring) { return BIATHLON_ZONE_RADII_MM[10 - ring]; }

struct ScoringResult {
  int score = 0;                       // 0..10
  double distance_mm = 0.0;            // shot centre to target centre
  double effective_distance_mm = 0.0;  // less the bullet radius, never below 0
  int zone_hit = 0;                    // equal to score; 0 is a miss
  bool is_hit = false;
  bool operator==(const ScoringResult&) const = default;
};

using detection::ShotCoord;

// Points 0..10 of a (rifle-corrected) shot under the configuration's scoring mode.
int calculate_score(ShotCoord shot, const TargetConfig& config);

// The biathlon rule in detail: a ring counts when the bullet's edge touches it.
ScoringResult calculate_biathlon_score(ShotCoord shot_position, ShotCoord target_center, int target_radius_px,
                                       double target_diameter_mm = BIATHLON_TARGET_DIAMETER_MM,
                                       double bullet_radius_mm = BULLET_RADIUS_MM);

// The simple rule: the innermost of the configuration's ten zones holding the shot's centre, 0 outside them.
int calculate_simple_score(ShotCoord shot, const TargetConfig& config);

// Target-relative position: centre (0, 0), the configured radius 1.0.
std::pair<double, double> pixel_to_normalized(ShotCoord position, ShotCoord target_center, int target_radius_px);

// The inverse, each coordinate truncated toward zero.
ShotCoord normalized_to_pixel(std::pair<double, double> normalized, ShotCoord target_center, int target_radius_px);

}  // namespace quelzo::domain
