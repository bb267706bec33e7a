/*
 * Turns a shot's pixel position into points from 0 to 10, either on a millimetre scale with the
 * bullet's size taken into account or by plain pixel zones, as the target configuration selects.
 * It also converts between pixels and coordinates relative to the target's centre and radius.
 */
#include "quelzo/domain/scoring.hpp"

#include <algorithm>
#include <cmath>

namespace quelzo::domain {
namespace {

double distance(ShotCoord a, ShotCoord b) {
  // Widening to double before subtracting keeps large coordinates from overflowing int.
  return std::hypot(static_cast<double>(a.x) - b.x, static_cast<double>(a.y) - b.y);
}

}  // namespace

int calculate_score(ShotCoord shot, const TargetConfig& config) {
  if (config.use_biathlon_scoring()) {
    return calculate_biathlon_score(shot, {config.center_x(), config.center_y()}, config.outer_radius(),
                                    config.target_diameter_mm(), BULLET_RADIUS_MM)
        .score;
  }
  return calculate_simple_score(shot, config);
}

ScoringResult calculate_biathlon_score(ShotCoord shot_position, ShotCoord target_center, int target_radius_px,
                                       double target_diameter_mm, double bullet_radius_mm) {
  ScoringResult result;
  // The configured radius is the black disc, which fixes the millimetre scale of the image.
  result.distance_mm = distance(shot_position, target_center) * BLACK_ZONE_RADIUS_MM / target_radius_px;
  // Scoring uses the hole's edge nearest the centre, so a bullet that just touches a ring gets
  // that ring. The floor of 0 covers shots closer to the centre than the bullet radius.
  result.effective_distance_mm = std::max(0.0, result.distance_mm - bullet_radius_mm);
  // Runs from the innermost ring outwards, so the first match is the highest score.
  for (int ring = 10; ring >= 1; --ring) {
    if (result.effective_distance_mm <= biathlon_zone_radius_mm(ring)) {
      result.score = ring;
      break;
    }
  }
  result.zone_hit = result.score;
  result.is_hit = result.effective_distance_mm <= target_diameter_mm / 2.0;
  return result;
}

int calculate_simple_score(ShotCoord shot, const TargetConfig& config) {
  const double d = distance(shot, {config.center_x(), config.center_y()});
  // zones must hold at least ten radii, innermost first. With radii 10, 20, 30, 40 and so on, a
  // distance of 35 first fits at i = 4 and scores 7.
  const auto zones = config.score_zones();
  for (int i = 1; i <= 10; ++i) {
    if (d <= zones[i - 1]) return 11 - i;
  }
  return 0;
}

std::pair<double, double> pixel_to_normalized(ShotCoord position, ShotCoord target_center, int target_radius_px) {
  const double r = target_radius_px;
  return {(position.x - static_cast<double>(target_center.x)) / r,
          (position.y - static_cast<double>(target_center.y)) / r};
}

// The cast drops the fraction: centre 320, radius 200 and 0.503 give 420.6, hence pixel 420.
ShotCoord normalized_to_pixel(std::pair<double, double> normalized, ShotCoord target_center, int target_radius_px) {
  return {static_cast<int>(target_center.x + normalized.first * target_radius_px),
          static_cast<int>(target_center.y + normalized.second * target_radius_px)};
}

}  // namespace quelzo::domain
