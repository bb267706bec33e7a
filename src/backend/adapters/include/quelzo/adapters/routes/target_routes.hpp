#pragma once
// The target group: moving, resizing, resetting and saving the target, and placing it from the printed markers.
// What each change does is the core's target set-up; these routes read the request and write the answer.
#include "quelzo/adapters/routing.hpp"
#include "quelzo/application/core.hpp"

namespace quelzo::adapters::routes {

// The core must outlive the router's server.
void setup_target_routes(Router& router, application::ApplicationCore& core);

}  // namespace quelzo::adapters::routes
