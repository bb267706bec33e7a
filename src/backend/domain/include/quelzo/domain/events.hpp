#pragma once
// Every event the backend sends to browsers. One builder per event type keeps each payload's keys and their order
// in one place.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "quelzo/domain/calibration_analysis.hpp"
#include "quelzo/domain/detection/types.hpp"
#include "quelzo/domain/state.hpp"

namespace quelzo::domain {

inline constexpr const char* EVENT_SHOT_DETECTED = "shot_detected";
inline constexpr const char* EVENT_CLEAR = "clear";
inline constexpr const char* EVENT_RIFLE_CALIBRATION_STARTED = "rifle_calibration_started";
inline constexpr const char* EVENT_RIFLE_CALIBRATION_STOPPED = "rifle_calibration_stopped";
inline constexpr const char* EVENT_CALIBRATION_SHOT = "calibration_shot";
inline constexpr const char* EVENT_CALIBRATION_SHOTS_CLEARED = "calibration_shots_cleared";
inline constexpr const char* EVENT_CALIBRATION_SHOT_REMOVED = "calibration_shot_removed";
inline constexpr const char* EVENT_SHOOTING_ZONE_CHANGED = "shooting_zone_changed";
inline constexpr const char* EVENT_SHOOTING_BOX_CHANGED = "shooting_box_changed";
inline constexpr const char* EVENT_ARUCO_STATUS = "aruco_status";
inline constexpr const char* EVENT_SCENE_TOO_BRIGHT = "scene_too_bright";

inline constexpr const char* EVENT_TYPES[] = {
    EVENT_SHOT_DETECTED,          EVENT_CLEAR,
    EVENT_RIFLE_CALIBRATION_STARTED, EVENT_RIFLE_CALIBRATION_STOPPED,
    EVENT_CALIBRATION_SHOT,       EVENT_CALIBRATION_SHOTS_CLEARED,
    EVENT_CALIBRATION_SHOT_REMOVED, EVENT_SHOOTING_ZONE_CHANGED,
    EVENT_SHOOTING_BOX_CHANGED,   EVENT_ARUCO_STATUS,
    EVENT_SCENE_TOO_BRIGHT,
};

// {type, data}; data is always a JSON object, empty for events that carry nothing.
struct Event {
  std::string type;
  nlohmann::ordered_json data = nlohmann::ordered_json::object();

  // {"type": type, "data": data}: the text sent on the wire.
  nlohmann::ordered_json to_json() const;
  bool operator==(const Event&) const = default;
};

// The shot's to_dict: position, score, timestamp[, detected_position, is_adjusted], normalized_position[, setup].
Event make_shot_detected_event(const detection::Shot& shot);
Event make_clear_event();
Event make_rifle_calibration_started_event();
Event make_rifle_calibration_stopped_event();
// position (the detected one, no offset), count (calibration shots after the change).
Event make_calibration_shot_event(detection::ShotCoord position, std::size_t count);
Event make_calibration_shots_cleared_event();
Event make_calibration_shot_removed_event(std::size_t count);
Event make_shooting_zone_changed_event(ShootingZone zone);
// box {x, y, width, height}, or null when cleared.
Event make_shooting_box_changed_event(const std::optional<ShootingBox>& box);
// The marker result's own form, passed on unchanged.
Event make_aruco_status_event(nlohmann::ordered_json data);
// bright_area_px, box {x, y, width, height} of the bright area.
Event make_scene_too_bright_event(int bright_area_px, const cv::Rect& box);

}  // namespace quelzo::domain
