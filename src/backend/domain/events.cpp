/*
 * Builds the domain's events, each a type string paired with a JSON payload, from detection,
 * calibration and target data. The factories keep no state and only return the Event; to_json then
 * wraps it in the outer {type, data} object.
 */
#include "quelzo/domain/events.hpp"

namespace quelzo::domain {
namespace {

// The explicit object makes the payload serialise as {}; a default-constructed json would give
// null.
Event bare_event(const char* type) { return Event{type, nlohmann::ordered_json::object()}; }

}  // namespace

nlohmann::ordered_json Event::to_json() const {
  // Starts as null and turns into an object at the first key; ordered_json keeps insertion order,
  // so type precedes data.
  nlohmann::ordered_json out;
  out["type"] = type;
  out["data"] = data;
  return out;
}

Event make_shot_detected_event(const detection::Shot& shot) {
  return Event{EVENT_SHOT_DETECTED, shot.to_dict()};
}

Event make_clear_event() { return bare_event(EVENT_CLEAR); }

Event make_rifle_calibration_started_event() { return bare_event(EVENT_RIFLE_CALIBRATION_STARTED); }

Event make_rifle_calibration_stopped_event() { return bare_event(EVENT_RIFLE_CALIBRATION_STOPPED); }

Event make_calibration_shot_event(detection::ShotCoord position, std::size_t count) {
  nlohmann::ordered_json data;
  data["position"] = position.to_dict();
  data["count"] = count;
  return Event{EVENT_CALIBRATION_SHOT, std::move(data)};
}

Event make_calibration_shots_cleared_event() { return bare_event(EVENT_CALIBRATION_SHOTS_CLEARED); }

Event make_calibration_shot_removed_event(std::size_t count) {
  nlohmann::ordered_json data;
  data["count"] = count;
  return Event{EVENT_CALIBRATION_SHOT_REMOVED, std::move(data)};
}

Event make_shooting_zone_changed_event(ShootingZone zone) {
  nlohmann::ordered_json data;
  data["zone"] = std::string(to_string(zone));
  return Event{EVENT_SHOOTING_ZONE_CHANGED, std::move(data)};
}

Event make_shooting_box_changed_event(const std::optional<ShootingBox>& box) {
  nlohmann::ordered_json data;
  // Without a box the key stays, holding null.
  data["box"] = box ? box->to_dict() : nlohmann::ordered_json(nullptr);
  return Event{EVENT_SHOOTING_BOX_CHANGED, std::move(data)};
}

Event make_aruco_status_event(nlohmann::ordered_json data) {
  // Only null is replaced, so an array or scalar passes through unchanged.
  if (data.is_null()) data = nlohmann::ordered_json::object();
  return Event{EVENT_ARUCO_STATUS, std::move(data)};
}

Event make_scene_too_bright_event(int bright_area_px, const cv::Rect& box) {
  nlohmann::ordered_json data;
  data["bright_area_px"] = bright_area_px;
  // Borrows ShootingBox for its key layout: Rect(10, 20, 30, 40) gives x 10, y 20, width 30,
  // height 40.
  data["box"] = ShootingBox{box.x, box.y, box.width, box.height}.to_dict();
  return Event{EVENT_SCENE_TOO_BRIGHT, std::move(data)};
}

}  // namespace quelzo::domain
