/*
 * Application state is held as immutable snapshots: a with_ method copies the AppState, changes
 * the copy and returns it, so readers of an older snapshot see no change. The copies stay cheap
 * because shot lists, point lists, index lists and frames sit behind shared pointers to const
 * data, and a list is replaced, not edited. StateManager owns the current snapshot; update runs a
 * transition on it under a mutex and swaps the pointer, while get_state hands out a
 * reference-counted pointer that outlives later swaps.
 */
#include "quelzo/domain/state.hpp"

namespace quelzo::domain {
namespace {

using detection::Shot;
using detection::ShotCoord;

// Shared empty lists: a fresh state or a cleared list allocates nothing.
const ShotList& empty_shots() {
  static const ShotList empty = std::make_shared<const std::vector<Shot>>();
  return empty;
}
const PointList& empty_points() {
  static const PointList empty = std::make_shared<const std::vector<ShotCoord>>();
  return empty;
}
const IndexList& empty_indices() {
  static const IndexList empty = std::make_shared<const std::vector<int>>();
  return empty;
}

// Builds a new vector rather than growing the old one, because older snapshots still point at that
// one. The cost is a full copy per added item; reserving size + 1 keeps it to a single allocation.
// The list pointer must not be null, which the constructor ensures by starting from the shared
// empty lists.
template <typename T>
std::shared_ptr<const std::vector<T>> appended(const std::shared_ptr<const std::vector<T>>& list, const T& item) {
  auto grown = std::make_shared<std::vector<T>>();
  grown->reserve(list->size() + 1);
  grown->insert(grown->end(), list->begin(), list->end());
  grown->push_back(item);
  return grown;
}

}  // namespace

// --- ProcessingStats, RifleSettings, ShootingZone ---------------------------------------------------------------

nlohmann::ordered_json ProcessingStats::to_dict() const {
  nlohmann::ordered_json out;
  out["fps"] = fps;
  out["frame_count"] = frame_count;
  out["shot_count"] = shot_count;
  // Both branches are wrapped in ordered_json to give the conditional one type. With no shot yet
  // the key is still written, with a null value.
  out["last_shot_time"] = last_shot_time ? nlohmann::ordered_json(*last_shot_time) : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json DetectionHealth::to_dict() const {
  nlohmann::ordered_json out;
  out["mode"] = mode;
  out["active"] = active;
  out["scene_too_bright"] = scene_too_bright;
  out["bright_area_px"] = bright_area_px;
  return out;
}

// Only an unset cooldown falls back to the default; a stored 0 counts as set and is returned.
std::int64_t RifleSettings::effective_cooldown_ns() const { return cooldown_ns.value_or(domain::SHOT_COOLDOWN_NS); }

// The sum is truncated toward zero, not rounded: 100 + 2.7 gives 102.
ShotCoord RifleSettings::apply_offset(ShotCoord position) const {
  return ShotCoord{static_cast<int>(position.x + offset_x), static_cast<int>(position.y + offset_y)};
}

std::string_view to_string(ShootingZone zone) { return zone == ShootingZone::CENTER ? "center" : "full"; }

// The match is exact and case-sensitive; other text yields nullopt, leaving the caller to choose
// between an error and a default.
std::optional<ShootingZone> shooting_zone_from_string(std::string_view text) {
  if (text == "full") return ShootingZone::FULL;
  if (text == "center") return ShootingZone::CENTER;
  return std::nullopt;
}

// An empty Mat becomes a null pointer, so holders need one test for "no frame". Moving a Mat
// copies no pixels: another header on the same buffer can still change what the shared frame
// shows.
FramePtr share_frame(cv::Mat frame) {
  if (frame.empty()) return nullptr;
  return std::make_shared<const cv::Mat>(std::move(frame));
}

// --- AppState ------------------------------------------------------------------------------------------------

AppState::AppState(TargetConfig config)
    : shots(empty_shots()),
      target_config(std::move(config)),
      calibration_shots(empty_points()),
      selected_shot_indices(empty_indices()) {}

AppState AppState::create_initial(TargetConfig target_config) { return AppState(std::move(target_config)); }

// Both frames are replaced in one step, so a snapshot pairs the two images passed together. A null
// argument clears that frame.
AppState AppState::with_frames(FramePtr display_frame, FramePtr raw_frame) const {
  AppState next = *this;
  next.latest_frame = std::move(display_frame);
  next.latest_raw_frame = std::move(raw_frame);
  return next;
}

// List, counter and last shot time change in the same copy, so a reader cannot see a new shot with
// an old count.
AppState AppState::with_shot(const Shot& shot) const {
  AppState next = *this;
  next.shots = appended(shots, shot);
  next.stats.shot_count = stats.shot_count + 1;
  next.stats.last_shot_time = shot.timestamp;
  return next;
}

// Only the shot figures in stats are reset; fps and frame_count carry on.
AppState AppState::with_cleared_shots() const {
  AppState next = *this;
  next.shots = empty_shots();
  next.stats.shot_count = 0;
  next.stats.last_shot_time.reset();
  return next;
}

AppState AppState::with_rifle_calibration_mode(bool enabled) const {
  AppState next = *this;
  next.rifle_calibration_mode = enabled;
  // Turning the mode on starts a fresh series. Turning it off keeps the points, so
  // offset_from_calibration still works afterwards.
  if (enabled) next.calibration_shots = empty_points();
  return next;
}

AppState AppState::with_calibration_shot(ShotCoord point) const {
  return with(&AppState::calibration_shots, appended(calibration_shots, point));
}

AppState AppState::with_cleared_calibration_shots() const { return with(&AppState::calibration_shots, empty_points()); }

AppState AppState::with_last_calibration_shot_removed() const {
  // Without this check, end() - 1 on an empty list would be undefined.
  if (calibration_shots->empty()) return *this;
  return with(&AppState::calibration_shots,
              std::make_shared<const std::vector<ShotCoord>>(calibration_shots->begin(), calibration_shots->end() - 1));
}

AppState AppState::with_selected_shot_indices(std::vector<int> indices) const {
  return with(&AppState::selected_shot_indices,
              indices.empty() ? empty_indices() : std::make_shared<const std::vector<int>>(std::move(indices)));
}

AppState AppState::with_detection_report(const DetectionHealth& report) const {
  AppState next = *this;
  // The mode already in the state wins over the one in the report, so a report produced before a
  // mode change cannot undo that change.
  const detection::DetectionMode asked = detection.mode;
  next.detection = report;
  next.detection.mode = asked;
  return next;
}

// CENTER covers the middle half of each axis, edges included: in a 640x360 frame x runs from 160
// to 480 and y from 90 to 270. Without a frame there is no size to measure against, so the
// position is accepted.
bool AppState::is_position_in_shooting_zone(int x, int y) const {
  if (shooting_zone == ShootingZone::FULL) return true;
  if (!latest_frame || latest_frame->empty()) return true;
  const double w = latest_frame->cols;
  const double h = latest_frame->rows;
  return 0.25 * w <= x && x <= w - 0.25 * w && 0.25 * h <= y && y <= h - 0.25 * h;
}

bool AppState::is_position_in_shooting_box(int x, int y) const { return !shooting_box || shooting_box->contains(x, y); }

// Offset that moves the mean calibration point onto the target centre. With the centre at (320,
// 180) and points (310, 170) and (314, 178), the mean is (312, 174) and the result (8, 6). An
// empty list gives no shift and avoids dividing by zero.
std::pair<double, double> AppState::offset_from_calibration() const {
  if (calibration_shots->empty()) return {0.0, 0.0};
  double sum_x = 0.0;
  double sum_y = 0.0;
  for (const ShotCoord& shot : *calibration_shots) {
    sum_x += shot.x;
    sum_y += shot.y;
  }
  const double n = static_cast<double>(calibration_shots->size());
  return {target_config.center_x() - sum_x / n, target_config.center_y() - sum_y / n};
}

// --- StateManager --------------------------------------------------------------------------------------------------

StateManager::StateManager(AppState initial_state)
    : state_(std::make_shared<const AppState>(std::move(initial_state))) {}

std::shared_ptr<const AppState> StateManager::get_state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// The transition runs while the lock is held, so concurrent updates apply one after another and
// none is lost; it should be short and work from its argument. If it throws, the exchange has not
// happened and the old state stays current.
std::shared_ptr<const AppState> StateManager::update(const Transition& transition) {
  std::shared_ptr<const AppState> previous;
  std::shared_ptr<const AppState> next;
  {
    std::lock_guard lock(mutex_);
    next = std::make_shared<const AppState>(transition(*state_));
    previous = std::exchange(state_, next);
  }
  // The old snapshot may hold the last reference to a frame: free it outside the lock.
  previous.reset();
  // This is the snapshot made by this call; get_state could already return a newer one.
  return next;
}

}  // namespace quelzo::domain
