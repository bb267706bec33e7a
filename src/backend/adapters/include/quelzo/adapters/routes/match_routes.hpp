#pragma once
// The match group: the solo activity (training session, match, rounds), its live position, and the stored matches,
// a shooter's history and the local leaderboard. It clears the live shots, loads the shooter's rifle settings and
// drives the round recording.
#include <optional>
#include <string>

#include "quelzo/adapters/routing.hpp"
#include "quelzo/application/core.hpp"
#include "quelzo/application/match_service.hpp"
#include "quelzo/application/profile_store.hpp"
#include "quelzo/application/recording_service.hpp"

namespace quelzo::adapters::routes {

struct MatchRouteServices {
  application::MatchService& matches;
  application::ProfileStore& profiles;
  application::RecordingService* recording = nullptr;  // none: nothing is recorded
};

// What loading a profile's rifle settings found, for the caller's log lines.
struct LoadedRifleSettings {
  std::optional<application::Profile> profile;  // absent: no such profile, or it could not be read
  bool loaded = false;                          // it had an offset or a cooldown
  std::string error;                            // why it could not be read
};

// The profile's offset and cooldown become the rifle settings when it has either; otherwise, and when the profile
// cannot be read, the rifle settings are cleared.
LoadedRifleSettings load_rifle_settings(application::ApplicationCore& core, application::ProfileStore& profiles,
                                        const std::string& profile_id);

// Everything given must outlive the router's server.
void setup_match_routes(Router& router, application::ApplicationCore& core, MatchRouteServices services);

}  // namespace quelzo::adapters::routes
