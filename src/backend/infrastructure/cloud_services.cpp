/*
 * Builds the cloud services from the settings. remote_auth_options and remote_auth_ports supply
 * what make_remote_auth_manager needs, and the resulting manager can be handed to
 * make_sync_service, which adds an HTTP client of its own and a factory for database records.
 */
#include "quelzo/infrastructure/cloud_services.hpp"

#include "quelzo/infrastructure/local_db.hpp"
#include "quelzo/infrastructure/online_service_client.hpp"
#include "quelzo/infrastructure/sync_records.hpp"

namespace quelzo::infrastructure {

application::RemoteAuthOptions remote_auth_options(const Settings& settings,
                                                   const std::optional<std::string>& backend_url,
                                                   const std::optional<std::string>& oauth_url) {
  application::CloudTimeouts timeouts;
  // Zero or a negative value keeps the defaults of CloudTimeouts; 5000 sets all seven to five
  // seconds.
  if (settings.cloud_timeout_ms > 0) {
    const std::chrono::milliseconds every(settings.cloud_timeout_ms);
    timeouts.token_check = timeouts.after_login = timeouts.login = timeouts.health = timeouts.authorize =
        timeouts.upload = timeouts.proxy = every;
  }
  timeouts.callback_wait = std::chrono::milliseconds(settings.oauth_callback_wait_ms);
  // An argument that is present wins even when its text is empty, as value_or looks only at
  // presence. For OAuth the override setting comes next, then the plain URL.
  return {.backend_url = backend_url.value_or(settings.remote_backend_url),
          .oauth_url = oauth_url.value_or(settings.oauth_url_override.empty() ? settings.oauth_url
                                                                              : settings.oauth_url_override),
          .timeouts = timeouts};
}

application::RemoteAuthPorts remote_auth_ports() {
  return {std::make_shared<HttpOnlineService>(), std::make_shared<HttpCallbackListener>(),
          std::make_shared<XdgBrowserOpener>()};
}

std::shared_ptr<application::RemoteAuthManager> make_remote_auth_manager(const Settings& settings) {
  return std::make_shared<application::RemoteAuthManager>(remote_auth_ports(), remote_auth_options(settings));
}

std::shared_ptr<application::SyncService> make_sync_service(SessionSource sessions,
                                                            std::shared_ptr<application::RemoteAuthManager> auth) {
  // sessions() runs inside the lambda, so every DbSyncRecords gets a session of its own.
  return std::make_shared<application::SyncService>(
      [sessions = std::move(sessions)] { return std::make_unique<DbSyncRecords>(sessions()); }, std::move(auth),
      std::make_shared<HttpOnlineService>());
}

}  // namespace quelzo::infrastructure
