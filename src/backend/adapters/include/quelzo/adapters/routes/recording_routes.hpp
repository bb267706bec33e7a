#pragma once
// The recording group: round recording on and off, the recording of the current round once its countdown has
// ended, its status, and the finished recordings.
#include <functional>
#include <optional>
#include <string>

#include "quelzo/adapters/routing.hpp"
#include "quelzo/application/core.hpp"
#include "quelzo/application/recording_service.hpp"

namespace quelzo::adapters::routes {

// The match being shot: its id while it is playing (absent otherwise) and the number of its current round (0 when
// there is none).
struct PlayingMatch {
  std::optional<std::string> match_id;
  int round_number = 0;
};
using CurrentMatch = std::function<PlayingMatch()>;

// The core and the service must outlive the router's server.
void setup_recording_routes(Router& router, application::ApplicationCore& core, application::RecordingService& recording,
                            CurrentMatch current_match);

}  // namespace quelzo::adapters::routes
