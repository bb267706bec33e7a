#pragma once
// The profile group: the local shooter profiles, their link to an online account and their statistics.
#include "quelzo/adapters/routing.hpp"
#include "quelzo/application/history_records.hpp"
#include "quelzo/application/match_service.hpp"
#include "quelzo/application/profile_store.hpp"
#include "quelzo/application/remote_auth.hpp"

namespace quelzo::adapters::routes {

// The profile as clients see it. The cloud token keeps its key but is always null: every client on the network
// may read this answer, and the backend keeps the token for the calls it makes itself. has_cloud_link tells
// whether one is stored.
Json serialize_user(const application::Profile& profile);

// The stores and the manager must outlive the router's server. Unlinking the profile active for cloud calls
// deactivates it in `auth`.
void setup_user_routes(Router& router, application::ProfileStore& profiles, application::HistoryRecords& history,
                       application::RemoteAuthManager& auth, application::MatchService& matches);

}  // namespace quelzo::adapters::routes
