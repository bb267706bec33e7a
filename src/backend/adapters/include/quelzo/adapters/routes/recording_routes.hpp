#pragma once
// The recording group: round recording on and off, the recording of the current round once its countdown has
// ended, its status, and the finished recordings: listed, their rounds played in the browser (as WebM, made on the
// first request) and downloaded as recorded, and deleted.
#include <functional>
#include <optional>
#include <string>

#include "quelzo/adapters/routing.hpp"
#include "quelzo/application/core.hpp"
#include "quelzo/application/recording_service.hpp"
#include "quelzo/application/round_playback.hpp"

namespace quelzo::adapters::routes {

// The match being shot: its id while it is playing (absent otherwise) and the number of its current round (0 when
// there is none).
struct PlayingMatch {
  std::optional<std::string> match_id;
  int round_number = 0;
};
using CurrentMatch = std::function<PlayingMatch()>;

inline constexpr const char* WEBM_CONTENT_TYPE = "video/webm";
inline constexpr const char* AVI_CONTENT_TYPE = "video/x-msvideo";

// The core and the services must outlive the router's server. Without `playback` the rounds are not served.
void setup_recording_routes(Router& router, application::ApplicationCore& core, application::RecordingService& recording,
                            CurrentMatch current_match, application::RoundPlayback* playback = nullptr);

}  // namespace quelzo::adapters::routes
