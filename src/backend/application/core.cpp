/*
 * Takes each finished shot from the processing loop and decides what becomes of it. The state
 * snapshot passed in picks the path: in rifle calibration mode the position goes to calibration_,
 * where validation may refuse it; otherwise the rifle offset is applied, the score computed and
 * the shot stored through shots_. The constructor hands one state_ to the services it builds, so
 * they work on the same application state. The recording sink can be swapped at run time and has
 * its own mutex for that.
 */
#include "quelzo/application/core.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "quelzo/domain/scoring.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::application {
namespace {

using domain::AppState;
using domain::detection::format_coord;
using domain::detection::Shot;
using domain::detection::ShotCandidate;
using domain::detection::ShotCoord;

// Shot decisions are the processing loop's lines and keep its component name.
const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("application.video_pipeline");
  return logger;
}

std::string format_box(const domain::ShootingBox& box) {
  return fmt::format("({}, {}, {}, {})", box.x, box.y, box.width, box.height);
}

// Every frame merged into the shot, in frame order, for storage.
std::vector<FrameCandidate> frame_candidates_of(const domain::AccumulatedShot& group) {
  // Keeps the order of group.candidates, because best_frame_index returns a position that must
  // also hold in this list.
  std::vector<FrameCandidate> frames;
  frames.reserve(group.candidates.size());
  for (const auto& c : group.candidates) frames.push_back({c.position.x, c.position.y, c.confidence, c.area});
  return frames;
}

// Where the group's best candidate sits in its list; 0 when it cannot be found.
int best_frame_index(const domain::AccumulatedShot& group) {
  const auto best = group.best_candidate();
  if (!best) return 0;
  const auto it = std::find_if(group.candidates.begin(), group.candidates.end(), [&](const ShotCandidate& c) {
    // Frame number and position must both match. With candidates from frames 10, 11 and 12 and the
    // best one in frame 12, the result is 2.
    return c.frame_number == best->frame_number && c.position == best->position;
  });
  return it == group.candidates.end() ? 0 : static_cast<int>(it - group.candidates.begin());
}

}  // namespace

// Members are initialised in the order the header declares them, so ports_ must be declared before
// markers_, targets_ and detection_, which read from it. The marker detector is moved on into
// markers_ and is to be reached there afterwards.
ApplicationCore::ApplicationCore(const domain::TargetConfig& target_config, CorePorts ports)
    : state_(AppState::create_initial(target_config)),
      ports_(std::move(ports)),
      markers_(std::move(ports_.marker_detector)),
      shots_(state_, events_),
      calibration_(state_, events_),
      targets_(state_, markers_, ports_.target_store),
      detection_(state_, ports_.camera_control) {
  // Missing ports are filled in here, so the shot methods can use the clock without a null check.
  if (!ports_.recording) ports_.recording = null_recording_sink();
  if (!ports_.clock) ports_.clock = system_wall_clock();
}

// Returns its own shared pointer, so a caller can go on using the sink it got while
// set_recording_sink installs another.
std::shared_ptr<RecordingSink> ApplicationCore::recording_sink() const {
  std::lock_guard lock(recording_mutex_);
  return ports_.recording;
}

void ApplicationCore::set_recording_sink(std::shared_ptr<RecordingSink> sink) {
  std::lock_guard lock(recording_mutex_);
  ports_.recording = sink ? std::move(sink) : null_recording_sink();
}

// The mode is read from the snapshot, so a mode change made meanwhile in state_ does not affect
// this shot.
std::optional<Shot> ApplicationCore::take_finished_shot(const domain::FinalizedShot& finished,
                                                       const AppState& snapshot) {
  if (snapshot.rifle_calibration_mode) return take_calibration_shot(finished.shot, snapshot);
  return take_scored_shot(finished, snapshot);
}

// Returns the shot as finalised, with no offset or score worked out here. An empty result means
// that validation refused it.
std::optional<Shot> ApplicationCore::take_calibration_shot(const Shot& shot, const AppState& snapshot) {
  const ShotCoord detected = shot.detected_position;
  // Calibration without validation takes every shot. The order of the test matters:
  // passes_validation also restarts the cooldown, so it must run only in validation mode.
  if (snapshot.rifle_validation_mode && !passes_validation(detected, snapshot)) return std::nullopt;
  calibration_.add_calibration_shot(detected);
  log()->info("Calibration shot accepted: detected={}, validation={}", format_coord(detected),
              snapshot.rifle_validation_mode);
  return shot;
}

bool ApplicationCore::passes_validation(ShotCoord detected, const AppState& snapshot) {
  const std::int64_t now_ns = ports_.clock->now_ns();
  const std::int64_t cooldown_ns =
      snapshot.rifle_settings ? snapshot.rifle_settings->effective_cooldown_ns() : DEFAULT_VALIDATION_COOLDOWN_NS;
  const std::int64_t elapsed_ns = now_ns - last_validation_ns_;
  // Both sides are nanoseconds. With a cooldown of 2,000,000,000 and the last accepted shot
  // 1,500,000,000 ago, the shot is refused and logged as 1500ms < 2000ms; a shot exactly at the
  // limit passes.
  if (elapsed_ns < cooldown_ns) {
    log()->debug("Validation shot rejected (cooldown): {:.0f}ms < {:.0f}ms", elapsed_ns / 1e6, cooldown_ns / 1e6);
    return false;
  }
  if (!snapshot.is_position_in_shooting_box(detected.x, detected.y)) {
    log()->debug("Validation shot rejected (outside box): pos={}, box={}", format_coord(detected),
                 format_box(*snapshot.shooting_box));
    return false;
  }
  // Set only once both checks have passed, so refused shots do not prolong the cooldown.
  last_validation_ns_ = now_ns;
  return true;
}

Shot ApplicationCore::take_scored_shot(const domain::FinalizedShot& finished, const AppState& snapshot) {
  const ShotCoord detected = finished.shot.detected_position;
  // An offset of (0, 0) leaves the shot as detected and not marked adjusted.
  const auto& rifle = snapshot.rifle_settings;
  const bool is_adjusted = rifle && (rifle->offset_x != 0.0 || rifle->offset_y != 0.0);
  // is_adjusted implies that rifle settings exist, which is what allows the dereference here.
  const ShotCoord adjusted = is_adjusted ? rifle->apply_offset(detected) : detected;

  Shot shot;
  shot.detected_position = detected;
  shot.adjusted_position = adjusted;
  // Scored at the adjusted position, so the rifle offset changes the points and not just the place
  // shown.
  shot.score = domain::calculate_score(adjusted, snapshot.target_config);
  // Wall clock time in seconds at which the shot is scored, not when its frames were taken:
  // 1,500,000,000 ns becomes 1.5.
  shot.timestamp = static_cast<double>(ports_.clock->now_ns()) / 1e9;
  shot.is_adjusted = is_adjusted;

  const domain::AccumulatedShot& group = finished.group;
  shots_.add_shot(shot, frame_candidates_of(group), best_frame_index(group));
  if (is_adjusted)
    log()->info("Shot detected: detected={}, adjusted={}, score={}, frames={}", format_coord(detected),
                format_coord(adjusted), shot.score, group.frame_count());
  else
    log()->info("Shot detected: position={}, score={}, frames={}", format_coord(adjusted), shot.score,
                group.frame_count());
  return shot;
}

}  // namespace quelzo::application
