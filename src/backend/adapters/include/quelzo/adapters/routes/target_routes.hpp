#pragma once
// The target group: moving, resizing, resetting and saving the target, and placing it from the printed markers.
// Each change derives the new configuration from the current one and stores it in one state transition, so two
// requests at once cannot lose each other's change.
#include <filesystem>
#include <functional>

#include "quelzo/adapters/routing.hpp"
#include "quelzo/domain/target.hpp"

namespace quelzo::domain {
class StateManager;
}

namespace quelzo::adapters::routes {

inline constexpr int SET_RADIUS_MIN = 20;
inline constexpr int SET_RADIUS_MAX = 400;

struct TargetRouteOptions {
  // Keeps the configuration between runs; throws with the message the answer carries.
  std::function<void(const domain::TargetConfig&)> save_config;
};

void setup_target_routes(Router& router, domain::StateManager& state_manager, TargetRouteOptions options = {});

// The radius of POST /api/set_radius: a number truncated toward zero, or a text holding a whole number, clamped to
// 20 .. 400. Anything else throws std::invalid_argument (the route does not catch it: the answer is 500).
int radius_from_request(const nlohmann::ordered_json& value);

}  // namespace quelzo::adapters::routes
