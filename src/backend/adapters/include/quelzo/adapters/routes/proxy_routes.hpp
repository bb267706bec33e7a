#pragma once
// The daily challenges and the online leaderboards, passed on to the online service for the profile that is active
// and connected, and its answers passed back.
#include <memory>

#include "quelzo/adapters/routing.hpp"
#include "quelzo/application/online_service.hpp"
#include "quelzo/application/remote_auth.hpp"

namespace quelzo::adapters::routes {

// The manager and the service must outlive the router's server.
void setup_proxy_routes(Router& router, application::RemoteAuthManager& auth, application::OnlineService& service);

}  // namespace quelzo::adapters::routes
