#include "quelzo/domain/state.hpp"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quelzo/domain/scoring.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::domain {
namespace {

using detection::Shot;
using detection::ShotCoord;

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

template <typename T>
std::shared_ptr<const std::vector<T>> appended(const std::shared_ptr<const std::vector<T>>& list, const T& item) {
  auto grown = std::make_shared<std::vector<T>>();
  grown->reserve(list->size() + 1);
  grown->insert(grown->end(), list->begin(), list->end());
  grown->push_back(item);
  return grown;
}

// Whole seconds and the fraction apart: scaling the whole value to nanoseconds in a double loses the last digits
// (1700000000.25 s would land a nanosecond early and read back as .249).
std::chrono::system_clock::time_point to_time_point(double seconds_since_epoch) {
  const double whole = std::floor(seconds_since_epoch);
  const auto nanoseconds = std::chrono::seconds(static_cast<std::int64_t>(whole)) +
                           std::chrono::nanoseconds(std::llround((seconds_since_epoch - whole) * 1e9));
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds));
}

}  // namespace

// --- ProcessingStats, RifleSettings, FrameCandidate ----------------------------------------------------------

nlohmann::ordered_json ProcessingStats::to_dict() const {
  nlohmann::ordered_json out;
  out["fps"] = fps;
  out["frame_count"] = frame_count;
  out["shot_count"] = shot_count;
  out["last_shot_time"] = last_shot_time ? nlohmann::ordered_json(*last_shot_time) : nlohmann::ordered_json(nullptr);
  return out;
}

std::int64_t RifleSettings::effective_cooldown_ns() const { return cooldown_ns.value_or(domain::SHOT_COOLDOWN_NS); }

ShotCoord RifleSettings::apply_offset(ShotCoord position) const {
  return ShotCoord{static_cast<int>(position.x + offset_x), static_cast<int>(position.y + offset_y)};
}

nlohmann::ordered_json FrameCandidate::to_dict() const {
  nlohmann::ordered_json out;
  out["x"] = x;
  out["y"] = y;
  out["confidence"] = confidence;
  out["area"] = area;
  return out;
}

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

AppState AppState::with_frame(FramePtr frame) const {
  AppState next = *this;
  next.latest_frame = std::move(frame);
  return next;
}

AppState AppState::with_raw_frame(FramePtr frame) const {
  AppState next = *this;
  next.latest_raw_frame = std::move(frame);
  return next;
}

AppState AppState::with_frames(FramePtr display_frame, FramePtr raw_frame) const {
  AppState next = *this;
  next.latest_frame = std::move(display_frame);
  next.latest_raw_frame = std::move(raw_frame);
  return next;
}

AppState AppState::with_shot(const Shot& shot) const {
  AppState next = *this;
  next.shots = appended(shots, shot);
  next.stats.shot_count = stats.shot_count + 1;
  next.stats.last_shot_time = shot.timestamp;
  return next;
}

AppState AppState::with_cleared_shots() const {
  AppState next = *this;
  next.shots = empty_shots();
  next.stats.shot_count = 0;
  next.stats.last_shot_time.reset();
  return next;
}

AppState AppState::with_target_config(const TargetConfig& config) const {
  AppState next = *this;
  next.target_config = config;
  return next;
}

AppState AppState::with_calibration_mode(bool enabled) const {
  AppState next = *this;
  next.calibration_mode = enabled;
  return next;
}

AppState AppState::with_aruco_auto_detect(bool enabled) const {
  AppState next = *this;
  next.aruco_auto_detect = enabled;
  return next;
}

AppState AppState::with_stats(const ProcessingStats& new_stats) const {
  AppState next = *this;
  next.stats = new_stats;
  return next;
}

AppState AppState::with_rifle_settings(std::optional<RifleSettings> settings) const {
  AppState next = *this;
  next.rifle_settings = settings;
  return next;
}

AppState AppState::with_rifle_calibration_mode(bool enabled) const {
  AppState next = *this;
  next.rifle_calibration_mode = enabled;
  if (enabled) next.calibration_shots = empty_points();
  return next;
}

AppState AppState::with_rifle_validation_mode(bool enabled) const {
  AppState next = *this;
  next.rifle_validation_mode = enabled;
  return next;
}

AppState AppState::with_calibration_shot(ShotCoord point) const {
  AppState next = *this;
  next.calibration_shots = appended(calibration_shots, point);
  return next;
}

AppState AppState::with_cleared_calibration_shots() const {
  AppState next = *this;
  next.calibration_shots = empty_points();
  return next;
}

AppState AppState::with_last_calibration_shot_removed() const {
  if (calibration_shots->empty()) return *this;
  AppState next = *this;
  next.calibration_shots =
      std::make_shared<const std::vector<ShotCoord>>(calibration_shots->begin(), calibration_shots->end() - 1);
  return next;
}

AppState AppState::with_shooting_zone(ShootingZone zone) const {
  AppState next = *this;
  next.shooting_zone = std::move(zone);
  return next;
}

AppState AppState::with_shooting_box(std::optional<ShootingBox> box) const {
  AppState next = *this;
  next.shooting_box = box;
  return next;
}

AppState AppState::with_selected_shot_indices(std::vector<int> indices) const {
  AppState next = *this;
  next.selected_shot_indices =
      indices.empty() ? empty_indices() : std::make_shared<const std::vector<int>>(std::move(indices));
  return next;
}

AppState AppState::with_show_calibration_shots(bool show) const {
  AppState next = *this;
  next.show_calibration_shots = show;
  return next;
}

// --- StateManager: snapshot ------------------------------------------------------------------------------------

StateManager::StateManager(AppState initial_state)
    : state_(std::make_shared<const AppState>(std::move(initial_state))) {}

std::shared_ptr<const AppState> StateManager::get_state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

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
  return next;
}

// --- Readers ---------------------------------------------------------------------------------------------------

FramePtr StateManager::get_latest_frame() const { return get_state()->latest_frame; }
FramePtr StateManager::get_latest_raw_frame() const { return get_state()->latest_raw_frame; }
ShotList StateManager::get_shots() const { return get_state()->shots; }
TargetConfig StateManager::get_target_config() const { return get_state()->target_config; }
bool StateManager::is_calibration_mode() const { return get_state()->calibration_mode; }
ProcessingStats StateManager::get_stats() const { return get_state()->stats; }
std::optional<RifleSettings> StateManager::get_rifle_settings() const { return get_state()->rifle_settings; }
bool StateManager::is_rifle_calibration_mode() const { return get_state()->rifle_calibration_mode; }
bool StateManager::is_rifle_validation_mode() const { return get_state()->rifle_validation_mode; }
PointList StateManager::get_calibration_shots() const { return get_state()->calibration_shots; }
IndexList StateManager::get_selected_shot_indices() const { return get_state()->selected_shot_indices; }
bool StateManager::is_showing_calibration_shots() const { return get_state()->show_calibration_shots; }
ShootingZone StateManager::get_shooting_zone() const { return get_state()->shooting_zone; }
std::optional<ShootingBox> StateManager::get_shooting_box() const { return get_state()->shooting_box; }
bool StateManager::is_aruco_auto_detect() const { return get_state()->aruco_auto_detect; }

// --- Writers without an event ----------------------------------------------------------------------------------

void StateManager::set_frame(FramePtr frame) {
  update([&](const AppState& s) { return s.with_frame(std::move(frame)); });
}

void StateManager::set_raw_frame(FramePtr frame) {
  update([&](const AppState& s) { return s.with_raw_frame(std::move(frame)); });
}

void StateManager::set_frames(FramePtr display_frame, FramePtr raw_frame) {
  update([&](const AppState& s) { return s.with_frames(std::move(display_frame), std::move(raw_frame)); });
}

void StateManager::set_target_config(const TargetConfig& config) {
  update([&](const AppState& s) { return s.with_target_config(config); });
}

bool StateManager::toggle_calibration_mode() {
  return update([](const AppState& s) { return s.with_calibration_mode(!s.calibration_mode); })->calibration_mode;
}

void StateManager::set_calibration_mode(bool enabled) {
  update([&](const AppState& s) { return s.with_calibration_mode(enabled); });
}

void StateManager::disable_aruco_auto_detect() {
  update([](const AppState& s) { return s.with_aruco_auto_detect(false); });
}

void StateManager::enable_aruco_auto_detect() {
  update([](const AppState& s) { return s.with_aruco_auto_detect(true); });
}

void StateManager::update_stats(const ProcessingStats& stats) {
  update([&](const AppState& s) { return s.with_stats(stats); });
}

void StateManager::set_rifle_settings(std::optional<RifleSettings> settings) {
  update([&](const AppState& s) { return s.with_rifle_settings(settings); });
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

void StateManager::set_rifle_validation_mode(bool enabled) {
  update([&](const AppState& s) { return s.with_rifle_validation_mode(enabled); });
  log()->info("Rifle validation mode: {}", enabled);
}

void StateManager::set_selected_shot_indices(std::vector<int> indices) {
  const std::string text = fmt::format("[{}]", fmt::join(indices, ", "));
  update([&](const AppState& s) { return s.with_selected_shot_indices(std::move(indices)); });
  log()->info("Selected shot indices: {}", text);
}

void StateManager::set_show_calibration_shots(bool show) {
  update([&](const AppState& s) { return s.with_show_calibration_shots(show); });
  log()->info("Show calibration shots: {}", show);
}

// --- Writers with an event -------------------------------------------------------------------------------------

void StateManager::emit(Event event) {
  std::string type = event.type;
  if (!events_.offer(std::move(event))) log()->warn("Event queue full, dropping {} event", type);
}

void StateManager::add_shot(const Shot& shot, std::optional<std::vector<FrameCandidate>> frame_candidates,
                            int best_frame_index) {
  const auto state = update([&](const AppState& s) { return s.with_shot(shot); });
  log()->debug("[SHOT_LIFECYCLE] add_shot: score={} pos={} total_shots={}", shot.score,
               detection::format_coord(shot.adjusted_position), state->shots->size());

  const TargetConfig& target = state->target_config;
  const std::pair<double, double> normalized = pixel_to_normalized(
      shot.adjusted_position, ShotCoord{target.center_x(), target.center_y()}, target.outer_radius());
  const auto [nx, ny] = normalized;
  log()->info("[NORMALIZATION] pos={}, center=({}, {}), radius={}, normalized=({:.3f}, {:.3f})",
              detection::format_coord(shot.adjusted_position), target.center_x(), target.center_y(),
              target.outer_radius(), nx, ny);

  // Browsers hear of the shot before storage is tried, so a storage failure cannot hide it.
  emit(make_shot_detected_event(shot, normalized));
  hand_off(shot, std::move(frame_candidates), best_frame_index);
}

void StateManager::hand_off(const Shot& shot, std::optional<std::vector<FrameCandidate>> frame_candidates,
                            int best_frame_index) {
  MatchServiceHandoff* service = match_service_.load(std::memory_order_acquire);
  if (service == nullptr) return;
  try {
    const bool multi = service->is_multi_mode();
    if (!multi && !service->has_active_round()) return;
    const ShotHandoff handoff{static_cast<double>(shot.adjusted_position.x),
                              static_cast<double>(shot.adjusted_position.y),
                              shot.score,
                              to_time_point(shot.timestamp),
                              std::move(frame_candidates),
                              best_frame_index};
    if (multi) {
      service->persist_shot_multi(handoff);
    } else {
      service->persist_shot(handoff);
    }
  } catch (const std::exception& error) {
    log()->error("Failed to persist shot: {}", error.what());
  } catch (...) {
    log()->error("Failed to persist shot: {}", "unknown error");
  }
}

void StateManager::clear_shots() {
  std::size_t cleared = 0;
  update([&](const AppState& s) {
    cleared = s.shots->size();
    return s.with_cleared_shots();
  });
  log()->info("[SHOT_LIFECYCLE] clear_shots: cleared {} shots", cleared);
  emit(make_clear_event());
}

void StateManager::enter_rifle_calibration() {
  update([](const AppState& s) { return s.with_rifle_calibration_mode(true); });
  log()->info("Entered rifle calibration mode");
  emit(make_rifle_calibration_started_event());
}

void StateManager::exit_rifle_calibration() {
  update([](const AppState& s) { return s.with_rifle_calibration_mode(false); });
  log()->info("Exited rifle calibration mode");
  emit(make_rifle_calibration_stopped_event());
}

void StateManager::add_calibration_shot(ShotCoord position) {
  const auto state = update([&](const AppState& s) { return s.with_calibration_shot(position); });
  const std::size_t count = state->calibration_shots->size();
  log()->info("Calibration shot added: {}, total={}", detection::format_coord(position), count);
  emit(make_calibration_shot_event(position, count));
}

void StateManager::clear_calibration_shots() {
  update([](const AppState& s) { return s.with_cleared_calibration_shots(); });
  log()->info("Calibration shots cleared");
  emit(make_calibration_shots_cleared_event());
}

bool StateManager::remove_last_calibration_shot() {
  // Decided inside the transition, so a concurrent change cannot make it remove a shot it did not see.
  bool removed = false;
  const auto state = update([&](const AppState& s) {
    removed = !s.calibration_shots->empty();
    return s.with_last_calibration_shot_removed();
  });
  if (!removed) return false;
  const std::size_t remaining = state->calibration_shots->size();
  log()->info("Last calibration shot removed, remaining={}", remaining);
  emit(make_calibration_shot_removed_event(remaining));
  return true;
}

void StateManager::set_shooting_zone(std::string_view zone) {
  if (zone != SHOOTING_ZONE_FULL && zone != SHOOTING_ZONE_CENTER) {
    throw std::invalid_argument(fmt::format("Invalid zone: {}. Must be 'full' or 'center'", zone));
  }
  update([&](const AppState& s) { return s.with_shooting_zone(ShootingZone(zone)); });
  log()->info("Shooting zone set to: {}", zone);
  emit(make_shooting_zone_changed_event(zone));
}

void StateManager::set_shooting_box(std::optional<ShootingBox> box) {
  update([&](const AppState& s) { return s.with_shooting_box(box); });
  if (box) {
    log()->info("Shooting box set: ({}, {}) {}x{}", box->x, box->y, box->width, box->height);
  } else {
    log()->info("Shooting box cleared");
  }
  emit(make_shooting_box_changed_event(box));
}

void StateManager::clear_shooting_box() { set_shooting_box(std::nullopt); }

void StateManager::emit_aruco_status(nlohmann::ordered_json data) { emit(make_aruco_status_event(std::move(data))); }

// --- Queries ---------------------------------------------------------------------------------------------------

bool StateManager::is_position_in_shooting_zone(int x, int y) const {
  const auto state = get_state();
  if (state->shooting_zone == SHOOTING_ZONE_FULL) return true;
  if (!state->latest_frame || state->latest_frame->empty()) return true;
  const double w = state->latest_frame->cols;
  const double h = state->latest_frame->rows;
  return 0.25 * w <= x && x <= w - 0.25 * w && 0.25 * h <= y && y <= h - 0.25 * h;
}

bool StateManager::is_position_in_shooting_box(int x, int y) const {
  const auto box = get_shooting_box();
  return !box || box->contains(x, y);
}

std::pair<double, double> StateManager::compute_offset_from_calibration() const {
  const auto state = get_state();
  const auto& shots = *state->calibration_shots;
  if (shots.empty()) return {0.0, 0.0};
  double sum_x = 0.0;
  double sum_y = 0.0;
  for (const ShotCoord& shot : shots) {
    sum_x += shot.x;
    sum_y += shot.y;
  }
  const double n = static_cast<double>(shots.size());
  const double offset_x = state->target_config.center_x() - sum_x / n;
  const double offset_y = state->target_config.center_y() - sum_y / n;
  log()->info("Computed offset from {} shots: ({:.1f}, {:.1f})", shots.size(), offset_x, offset_y);
  return {offset_x, offset_y};
}

// --- Match service and events ----------------------------------------------------------------------------------

void StateManager::set_match_service(MatchServiceHandoff* service) {
  match_service_.store(service, std::memory_order_release);
  if (service != nullptr) log()->info("MatchService connected to StateManager");
}

std::optional<Event> StateManager::get_event(std::chrono::duration<double> timeout) { return events_.take(timeout); }

}  // namespace quelzo::domain
