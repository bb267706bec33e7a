/*
 * Builds shots, filling in an absent id and timestamp and refusing points outside the allowed
 * range.
 */
#include "quelzo/domain_kernel/entities/shot.hpp"

#include <string>

#include "quelzo/domain_kernel/errors.hpp"

namespace quelzo::domain_kernel {
namespace {

// Hands the value back so that the check can sit in the initialiser list, where a throw stops the
// Shot from being built. Both bounds are allowed.
int checked_points(int points) {
  if (points < MIN_SHOT_POINTS || points > MAX_SHOT_POINTS)
    throw ValidationError("points must be between 0 and 10, got " + std::to_string(points));
  return points;
}

}  // namespace

Shot::Shot(Uuid round_id, Coordinates coordinates, int points, ShotOptions options)
    : id_(options.id ? *options.id : Uuid::generate()),
      round_id_(round_id),
      shooter_id_(options.shooter_id),
      coordinates_(coordinates),
      points_(checked_points(points)),
      timestamp_(options.timestamp.value_or(now())) {}

}  // namespace quelzo::domain_kernel
