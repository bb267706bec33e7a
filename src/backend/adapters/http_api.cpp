/*
 * Assembles the backend's HTTP interface: it builds the application with its cross-origin policy
 * and limits, registers the API routes on its router, then points it at a front-end folder for
 * requests that no route takes. The constructor does all this before a connection can be accepted.
 * Afterwards the owner calls bind, then serve, which blocks until stop is called from elsewhere.
 * Handlers keep the addresses of the core's state and the match service, so both must outlive the
 * server.
 */
#include "quelzo/adapters/http_api.hpp"

#include "quelzo/adapters/response_utils.hpp"
#include "quelzo/adapters/routes/auth_routes.hpp"
#include "quelzo/adapters/routes/calibration_routes.hpp"
#include "quelzo/adapters/routes/detection_routes.hpp"
#include "quelzo/adapters/routes/history_routes.hpp"
#include "quelzo/adapters/routes/match_routes.hpp"
#include "quelzo/adapters/routes/multi_routes.hpp"
#include "quelzo/adapters/routes/proxy_routes.hpp"
#include "quelzo/adapters/routes/recording_routes.hpp"
#include "quelzo/adapters/routes/status.hpp"
#include "quelzo/adapters/routes/stream_routes.hpp"
#include "quelzo/adapters/routes/target_routes.hpp"
#include "quelzo/adapters/routes/user_routes.hpp"
#include "quelzo/adapters/static_files.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::adapters {

// Registers the two routes that need no more than the core's state and the given callbacks. The
// handlers own copies of the callbacks, while the state is held by address.
void setup_core_routes(Router& router, application::ApplicationCore& core, std::function<void()> request_shutdown,
                       routes::BuildInfo build_info, int ws_port,
                       std::function<std::optional<std::string>()> database_notice,
                       std::function<application::StorageHealth()> storage_health) {
  auto log = logging::get_logger("adapters.http_api");
  const domain::StateManager* state = &core.state();

  router.post("/api/shutdown").handle([log, request_shutdown](const RouteRequest&) {
    log->info("Shutdown requested via API");
    // Runs before the answer is returned, so a callback that blocks holds the answer back. Without
    // a callback the client is still told of success.
    if (request_shutdown) request_shutdown();
    return success_response("Shutting down...");
  });

  router.get("/api/status").handle(
      [state, build_info, ws_port, database_notice, storage_health](const RouteRequest&) {
        // State, notice and storage health are fetched anew for each request; a missing callback
        // counts as no notice or as default health.
        return routes::status_payload(*state->get_state(), build_info, ws_port,
                                      database_notice ? database_notice() : std::nullopt,
                                      storage_health ? storage_health() : application::StorageHealth{});
      });
}

APIServer::APIServer(APIServices services, APIServerOptions options)
    : app_(std::make_unique<HttpApplication>(
          CorsPolicy::for_product(options.http_port,
                                  options.frontend_dev_server ? std::optional<int>(FRONTEND_DEV_SERVER_PORT)
                                                              : std::nullopt,
                                  options.local_ip),
          options.limits)) {
  // Without pairing, the request path skips that check altogether.
  if (options.pairing) app_->require_pairing(*options.pairing);
  Router& router = app_->router();
  application::ApplicationCore& core = services.core;
  application::MatchService& matches = services.matches;

  setup_core_routes(router, core, std::move(options.request_shutdown), options.build_info, options.ws_port,
                    std::move(options.database_notice), [&matches] { return matches.storage_health(); });

  // Route groups, in this order.
  routes::setup_stream_routes(router, core);
  routes::setup_target_routes(router, core);
  routes::setup_detection_routes(router, core);
  routes::setup_calibration_routes(router, core, services.profiles);
  routes::setup_auth_routes(router, services.auth, services.profiles, {.local_ip = options.local_ip, .callback_port = options.oauth_callback_port});
  routes::setup_match_routes(router, core, {matches, services.profiles, services.history, services.recording});
  routes::setup_multi_routes(router, core, matches, services.profiles);
  routes::setup_user_routes(router, services.profiles, services.history, services.auth, services.matches);
  routes::setup_proxy_routes(router, services.auth, services.online);
  // Without a recording service these routes do not exist, and their paths are handled like other
  // unrouted ones.
  if (services.recording)
    routes::setup_recording_routes(router, core, *services.recording,
                                   [service = &matches] {
                                     // The id is passed on only while a match is active, so an id
                                     // left over from an ended match is not reported as playing.
                                     return routes::PlayingMatch{
                                         service->has_active_match() ? service->current_match_id() : std::nullopt,
                                         service->current_round_number()};
                                   });
  routes::setup_history_routes(router, services.history);

  app_->serve_first_frontend(options.frontend_dirs);
}

// False means the address could not be bound and the reason was logged; serve would then return at
// once.
bool APIServer::bind(const std::string& host, int port) { return app_->bind(host, port); }

void APIServer::serve() { app_->listen_after_bind(); }

// May return before the connections are closed; serve returns once they are.
void APIServer::stop() { app_->stop(); }

}  // namespace quelzo::adapters
