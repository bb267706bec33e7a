/*
 * Runs the rifle calibration workflow on the shared application state: collecting shots, choosing
 * the zone and box, deriving an offset from the shots and storing the rifle settings. Methods that
 * change something hand state_ a transition from the current state to the next one. Mode, shot,
 * zone and box changes then write a log line and publish an event, in that order, while the
 * settings, selection and display setters publish none. Requests that cannot be met come back as a
 * refused Outcome with a message, leaving the state as it was.
 */
#include "quelzo/application/rifle_calibration.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quelzo/domain/events.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::application {
namespace {

using domain::AppState;
using domain::detection::ShotCoord;

// The state's own component name: these lines read as they always have.
const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("domain.state");
  return logger;
}

// Reals in log lines keep a decimal point (15.0, not 15), the way offsets are usually read.
std::string format_real(double value) {
  // fmt prints 15.0 as "15" and 0.5 as "0.5". Only text made purely of digits and minus signs gets
  // ".0", so -3 becomes "-3.0" while 1e+20, inf and nan pass through unchanged.
  std::string text = fmt::format("{}", value);
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

RifleCalibration::RifleCalibration(domain::StateManager& state, EventQueue& events) : state_(state), events_(events) {}

// The state changes before the event goes out, so a subscriber that reads the state on hearing the
// event finds the mode already switched.
void RifleCalibration::enter_rifle_calibration() {
  state_.update([](const AppState& s) { return s.with_rifle_calibration_mode(true); });
  log()->info("Entered rifle calibration mode");
  events_.publish(domain::make_rifle_calibration_started_event());
}

void RifleCalibration::exit_rifle_calibration() {
  state_.update([](const AppState& s) { return s.with_rifle_calibration_mode(false); });
  log()->info("Exited rifle calibration mode");
  events_.publish(domain::make_rifle_calibration_stopped_event());
}

void RifleCalibration::add_calibration_shot(ShotCoord position) {
  // The total comes from the state this update returned, not from a second read, so a shot added
  // concurrently cannot skew the count sent with this one.
  const auto state = state_.update([&](const AppState& s) { return s.with_calibration_shot(position); });
  const std::size_t count = state->calibration_shots->size();
  log()->info("Calibration shot added: {}, total={}", domain::detection::format_coord(position), count);
  events_.publish(domain::make_calibration_shot_event(position, count));
}

void RifleCalibration::clear_calibration_shots() {
  state_.update([](const AppState& s) { return s.with_cleared_calibration_shots(); });
  log()->info("Calibration shots cleared");
  events_.publish(domain::make_calibration_shots_cleared_event());
}

bool RifleCalibration::remove_last_calibration_shot() {
  // Decided inside the transition, so a concurrent change cannot make it remove a shot it did not see.
  bool removed = false;
  // The removal is requested even for an empty list, so with_last_calibration_shot_removed has to
  // accept one; the flag alone tells the two cases apart.
  const auto state = state_.update([&](const AppState& s) {
    removed = !s.calibration_shots->empty();
    return s.with_last_calibration_shot_removed();
  });
  // Nothing changed for an empty list, so there is no log line and no event, and the caller learns
  // it from the false.
  if (!removed) return false;
  const std::size_t remaining = state->calibration_shots->size();
  log()->info("Last calibration shot removed, remaining={}", remaining);
  events_.publish(domain::make_calibration_shot_removed_event(remaining));
  return true;
}

Outcome<domain::ShootingZone> RifleCalibration::set_shooting_zone(std::string_view zone) {
  // Parsing comes first: an unknown name returns before the state, the log or the subscribers are
  // touched.
  const auto parsed = domain::shooting_zone_from_string(zone);
  if (!parsed) {
    return Outcome<domain::ShootingZone>::refused(fmt::format("Invalid zone: {}. Must be 'full' or 'center'", zone));
  }
  state_.set(&AppState::shooting_zone, *parsed);
  log()->info("Shooting zone set to: {}", domain::to_string(*parsed));
  events_.publish(domain::make_shooting_zone_changed_event(*parsed));
  return *parsed;
}

// An empty optional clears the box. The event is published either way and carries the empty value,
// so subscribers can drop the box they hold.
void RifleCalibration::set_shooting_box(std::optional<domain::ShootingBox> box) {
  state_.set(&AppState::shooting_box, box);
  if (box) {
    log()->info("Shooting box set: ({}, {}) {}x{}", box->x, box->y, box->width, box->height);
  } else {
    log()->info("Shooting box cleared");
  }
  events_.publish(domain::make_shooting_box_changed_event(box));
}

void RifleCalibration::set_rifle_settings(std::optional<domain::RifleSettings> settings,
                                          std::optional<std::string> user_id) {
  // Settings and user id change in one transition, so no reader can see one user's offsets paired
  // with another user's id.
  state_.update([&](const AppState& s) {
    return s.with(&AppState::rifle_settings, settings).with(&AppState::rifle_user_id, std::move(user_id));
  });
  if (!settings) {
    log()->info("Rifle settings cleared");
    return;
  }
  // A missing cooldown and a cooldown of 0 both read "default" in the log; the state keeps
  // whichever was given.
  const std::string cooldown = settings->cooldown_ns && *settings->cooldown_ns != 0
                                   ? std::to_string(*settings->cooldown_ns)
                                   : std::string("default");
  log()->info("Rifle settings applied: offset=({}, {}), cooldown={}ns", format_real(settings->offset_x),
              format_real(settings->offset_y), cooldown);
}

void RifleCalibration::set_rifle_validation_mode(bool enabled) {
  state_.set(&AppState::rifle_validation_mode, enabled);
  log()->info("Rifle validation mode: {}", enabled);
}

void RifleCalibration::set_selected_shot_indices(std::vector<int> indices) {
  // The text is built before the update because the transition moves the indices away. They are
  // not checked against the shot list here; auto_offset skips those that do not fit.
  const std::string text = fmt::format("[{}]", fmt::join(indices, ", "));
  state_.update([&](const AppState& s) { return s.with_selected_shot_indices(std::move(indices)); });
  log()->info("Selected shot indices: {}", text);
}

void RifleCalibration::set_show_calibration_shots(bool show) {
  state_.set(&AppState::show_calibration_shots, show);
  log()->info("Show calibration shots: {}", show);
}

// Only reads: the offset is returned but not stored, unlike in auto_offset. With no shots the
// state's own answer is still returned, just without a log line.
std::pair<double, double> RifleCalibration::compute_offset_from_calibration() const {
  const auto state = state_.get_state();
  const auto [offset_x, offset_y] = state->offset_from_calibration();
  if (!state->calibration_shots->empty())
    log()->info("Computed offset from {} shots: ({:.1f}, {:.1f})", state->calibration_shots->size(), offset_x,
                offset_y);
  return {offset_x, offset_y};
}

domain::RifleSettings RifleCalibration::adjust_offset(double dx, double dy) {
  domain::RifleSettings next;
  state_.update([&](const AppState& s) {
    // Starts from default settings when none are stored, and otherwise keeps the cooldown. Because
    // next is rebuilt from s inside the transition, the step is added to the offset current at
    // that moment: 3.0 adjusted by 0.5 gives 3.5.
    next = s.rifle_settings.value_or(domain::RifleSettings{});
    next.offset_x += dx;
    next.offset_y += dy;
    return s.with(&AppState::rifle_settings, std::optional(next));
  });
  return next;
}

domain::RifleSettings RifleCalibration::set_offset(double x, double y) {
  domain::RifleSettings next;
  state_.update([&](const AppState& s) {
    // Replaces both offsets but carries the cooldown over, since overwriting the whole struct
    // would otherwise lose it.
    next = {x, y, s.rifle_settings ? s.rifle_settings->cooldown_ns : std::nullopt};
    return s.with(&AppState::rifle_settings, std::optional(next));
  });
  return next;
}

// Counterpart of set_offset: the offsets stay and only the cooldown changes. Without stored
// settings, the default ones are created to hold it.
domain::RifleSettings RifleCalibration::set_cooldown(std::int64_t cooldown_ns) {
  domain::RifleSettings next;
  state_.update([&](const AppState& s) {
    next = s.rifle_settings.value_or(domain::RifleSettings{});
    next.cooldown_ns = cooldown_ns;
    return s.with(&AppState::rifle_settings, std::optional(next));
  });
  return next;
}

// The offset is the target centre minus the mean shot position, rounded to whole numbers. With the
// centre at (320, 240) and shots at (300, 230) and (310, 236), the mean is (305, 233) and the
// offset (15, 7). Shots, selection and centre are read in the same transition that stores the
// result, so they belong together.
Outcome<AutoOffset> RifleCalibration::auto_offset() {
  std::optional<AutoOffset> result;
  state_.update([&](const AppState& s) {
    const auto& shots = *s.calibration_shots;
    // Returning s unchanged leaves result empty, which becomes the refusal after the update.
    if (shots.empty()) return s;
    std::vector<ShotCoord> used;
    // Selected indices can outlive the shots they pointed to, so negative ones and those past the
    // end are skipped. An index listed twice counts twice in the mean.
    for (const int index : *s.selected_shot_indices)
      if (index >= 0 && static_cast<std::size_t>(index) < shots.size()) used.push_back(shots[index]);
    // No usable selection means all shots are averaged, which also keeps count above zero for the
    // divisions below.
    if (used.empty()) used = shots;
    double sum_x = 0.0;
    double sum_y = 0.0;
    for (const auto& shot : used) {
      sum_x += shot.x;
      sum_y += shot.y;
    }
    const double count = static_cast<double>(used.size());
    // std::nearbyint rounds half-way values to the even neighbour in the default rounding mode.
    result = AutoOffset{static_cast<int>(used.size()), static_cast<int>(shots.size()),
                        std::nearbyint(s.target_config.center_x() - sum_x / count),
                        std::nearbyint(s.target_config.center_y() - sum_y / count)};
    const domain::RifleSettings next{result->offset_x, result->offset_y,
                                     s.rifle_settings ? s.rifle_settings->cooldown_ns : std::nullopt};
    return s.with(&AppState::rifle_settings, std::optional(next));
  });
  if (!result) return Outcome<AutoOffset>::refused("No calibration shots to compute offset from");
  return *result;
}

Outcome<domain::AnalysisResult> RifleCalibration::analyze() const {
  // The snapshot must stay alive for the whole method, because shots refers into it.
  const auto state = state_.get_state();
  const auto& shots = *state->calibration_shots;
  if (shots.size() < 3) return Outcome<domain::AnalysisResult>::refused("Need at least 3 shots for analysis");
  std::vector<domain::RawCalibrationShot> raw;
  raw.reserve(shots.size());
  // Shots are passed on without a recorded time, so their position in the list stands in for one:
  // the first three get 0, 1000000000 and 2000000000, which preserves their order.
  for (std::size_t i = 0; i < shots.size(); ++i)
    raw.push_back({shots[i].x, shots[i].y, static_cast<std::int64_t>(i) * 1'000'000'000});
  const ShotCoord center{state->target_config.center_x(), state->target_config.center_y()};
  return domain::find_best_5_shots(raw, center);
}

}  // namespace quelzo::application
