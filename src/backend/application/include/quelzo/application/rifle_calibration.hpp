#pragma once
// Rifle calibration: the shots that find a rifle's offset, the validation that filters them (zone, box), the
// shooter's settings and how the calibration shots are shown. Every change the browsers must hear about queues its
// event.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quelzo/application/event_queue.hpp"
#include "quelzo/application/outcome.hpp"
#include "quelzo/domain/calibration_analysis.hpp"
#include "quelzo/domain/detection/types.hpp"
#include "quelzo/domain/state.hpp"

namespace quelzo::application {

// The offset computed from the selected calibration shots.
struct AutoOffset {
  int used = 0;   // shots the mean was taken over
  int total = 0;  // calibration shots there were
  double offset_x = 0.0;  // whole numbers, ties to even
  double offset_y = 0.0;
};

class RifleCalibration {
 public:
  RifleCalibration(domain::StateManager& state, EventQueue& events);
  RifleCalibration(const RifleCalibration&) = delete;
  RifleCalibration& operator=(const RifleCalibration&) = delete;

  // Entering empties the calibration shots ("rifle_calibration_started"); leaving keeps them
  // ("rifle_calibration_stopped").
  void enter_rifle_calibration();
  void exit_rifle_calibration();
  // "calibration_shot" with the position and the new count.
  void add_calibration_shot(domain::detection::ShotCoord position);
  void clear_calibration_shots();
  // False, with no change and no event, when there was none.
  bool remove_last_calibration_shot();
  // "full" or "center"; any other zone is refused with "Invalid zone: {zone}. Must be 'full' or 'center'".
  Outcome<domain::ShootingZone> set_shooting_zone(std::string_view zone);
  // Absent clears the box; either way "shooting_box_changed".
  void set_shooting_box(std::optional<domain::ShootingBox> box);

  // Changes without an event. The settings and the profile they belong to change together.
  void set_rifle_settings(std::optional<domain::RifleSettings> settings,
                          std::optional<std::string> user_id = std::nullopt);
  void set_rifle_validation_mode(bool enabled);
  void set_selected_shot_indices(std::vector<int> indices);
  void set_show_calibration_shots(bool show);

  // Target centre minus the mean calibration shot, unrounded; (0, 0) without calibration shots.
  std::pair<double, double> compute_offset_from_calibration() const;

  // Each derives the new rifle settings from the current ones in one transition and returns them. Without current
  // settings: adjust starts from (0, 0), adjust and set have no cooldown, set_cooldown has offset (0, 0).
  domain::RifleSettings adjust_offset(double dx, double dy);
  domain::RifleSettings set_offset(double x, double y);
  domain::RifleSettings set_cooldown(std::int64_t cooldown_ns);
  // The target centre minus the mean of the selected calibration shots (all of them when no selected index names
  // one), rounded; the cooldown stays. Refused without calibration shots.
  Outcome<AutoOffset> auto_offset();
  // The best group of five among the calibration shots, one second apart in list order; changes nothing. Refused
  // below three shots.
  Outcome<domain::AnalysisResult> analyze() const;

 private:
  domain::StateManager& state_;
  EventQueue& events_;
};

}  // namespace quelzo::application
