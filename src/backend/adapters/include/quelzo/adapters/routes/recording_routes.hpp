#pragma once
// The recording group: round recording on and off, the recording of the current round once its countdown has
// ended, its status, and the finished recordings.
#include <functional>

#include "quelzo/adapters/routing.hpp"
#include "quelzo/application/core.hpp"
#include "quelzo/application/recording_service.hpp"

namespace quelzo::adapters::routes {

// The number of the round being shot; 0 when there is none.
using CurrentRoundNumber = std::function<int()>;

// The core and the service must outlive the router's server.
void setup_recording_routes(Router& router, application::ApplicationCore& core, application::RecordingService& recording,
                            CurrentRoundNumber current_round_number);

}  // namespace quelzo::adapters::routes
