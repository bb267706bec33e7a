#include "quelzo/adapters/routes/target_routes.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "quelzo/adapters/response_utils.hpp"
#include "quelzo/adapters/serializers.hpp"
#include "quelzo/domain/aruco.hpp"
#include "quelzo/domain/state.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::adapters::routes {
namespace {
using domain::AppState;
using domain::TargetConfig;

// Aborts a transition that finds no frame; the state stays as it was.
struct NoFrame {};

const Json* field(const Json& body, const char* name) {
  auto it = body.find(name);
  return it == body.end() || it->is_null() ? nullptr : &*it;
}

// How a request value reads in a message: texts as they are, anything else as its JSON text.
std::string as_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

int clamp_radius(double value) {
  return static_cast<int>(std::clamp(value, static_cast<double>(SET_RADIUS_MIN), static_cast<double>(SET_RADIUS_MAX)));
}

std::string target_type_text(const std::optional<domain::TargetType>& type) {
  return type ? std::string(domain::to_string(*type)) : std::string("None");
}

}  // namespace

int radius_from_request(const Json& value) {
  if (value.is_number_integer()) {
    return clamp_radius(value.is_number_unsigned() ? static_cast<double>(value.get<std::uint64_t>())
                                                   : static_cast<double>(value.get<std::int64_t>()));
  }
  if (value.is_number_float()) return clamp_radius(std::trunc(value.get<double>()));
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    std::size_t digits = begin;
    const bool negative = digits < end && text[digits] == '-';
    if (digits < end && (text[digits] == '-' || text[digits] == '+')) ++digits;
    const bool whole = digits < end && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(digits),
                                                   text.begin() + static_cast<std::ptrdiff_t>(end),
                                                   [](unsigned char c) { return std::isdigit(c); });
    if (whole) {
      // Any number of digits: a huge value only needs to clamp.
      const std::string number = text.substr(digits, end - digits);
      if (number.size() > 6) return negative ? SET_RADIUS_MIN : SET_RADIUS_MAX;
      const double magnitude = std::stod(number);
      return clamp_radius(negative ? -magnitude : magnitude);
    }
  }
  throw std::invalid_argument(fmt::format("radius is neither a number nor a whole number text: {}", value.dump()));
}

void setup_target_routes(Router& router, domain::StateManager& state_manager, TargetRouteOptions options) {
  auto log = logging::get_logger("adapters.routes.target_routes");
  domain::StateManager* state = &state_manager;
  const auto save_config = options.save_config;

  router.post("/api/save_config").handle([state, log, save_config](const RouteRequest&) {
    try {
      if (!save_config) throw std::runtime_error("No configuration store");
      save_config(state->get_target_config());
    } catch (const std::exception& e) {
      log->error("Failed to save config: {}", e.what());
      return error_response(e.what());
    }
    return success_response("Configuration saved");
  });

  router.post("/api/move_target").body(Body::object()).handle([state, log](const RouteRequest& req) {
    const Json* value = field(req.body, "direction");
    if (!value) return error_response("Missing 'direction' parameter");
    const std::string direction = as_text(*value);
    std::optional<TargetConfig> moved;
    try {
      state->update([&](const AppState& s) {
        moved = domain::move_target(s.target_config, direction);
        return s.with_target_config(*moved).with_aruco_auto_detect(false);
      });
    } catch (const std::invalid_argument& e) {
      return error_response(e.what());
    }
    log->info("Target moved {} to ({}, {})", direction, moved->center_x(), moved->center_y());
    return success_response("Target moved", {{"center", serialize_center(*moved)}});
  });

  router.post("/api/resize_target").body(Body::object()).handle([state, log](const RouteRequest& req) {
    const Json* value = field(req.body, "action");
    if (!value) return error_response("Missing 'action' parameter");
    const std::string action = as_text(*value);
    std::optional<TargetConfig> resized;
    try {
      state->update([&](const AppState& s) {
        resized = domain::resize_target(s.target_config, action);
        return s.with_target_config(*resized).with_aruco_auto_detect(false);
      });
    } catch (const std::invalid_argument& e) {
      return error_response(e.what());
    }
    log->info("Target resized to radius {}", resized->outer_radius());
    return success_response("Target resized", {{"radius", resized->outer_radius()}});
  });

  router.post("/api/set_radius").body(Body::object()).handle([state, log](const RouteRequest& req) {
    const Json* value = field(req.body, "radius");
    if (!value) return error_response("Missing 'radius' parameter");
    const int radius = radius_from_request(*value);  // an unreadable value fails the request (500)
    state->update([&](const AppState& s) {
      return s.with_target_config(s.target_config.with_outer_radius(radius)).with_aruco_auto_detect(false);
    });
    log->info("Target radius set to {}", radius);
    return success_response("Target radius set", {{"radius", radius}});
  });

  router.post("/api/reset_target").handle([state, log](const RouteRequest&) {
    std::optional<TargetConfig> reset;
    try {
      state->update([&](const AppState& s) {
        if (!s.latest_frame || s.latest_frame->empty()) throw NoFrame{};
        reset = domain::create_default_config(s.latest_frame->cols, s.latest_frame->rows);
        return s.with_target_config(*reset);
      });
    } catch (const NoFrame&) {
      return error_response("No frame available");
    }
    log->info("Target reset to center ({}, {})", reset->center_x(), reset->center_y());
    return success_response("Target reset", {{"center", serialize_center(*reset)}});
  });

  // The markers are looked for on the camera image itself: the display frame carries the overlay's own marker
  // outlines, which spoil a second detection.
  router.get("/api/aruco/status").handle([state](const RouteRequest&) {
    const auto frame = state->get_latest_raw_frame();
    if (!frame || frame->empty()) return error_response("No frame available");
    return success_response("ArUco detection complete", domain::detect_aruco_markers(*frame).to_dict());
  });

  router.post("/api/aruco/apply").handle([state, log](const RouteRequest&) {
    const auto frame = state->get_latest_raw_frame();
    if (!frame || frame->empty()) return error_response("No frame available");
    const auto result = domain::detect_aruco_markers(*frame);
    if (!result.estimated_center || !result.estimated_radius)
      return error_response("Cannot estimate target position - need at least 3 markers");
    std::optional<TargetConfig> applied;
    try {
      state->update([&](const AppState& s) {
        applied = s.target_config.with_center(result.estimated_center->x, result.estimated_center->y)
                      .with_outer_radius(*result.estimated_radius);
        return s.with_target_config(*applied);
      });
    } catch (const std::invalid_argument& e) {
      return error_response(e.what());
    }
    log->info("ArUco applied: center=({}, {}), radius={}, type={}", applied->center_x(), applied->center_y(),
              applied->outer_radius(), target_type_text(result.target_type));
    Json target_type = nullptr;
    if (result.target_type) target_type = std::string(domain::to_string(*result.target_type));
    return success_response("ArUco configuration applied", {{"center", serialize_center(*applied)},
                                                             {"radius", applied->outer_radius()},
                                                             {"target_type", target_type}});
  });

  router.post("/api/aruco/enable").handle([state, log](const RouteRequest&) {
    state->update([](const AppState& s) { return s.with_calibration_mode(true).with_aruco_auto_detect(true); });
    log->info("ArUco auto-detect re-enabled");
    return success_response("ArUco auto-detect enabled");
  });
}

}  // namespace quelzo::adapters::routes
