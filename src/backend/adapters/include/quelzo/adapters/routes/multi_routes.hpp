#pragma once
// The multi-player group: a local game of several profiles taking turns, each shooting into a match of their own.
// The front end applies the rules; these routes store, switch the live state to the active player and end the game.
#include "quelzo/adapters/routes/match_routes.hpp"

namespace quelzo::adapters::routes {

// Everything given must outlive the router's server.
void setup_multi_routes(Router& router, application::ApplicationCore& core, application::MatchService& matches,
                        application::ProfileStore& profiles);

}  // namespace quelzo::adapters::routes
