/*
 * Takes each detected shot through a fixed path: it is placed on the target and added to the
 * shared state in one update, announced as an event, then offered to the connected store. The
 * state and the event come first, so neither depends on storage. The store is an optional partner
 * held by pointer, which can be connected or removed while shots arrive. Clearing empties the
 * state's shots and publishes an event, without telling the store.
 */
#include "quelzo/application/shot_series.hpp"

#include <cmath>
#include <exception>

#include "quelzo/domain/events.hpp"
#include "quelzo/domain/scoring.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::application {
namespace {

using domain::AppState;
using domain::detection::Shot;
using domain::detection::ShotCoord;

// The state's own component name: these lines read as they always have.
const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("application.state");
  return logger;
}

// Whole seconds and the fraction apart: scaling the whole value to nanoseconds in a double loses the last digits
// (1700000000.25 s would land a nanosecond early and read back as .249).
std::chrono::system_clock::time_point to_time_point(double seconds_since_epoch) {
  // Rounding down keeps the fraction at zero or above even before the epoch: -0.25 becomes -1 s
  // plus 750000000 ns.
  const double whole = std::floor(seconds_since_epoch);
  const auto nanoseconds = std::chrono::seconds(static_cast<std::int64_t>(whole)) +
                           std::chrono::nanoseconds(std::llround((seconds_since_epoch - whole) * 1e9));
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds));
}

}  // namespace

ShotSeries::ShotSeries(domain::StateManager& state, EventQueue& events) : state_(state), events_(events) {}

void ShotSeries::connect_store(ShotStore* store) {
  // The release store pairs with the acquire load in hand_off, so a thread that sees the pointer
  // also sees the store as it was before connecting. Passing null disconnects it, and later shots
  // are then not handed off.
  store_.store(store, std::memory_order_release);
  if (store != nullptr) log()->info("MatchService connected to StateManager");
}

Shot ShotSeries::add_shot(const Shot& shot, std::optional<std::vector<FrameCandidate>> frame_candidates,
                          int best_frame_index) {
  Shot placed = shot;
  // Position and setup flag are worked out inside the update, from the same state the shot is
  // added to, so a target moved at that moment cannot leave them out of step.
  const auto state = state_.update([&](const AppState& s) {
    const domain::TargetConfig& target = s.target_config;
    placed.normalized_position = domain::pixel_to_normalized(
        shot.adjusted_position, ShotCoord{target.center_x(), target.center_y()}, target.outer_radius());
    placed.setup = s.calibration_mode;
    return s.with_shot(placed);
  });
  log()->debug("[SHOT_LIFECYCLE] add_shot: score={} pos={} total_shots={}", shot.score,
               domain::detection::format_coord(shot.adjusted_position), state->shots->size());

  const domain::TargetConfig& target = state->target_config;
  const auto [nx, ny] = *placed.normalized_position;
  log()->info("[NORMALIZATION] pos={}, center=({}, {}), radius={}, normalized=({:.3f}, {:.3f})",
              domain::detection::format_coord(shot.adjusted_position), target.center_x(), target.center_y(),
              target.outer_radius(), nx, ny);

  // Browsers hear of the shot before storage is tried, so a storage failure cannot hide it.
  events_.publish(domain::make_shot_detected_event(placed));
  // A shot fired while the target is being set up is shown, never counted in a round.
  if (!placed.setup)
    hand_off(placed, {target.center_x(), target.center_y(), target.outer_radius()}, std::move(frame_candidates),
             best_frame_index);
  return placed;
}

void ShotSeries::hand_off(const Shot& shot, ShotTarget target,
                          std::optional<std::vector<FrameCandidate>> frame_candidates, int best_frame_index) {
  // The pointer is read once, so the checks and the persist call below use one store even if
  // connect_store swaps it meanwhile.
  ShotStore* store = store_.load(std::memory_order_acquire);
  if (store == nullptr) return;
  try {
    const bool multi = store->is_multi_mode();
    // Multi mode skips the round check; otherwise a shot with no active round is dropped here
    // without a log line.
    if (!multi && !store->has_active_round()) return;
    const ShotHandoff handoff{static_cast<double>(shot.adjusted_position.x),
                              static_cast<double>(shot.adjusted_position.y),
                              shot.score,
                              to_time_point(shot.timestamp),
                              std::move(frame_candidates),
                              best_frame_index,
                              target};
    if (multi) {
      store->persist_shot_multi(handoff);
    } else {
      store->persist_shot(handoff);
    }
  } catch (const std::exception& error) {
    // The failure ends here: add_shot still returns the shot, which is already in the state and
    // published.
    log()->error("Failed to persist shot: {}", error.what());
  } catch (...) {
    log()->error("Failed to persist shot: {}", "unknown error");
  }
}

void ShotSeries::clear_shots() {
  std::size_t cleared = 0;
  state_.update([&](const AppState& s) {
    // Counted inside the update, so the logged number comes from the very state being cleared.
    cleared = s.shots->size();
    return s.with_cleared_shots();
  });
  log()->info("[SHOT_LIFECYCLE] clear_shots: cleared {} shots", cleared);
  events_.publish(domain::make_clear_event());
}

}  // namespace quelzo::application
