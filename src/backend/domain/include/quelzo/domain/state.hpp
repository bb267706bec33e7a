#pragma once
// The backend's live state: one immutable snapshot replaced under a lock by pure transitions, the hand-off of
// finished shots to storage, and the events browsers must hear about.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>

#include "quelzo/domain/detector_settings.hpp"
#include "quelzo/domain/calibration_analysis.hpp"
#include "quelzo/domain/detection/types.hpp"
#include "quelzo/domain/events.hpp"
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

// "full" (the whole image) or "center" (the central half in each direction).
using ShootingZone = std::string;
inline constexpr std::string_view SHOOTING_ZONE_FULL = "full";
inline constexpr std::string_view SHOOTING_ZONE_CENTER = "center";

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
  bool rifle_calibration_mode = false;
  bool rifle_validation_mode = false;
  PointList calibration_shots;  // detected positions (no offset), oldest first
  IndexList selected_shot_indices;
  bool show_calibration_shots = false;
  bool aruco_auto_detect = true;
  ShootingZone shooting_zone = std::string(SHOOTING_ZONE_FULL);
  std::optional<ShootingBox> shooting_box;

  explicit AppState(TargetConfig config);
  static AppState create_initial(TargetConfig target_config);

  AppState with_frame(FramePtr frame) const;
  AppState with_raw_frame(FramePtr frame) const;
  AppState with_frames(FramePtr display_frame, FramePtr raw_frame) const;
  AppState with_shot(const detection::Shot& shot) const;
  AppState with_cleared_shots() const;
  AppState with_target_config(const TargetConfig& config) const;
  AppState with_calibration_mode(bool enabled) const;
  AppState with_aruco_auto_detect(bool enabled) const;
  AppState with_stats(const ProcessingStats& new_stats) const;
  AppState with_rifle_settings(std::optional<RifleSettings> settings) const;
  // Entering empties the calibration shots; leaving keeps them.
  AppState with_rifle_calibration_mode(bool enabled) const;
  AppState with_rifle_validation_mode(bool enabled) const;
  AppState with_calibration_shot(detection::ShotCoord point) const;
  AppState with_cleared_calibration_shots() const;
  AppState with_last_calibration_shot_removed() const;
  AppState with_shooting_zone(ShootingZone zone) const;  // unchecked here
  AppState with_shooting_box(std::optional<ShootingBox> box) const;
  AppState with_selected_shot_indices(std::vector<int> indices) const;
  AppState with_show_calibration_shots(bool show) const;
};

// One frame merged into a shot, as the processing thread lists them for storage.
struct FrameCandidate {
  int x = 0;  // detected, without the rifle offset
  int y = 0;
  double confidence = 0.0;
  int area = 0;

  // x, y, confidence, area.
  nlohmann::ordered_json to_dict() const;
  bool operator==(const FrameCandidate&) const = default;
};

// What storage receives for one scored shot.
struct ShotHandoff {
  double x = 0.0;  // adjusted position
  double y = 0.0;
  int points = 0;
  std::chrono::system_clock::time_point timestamp;  // UTC
  std::optional<std::vector<FrameCandidate>> frame_candidates;
  int best_frame_index = 0;
};

// The part of the match service that `add_shot` hands finished shots to. Any of these may throw; the state
// manager logs and swallows the failure.
class MatchServiceHandoff {
 public:
  virtual ~MatchServiceHandoff() = default;
  virtual bool is_multi_mode() = 0;
  virtual bool has_active_round() = 0;
  // True when the shot was stored.
  virtual bool persist_shot(const ShotHandoff& shot) = 0;
  // Stores it for the active player when that player's round is in progress.
  virtual bool persist_shot_multi(const ShotHandoff& shot) = 0;
};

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

  // Readers, each on a fresh snapshot.
  FramePtr get_latest_frame() const;
  FramePtr get_latest_raw_frame() const;
  ShotList get_shots() const;
  TargetConfig get_target_config() const;
  bool is_calibration_mode() const;
  ProcessingStats get_stats() const;
  std::optional<RifleSettings> get_rifle_settings() const;
  bool is_rifle_calibration_mode() const;
  bool is_rifle_validation_mode() const;
  PointList get_calibration_shots() const;
  IndexList get_selected_shot_indices() const;
  bool is_showing_calibration_shots() const;
  ShootingZone get_shooting_zone() const;
  std::optional<ShootingBox> get_shooting_box() const;
  bool is_aruco_auto_detect() const;

  // Writers without an event.
  void set_frame(FramePtr frame);
  void set_raw_frame(FramePtr frame);
  // Both frames of one processed image in one snapshot change.
  void set_frames(FramePtr display_frame, FramePtr raw_frame);
  void set_target_config(const TargetConfig& config);
  // Returns the new value.
  bool toggle_calibration_mode();
  void set_calibration_mode(bool enabled);
  void disable_aruco_auto_detect();
  void enable_aruco_auto_detect();
  void update_stats(const ProcessingStats& stats);
  void set_rifle_settings(std::optional<RifleSettings> settings);
  void set_rifle_validation_mode(bool enabled);
  void set_selected_shot_indices(std::vector<int> indices);
  void set_show_calibration_shots(bool show);

  // Writers that queue an event.
  void add_shot(const detection::Shot& shot, std::optional<std::vector<FrameCandidate>> frame_candidates = std::nullopt,
                int best_frame_index = 0);
  void clear_shots();
  void enter_rifle_calibration();
  void exit_rifle_calibration();
  void add_calibration_shot(detection::ShotCoord position);
  void clear_calibration_shots();
  // False, with no change and no event, when there was none.
  bool remove_last_calibration_shot();
  // Throws std::invalid_argument "Invalid zone: {zone}. Must be 'full' or 'center'" and changes nothing for any
  // other zone.
  void set_shooting_zone(std::string_view zone);
  void set_shooting_box(std::optional<ShootingBox> box);
  void clear_shooting_box();
  void emit_aruco_status(nlohmann::ordered_json data);

  // Queries.
  bool is_position_in_shooting_zone(int x, int y) const;
  bool is_position_in_shooting_box(int x, int y) const;
  // Target centre minus the mean calibration shot, unrounded; (0, 0) without calibration shots.
  std::pair<double, double> compute_offset_from_calibration() const;

  // The service `add_shot` hands shots to; null disconnects. It must outlive this manager or be disconnected first.
  void set_match_service(MatchServiceHandoff* service);

  // The oldest queued event, waiting at most `timeout`; absent when none arrived.
  std::optional<Event> get_event(std::chrono::duration<double> timeout = std::chrono::duration<double>(0.1));
  std::size_t queued_event_count() const { return events_.size(); }

 private:
  // Queues outside the state lock; a full queue drops the event with a warning.
  void emit(Event event);
  void hand_off(const detection::Shot& shot, std::optional<std::vector<FrameCandidate>> frame_candidates,
                int best_frame_index);

  mutable std::mutex mutex_;
  std::shared_ptr<const AppState> state_;
  EventQueue events_;
  std::atomic<MatchServiceHandoff*> match_service_{nullptr};
};

}  // namespace quelzo::domain
