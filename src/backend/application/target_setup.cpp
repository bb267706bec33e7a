/*
 * Changes the target circle held in the shared state, by hand, from the frame size or from
 * detected markers. Each change is a function from the current state to the next, run by the state
 * manager; a change that cannot be made throws out of that function and is turned into a refusal
 * with its text. Changes live in the state only, until save_config writes the target to the store.
 */
#include "quelzo/application/target_setup.hpp"

#include <algorithm>
#include <stdexcept>

namespace quelzo::application {
namespace {

using domain::AppState;
using domain::TargetConfig;

constexpr const char* NO_FRAME = "No frame available";

// Aborts a transition that finds no frame; the state stays as it was.
struct NoFrame {};

// A hand-made change: the new target, and the configured circle on the video rather than the markers' estimate.
AppState placed_by_hand(const AppState& s, const TargetConfig& config) {
  // Both fields change in one transition. reset_target and apply_markers do not go through here,
  // so they leave automatic detection as it was.
  return s.with(&AppState::target_config, config).with(&AppState::aruco_auto_detect, false);
}

}  // namespace

TargetSetup::TargetSetup(domain::StateManager& state, MarkerTracker& markers, std::shared_ptr<TargetConfigStore> store)
    : state_(state), markers_(markers), store_(std::move(store)) {}

// The flag is flipped from the value found inside the update, so two toggles at once cannot both
// start from the same old value. Returns the new setting.
bool TargetSetup::toggle_calibration_mode() {
  return state_.update([](const AppState& s) { return s.with(&AppState::calibration_mode, !s.calibration_mode); })
      ->calibration_mode;
}

void TargetSetup::enable_marker_auto_detect() {
  state_.update([](const AppState& s) {
    return s.with(&AppState::calibration_mode, true).with(&AppState::aruco_auto_detect, true);
  });
}

Outcome<TargetConfig> TargetSetup::move_target(std::string_view direction) {
  try {
    return state_.update([&](const AppState& s) {
      return placed_by_hand(s, domain::move_target(s.target_config, direction));
    })->target_config;
  } catch (const std::logic_error& e) {  // an unknown direction, or a centre out of range
    return Outcome<TargetConfig>::refused(e.what());
  }
}

Outcome<TargetConfig> TargetSetup::resize_target(std::string_view action) {
  try {
    return state_.update([&](const AppState& s) {
      // The limits widen to include the current radius, so a target already outside them can move
      // back in but no further out. If the limits were 50 and 300, a radius of 320 could shrink to
      // 310, while growing to 330 would be held at 320.
      const int current = s.target_config.outer_radius();
      const int resized = domain::resize_target(s.target_config, action).outer_radius();
      const int radius = std::clamp(resized, std::min(SET_RADIUS_MIN, current), std::max(SET_RADIUS_MAX, current));
      return placed_by_hand(s, s.target_config.with_outer_radius(radius));
    })->target_config;
  } catch (const std::logic_error& e) {  // an unknown action, or a radius out of range
    return Outcome<TargetConfig>::refused(e.what());
  }
}

// Never refuses for being out of limits: the radius is brought to the nearest one, and the value
// used is returned. Clamping comes before the cast because converting a double too large for an
// int is undefined; the cast drops the fraction, so 120.9 becomes 120 if within limits.
int TargetSetup::set_radius(double radius) {
  const int clamped = static_cast<int>(
      std::clamp(radius, static_cast<double>(SET_RADIUS_MIN), static_cast<double>(SET_RADIUS_MAX)));
  state_.update([&](const AppState& s) { return placed_by_hand(s, s.target_config.with_outer_radius(clamped)); });
  return clamped;
}

Outcome<TargetConfig> TargetSetup::reset_target() {
  try {
    return state_.update([](const AppState& s) {
      // Checked inside the update, so the size used below belongs to the very frame that was
      // tested.
      if (!s.latest_frame || s.latest_frame->empty()) throw NoFrame{};
      return s.with(&AppState::target_config,
                    domain::create_default_config(s.latest_frame->cols, s.latest_frame->rows));
    })->target_config;
  } catch (const NoFrame&) {
    return Outcome<TargetConfig>::refused(NO_FRAME);
  }
}

// The markers are looked for on the camera image itself: the display frame carries the overlay's own marker
// outlines, which spoil a second detection.
Outcome<domain::ArucoDetectionResult> TargetSetup::marker_status() {
  const domain::FramePtr frame = state_.get_state()->latest_raw_frame;
  if (!frame || frame->empty()) return Outcome<domain::ArucoDetectionResult>::refused(NO_FRAME);
  // Only reports what was found; the target is left unchanged.
  return markers_.search(frame);
}

Outcome<MarkerPlacement> TargetSetup::apply_markers() {
  const domain::FramePtr frame = state_.get_state()->latest_raw_frame;
  if (!frame || frame->empty()) return Outcome<MarkerPlacement>::refused(NO_FRAME);
  const domain::ArucoDetectionResult found = markers_.search(frame);
  // Both estimates are needed, and this check is what allows them to be dereferenced in the update
  // below.
  if (!found.estimated_center || !found.estimated_radius)
    return Outcome<MarkerPlacement>::refused("Cannot estimate target position - need at least 3 markers");
  try {
    // The search ran before this update, so the estimate is applied to the target as it is now,
    // not as it was when the frame was taken.
    const auto state = state_.update([&](const AppState& s) {
      return s.with(&AppState::target_config,
                    s.target_config.with_center(found.estimated_center->x, found.estimated_center->y)
                        .with_outer_radius(*found.estimated_radius));
    });
    return MarkerPlacement{state->target_config, found.target_type};
  } catch (const std::invalid_argument& e) {
    return Outcome<MarkerPlacement>::refused(e.what());
  }
}

Outcome<TargetConfig> TargetSetup::save_config() {
  if (!store_) return Outcome<TargetConfig>::refused("No configuration store");
  // A copy is taken first and saved outside any update, so slow storage does not hold up the
  // state. The returned target is the one written, even if the state has changed since.
  const TargetConfig config = state_.get_state()->target_config;
  try {
    store_->save(config);
  } catch (const std::exception& e) {
    return Outcome<TargetConfig>::refused(e.what());
  }
  return config;
}

}  // namespace quelzo::application
