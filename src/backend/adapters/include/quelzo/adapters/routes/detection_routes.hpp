#pragma once
// The detection group: the detection mode and the camera's exposure. What each change does is the core's
// detection control; these routes read the request and write the answer.
#include "quelzo/adapters/routing.hpp"
#include "quelzo/application/core.hpp"

namespace quelzo::adapters::routes {

// {supported, auto_exposure, exposure}; the last two null when the camera does not say.
Json exposure_json(const application::ExposureReport& report);

// The core must outlive the router's server.
void setup_detection_routes(Router& router, application::ApplicationCore& core);

}  // namespace quelzo::adapters::routes
