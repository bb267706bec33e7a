/*
 * Holds a user's shots and derives score, best shot and zone counts from them on each call, so
 * nothing cached can go stale when with_shot returns a longer copy.
 */
#include "quelzo/domain_kernel/entities/session.hpp"

#include <string>
#include <utility>

#include "quelzo/domain_kernel/errors.hpp"

namespace quelzo::domain_kernel {

Session::Session(Uuid user_id, SessionOptions options)
    : id_(options.id ? *options.id : Uuid::generate()),
      user_id_(user_id),
      date_(options.date.value_or(now())),
      shots_(std::move(options.shots)) {}

// The mean distance from the centre, so lower is better: shots at 2 and 4 score 3.0. An empty
// session also gives 0.0, which avoids dividing zero by zero.
double Session::calculate_score() const {
  if (shots_.empty()) return 0.0;
  double total = 0.0;
  for (const auto& shot : shots_) total += shot.coordinates().distance_from_center();
  return total / static_cast<double>(shots_.size());
}

Session Session::with_shot(const Shot& shot) const {
  // A shot exactly at the limit is still accepted.
  if (shot.coordinates().distance_from_center() > MAX_SESSION_SHOT_DISTANCE)
    throw ValidationError(std::string(SHOT_TOO_FAR_MESSAGE));
  Session extended = *this;
  extended.shots_.push_back(shot);
  return extended;
}

std::optional<Shot> Session::get_best_shot() const {
  const Shot* best = nullptr;
  // The strict comparison keeps the earliest of several equally close shots.
  for (const auto& shot : shots_)
    if (!best || shot.coordinates().distance_from_center() < best->coordinates().distance_from_center()) best = &shot;
  if (!best) return std::nullopt;
  return *best;
}

std::size_t Session::count_shots_in_zone(double radius) const {
  std::size_t count = 0;
  for (const auto& shot : shots_)
    if (shot.coordinates().is_in_target(radius)) ++count;
  return count;
}

}  // namespace quelzo::domain_kernel
