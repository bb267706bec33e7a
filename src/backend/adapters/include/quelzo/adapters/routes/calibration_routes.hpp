#pragma once
// The rifle calibration group: the modes, the calibration shots and their analysis, the rifle offset and cooldown,
// and what the screen shows (selected shots, box, zone). The profiles are read only to start from a shooter's
// stored settings; saving the result into a profile is the profile group's.
#include "quelzo/adapters/routing.hpp"
#include "quelzo/application/core.hpp"
#include "quelzo/application/profile_store.hpp"

namespace quelzo::adapters::routes {

// Offsets and cooldowns beyond these are refused with 422: the processing thread adds offsets to pixel positions and
// multiplies the cooldown into nanoseconds.
inline constexpr double RIFLE_OFFSET_LIMIT_PX = 100'000.0;
inline constexpr double RIFLE_COOLDOWN_MAX_MS = 86'400'000.0;  // a day

// The core and the profiles must outlive the router's server.
void setup_calibration_routes(Router& router, application::ApplicationCore& core, application::ProfileStore& profiles);

}  // namespace quelzo::adapters::routes
