#pragma once
// The cloud-link group: which profile is active for cloud calls, and obtaining cloud credentials by password or by
// browser sign-in, whose outcome the front end polls.
#include <string>

#include "quelzo/adapters/routing.hpp"
#include "quelzo/application/profile_store.hpp"
#include "quelzo/application/remote_auth.hpp"

namespace quelzo::adapters::routes {

struct AuthRouteOptions {
  std::string local_ip = "localhost";  // the callback host the sign-in page sends the browser back to
  int callback_port = application::OAUTH_CALLBACK_PORT;
};

// The manager and the profiles must outlive the router's server.
void setup_auth_routes(Router& router, application::RemoteAuthManager& auth, application::ProfileStore& profiles,
                       AuthRouteOptions options = {});

}  // namespace quelzo::adapters::routes
