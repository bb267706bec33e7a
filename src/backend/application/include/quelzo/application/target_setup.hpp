#pragma once
// Putting the target in place: the set-up mode, moving and resizing it by hand, placing it from the printed markers,
// and keeping it between runs. Each change derives the new configuration from the current one in one state
// transition, so two requests at once cannot lose each other's change; a refused change leaves the state as it was.
#include <memory>
#include <optional>
#include <string_view>

#include "quelzo/application/marker_tracker.hpp"
#include "quelzo/application/outcome.hpp"
#include "quelzo/application/target_config_store.hpp"
#include "quelzo/domain/aruco.hpp"
#include "quelzo/domain/state.hpp"
#include "quelzo/domain/target.hpp"

namespace quelzo::application {

// The radius a hand-made change may give the target.
inline constexpr int SET_RADIUS_MIN = 20;
inline constexpr int SET_RADIUS_MAX = 400;

// Where the markers put the target, and which kind they say it is.
struct MarkerPlacement {
  domain::TargetConfig config;
  std::optional<domain::TargetType> target_type;
};

class TargetSetup {
 public:
  // Without a store, saving is refused.
  TargetSetup(domain::StateManager& state, MarkerTracker& markers, std::shared_ptr<TargetConfigStore> store);
  TargetSetup(const TargetSetup&) = delete;
  TargetSetup& operator=(const TargetSetup&) = delete;

  // Inverts the set-up mode and returns the new value.
  bool toggle_calibration_mode();
  // Set-up mode and marker auto-detection back on.
  void enable_marker_auto_detect();

  // Hand-made changes switch marker auto-detection off, so that the video shows the configured circle. A change
  // that would take the centre or the radius out of what a pixel coordinate holds is refused.
  Outcome<domain::TargetConfig> move_target(std::string_view direction);
  // The radius stays within SET_RADIUS_MIN .. SET_RADIUS_MAX; one already outside that range (from the markers or
  // the file) is not taken further out.
  Outcome<domain::TargetConfig> resize_target(std::string_view action);
  // Clamped to SET_RADIUS_MIN .. SET_RADIUS_MAX; returns the radius stored.
  int set_radius(double radius);

  // The default configuration for the latest frame's size; refused before the first frame.
  Outcome<domain::TargetConfig> reset_target();
  // The markers on the latest camera image; refused before the first frame.
  Outcome<domain::ArucoDetectionResult> marker_status();
  // The markers' estimate becomes the target's centre and radius; refused before the first frame and with fewer
  // than three markers in view.
  Outcome<MarkerPlacement> apply_markers();

  // The current configuration, through the store.
  Outcome<domain::TargetConfig> save_config();

 private:
  domain::StateManager& state_;
  MarkerTracker& markers_;
  std::shared_ptr<TargetConfigStore> store_;
};

}  // namespace quelzo::application
