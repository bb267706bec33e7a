#pragma once
// The remote authentication manager and the synchronisation service on the settings' base URLs, the HTTP client and
// the given database.
#include <memory>
#include <optional>
#include <string>

#include "quelzo/application/remote_auth.hpp"
#include "quelzo/application/sync_service.hpp"
#include "quelzo/infrastructure/local_db.hpp"
#include "quelzo/infrastructure/settings.hpp"

namespace quelzo::infrastructure {

// The bases: an argument when given, else QUELZO_BACKEND_URL / QUELZO_OAUTH_URL when set and not empty, else the
// build settings' backend URL / the fixed sign-in base. The time-outs of the settings (tests shorten them).
application::RemoteAuthOptions remote_auth_options(const Settings& settings,
                                                   const std::optional<std::string>& backend_url = std::nullopt,
                                                   const std::optional<std::string>& oauth_url = std::nullopt);

// The HTTP client, the callback listener and the system browser.
application::RemoteAuthPorts remote_auth_ports();

std::shared_ptr<application::RemoteAuthManager> make_remote_auth_manager(const Settings& settings);
// Uploads through that manager, on a session of the database opened at its first call.
std::shared_ptr<application::SyncService> make_sync_service(SessionSource sessions,
                                                            std::shared_ptr<application::RemoteAuthManager> auth);

}  // namespace quelzo::infrastructure
