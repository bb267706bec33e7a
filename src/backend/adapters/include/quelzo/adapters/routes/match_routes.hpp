#pragma once
// The match group: the solo activity (training session, match, rounds), its live position, and the stored matches,
// a shooter's history and the local leaderboard. It clears the live shots, loads the shooter's rifle settings and
// drives the round recording.
#include <string>

#include "quelzo/adapters/routing.hpp"
#include "quelzo/application/core.hpp"
#include "quelzo/application/history_records.hpp"
#include "quelzo/application/match_service.hpp"
#include "quelzo/application/profile_store.hpp"
#include "quelzo/application/recording_service.hpp"

namespace quelzo::adapters::routes {

struct MatchRouteServices {
  application::MatchService& matches;
  application::ProfileStore& profiles;
  application::HistoryRecords& history;
  application::RecordingService* recording = nullptr;  // none: nothing is recorded
};

// The profile's offset and cooldown become the rifle settings when it has either; otherwise, and when the profile
// cannot be read (logged as "Failed to load rifle settings: <error>"), the rifle settings are cleared.
void load_rifle_settings(application::ApplicationCore& core, application::ProfileStore& profiles,
                         const std::string& profile_id);

// Everything given must outlive the router's server.
void setup_match_routes(Router& router, application::ApplicationCore& core, MatchRouteServices services);

}  // namespace quelzo::adapters::routes
