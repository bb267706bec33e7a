#pragma once
// The backend's live state: one immutable snapshot, changed only by pure transitions that return a new one, and the
// holder that replaces it under a lock. What browsers hear about a change and where shots are stored is the
// application's business.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>

#include "quelzo/domain/calibration_analysis.hpp"
#include "quelzo/domain/detection/detection_mode.hpp"
#include "quelzo/domain/detection/types.hpp"
#include "quelzo/domain/detector_settings.hpp"
#include "quelzo/domain/target.hpp"

namespace quelzo::domain {

struct ProcessingStats {
  double fps = 0.0;
  std::int64_t frame_count = 0;
  std::int64_t shot_count = 0;          // moves with the shot list
  std::optional<double> last_shot_time;  // seconds since the epoch

  // fps, frame_count, shot_count, last_shot_time (null when absent).
  nlohmann::ordered_json to_dict() const;
  bool operator==(const ProcessingStats&) const = default;
};

// How the detection sees the scene. The mode is what was asked for; the rest is the processing loop's report.
struct DetectionHealth {
  detection::DetectionMode mode = detection::DetectionMode::AUTO;
  detection::DetectionMode active = detection::DetectionMode::ABSOLUTE;  // the source in charge
  bool scene_too_bright = false;
  int bright_area_px = 0;  // the threshold's largest kept spot in the last frame, 0 without one
  cv::Rect bright_box;     // its bounding box

  // mode, active, scene_too_bright, bright_area_px.
  nlohmann::ordered_json to_dict() const;
  bool operator==(const DetectionHealth&) const = default;
};

// The current shooter's rifle correction.
struct RifleSettings {
  double offset_x = 0.0;  // px, positive moves the shot right
  double offset_y = 0.0;  // px, positive moves the shot down
  std::optional<std::int64_t> cooldown_ns;  // absent: SHOT_COOLDOWN_NS

  std::int64_t effective_cooldown_ns() const;
  // Each coordinate plus its offset, truncated toward zero.
  detection::ShotCoord apply_offset(detection::ShotCoord position) const;
  bool operator==(const RifleSettings&) const = default;
};

// Where shots count: the whole image, or its central half in each direction.
enum class ShootingZone { FULL, CENTER };

// "full" or "center".
std::string_view to_string(ShootingZone zone);
// Absent for any other text.
std::optional<ShootingZone> shooting_zone_from_string(std::string_view text);

// A published frame. Whoever stores one never writes into it again; whoever draws on one clones it first.
using FramePtr = std::shared_ptr<const cv::Mat>;
using ShotList = std::shared_ptr<const std::vector<detection::Shot>>;
using PointList = std::shared_ptr<const std::vector<detection::ShotCoord>>;
using IndexList = std::shared_ptr<const std::vector<int>>;

// Wraps a frame for publication; an empty Mat gives an absent frame.
FramePtr share_frame(cv::Mat frame);

// Immutable snapshot. Lists and frames are shared between snapshots, so a change costs a few pointer copies; the
// list pointers are never null (an empty list is an empty vector).
struct AppState {
  FramePtr latest_frame;      // display frame, overlays drawn; absent until the first one
  FramePtr latest_raw_frame;  // the camera image the display frame was drawn on; absent until the first one
  ShotList shots;             // current series, oldest first
  TargetConfig target_config;
  bool calibration_mode = true;
  ProcessingStats stats;
  std::optional<RifleSettings> rifle_settings;
  std::optional<std::string> rifle_user_id;  // the profile being calibrated or whose settings are in force
  bool rifle_calibration_mode = false;
  bool rifle_validation_mode = false;
  PointList calibration_shots;  // detected positions (no offset), oldest first
  IndexList selected_shot_indices;
  bool show_calibration_shots = false;
  bool aruco_auto_detect = true;
  ShootingZone shooting_zone = ShootingZone::FULL;
  std::optional<ShootingBox> shooting_box;
  DetectionHealth detection;

  explicit AppState(TargetConfig config);
  static AppState create_initial(TargetConfig target_config);

  // A copy with one field replaced: s.with(&AppState::calibration_mode, false). The fields whose change carries a
  // rule of its own (the shot lists, the rifle calibration flag) have the named transitions below.
  template <typename Field, typename Value>
  AppState with(Field AppState::*field, Value&& value) const {
    AppState next = *this;
    next.*field = std::forward<Value>(value);
    return next;
  }

  // Both frames of one processed image in one copy: the processing thread's change for every frame.
  AppState with_frames(FramePtr display_frame, FramePtr raw_frame) const;
  // The shot is appended, the shot count goes up by one and the last shot time becomes the shot's.
  AppState with_shot(const detection::Shot& shot) const;
  // No shots, shot count 0, no last shot time; frame rate and frame count stay.
  AppState with_cleared_shots() const;
  // Entering empties the calibration shots; leaving keeps them.
  AppState with_rifle_calibration_mode(bool enabled) const;
  AppState with_calibration_shot(detection::ShotCoord point) const;
  AppState with_cleared_calibration_shots() const;
  // The same snapshot when there is none.
  AppState with_last_calibration_shot_removed() const;
  AppState with_selected_shot_indices(std::vector<int> indices) const;
  // The loop's report of the scene; the mode asked for stays.
  AppState with_detection_report(const DetectionHealth& report) const;

  // True in zone FULL and before the first frame; otherwise within the central half of the latest frame, bounds
  // included.
  bool is_position_in_shooting_zone(int x, int y) const;
  // True without a box; otherwise within the box, bounds included.
  bool is_position_in_shooting_box(int x, int y) const;
  // Target centre minus the mean calibration shot, unrounded; (0, 0) without calibration shots.
  std::pair<double, double> offset_from_calibration() const;
};

// Holds the current snapshot and replaces it under a lock. Readers take a snapshot and need no lock afterwards.
class StateManager {
 public:
  using Transition = std::function<AppState(const AppState&)>;

  explicit StateManager(AppState initial_state);
  StateManager(const StateManager&) = delete;
  StateManager& operator=(const StateManager&) = delete;

  std::shared_ptr<const AppState> get_state() const;
  // Replaces the snapshot by transition(current) under the lock and returns the new one. The transition must be
  // pure and must not call back into this manager (the lock is not reentrant). A throwing transition changes nothing.
  std::shared_ptr<const AppState> update(const Transition& transition);

  // update() with one field replaced: state.set(&AppState::calibration_mode, false).
  template <typename Field, typename Value>
  std::shared_ptr<const AppState> set(Field AppState::*field, Value&& value) {
    return update([&](const AppState& s) { return s.with(field, std::forward<Value>(value)); });
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const AppState> state_;
};

}  // namespace quelzo::domain
