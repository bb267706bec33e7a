#include "quelzo/application/rifle_calibration.hpp"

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
  std::string text = fmt::format("{}", value);
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

RifleCalibration::RifleCalibration(domain::StateManager& state, EventQueue& events) : state_(state), events_(events) {}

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
  const auto state = state_.update([&](const AppState& s) {
    removed = !s.calibration_shots->empty();
    return s.with_last_calibration_shot_removed();
  });
  if (!removed) return false;
  const std::size_t remaining = state->calibration_shots->size();
  log()->info("Last calibration shot removed, remaining={}", remaining);
  events_.publish(domain::make_calibration_shot_removed_event(remaining));
  return true;
}

Outcome<domain::ShootingZone> RifleCalibration::set_shooting_zone(std::string_view zone) {
  const auto parsed = domain::shooting_zone_from_string(zone);
  if (!parsed) {
    return Outcome<domain::ShootingZone>::refused(fmt::format("Invalid zone: {}. Must be 'full' or 'center'", zone));
  }
  state_.set(&AppState::shooting_zone, *parsed);
  log()->info("Shooting zone set to: {}", domain::to_string(*parsed));
  events_.publish(domain::make_shooting_zone_changed_event(*parsed));
  return *parsed;
}

void RifleCalibration::set_shooting_box(std::optional<domain::ShootingBox> box) {
  state_.set(&AppState::shooting_box, box);
  if (box) {
    log()->info("Shooting box set: ({}, {}) {}x{}", box->x, box->y, box->width, box->height);
  } else {
    log()->info("Shooting box cleared");
  }
  events_.publish(domain::make_shooting_box_changed_event(box));
}

void RifleCalibration::set_rifle_settings(std::optional<domain::RifleSettings> settings) {
  state_.set(&AppState::rifle_settings, settings);
  if (!settings) {
    log()->info("Rifle settings cleared");
    return;
  }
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
  const std::string text = fmt::format("[{}]", fmt::join(indices, ", "));
  state_.update([&](const AppState& s) { return s.with_selected_shot_indices(std::move(indices)); });
  log()->info("Selected shot indices: {}", text);
}

void RifleCalibration::set_show_calibration_shots(bool show) {
  state_.set(&AppState::show_calibration_shots, show);
  log()->info("Show calibration shots: {}", show);
}

std::pair<double, double> RifleCalibration::compute_offset_from_calibration() const {
  const auto state = state_.get_state();
  const auto [offset_x, offset_y] = state->offset_from_calibration();
  if (!state->calibration_shots->empty())
    log()->info("Computed offset from {} shots: ({:.1f}, {:.1f})", state->calibration_shots->size(), offset_x,
                offset_y);
  return {offset_x, offset_y};
}

}  // namespace quelzo::application
