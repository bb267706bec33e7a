#include "quelzo/adapters/http_api.hpp"

#include <unistd.h>

#include <thread>

#include "quelzo/adapters/response_utils.hpp"
#include "quelzo/adapters/routes/status.hpp"
#include "quelzo/adapters/routes/stream_routes.hpp"
#include "quelzo/adapters/routes/target_routes.hpp"
#include "quelzo/adapters/static_files.hpp"
#include "quelzo/application/video_pipeline.hpp"
#include "quelzo/domain/state.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::adapters {

void setup_core_routes(Router& router, domain::StateManager& state_manager, std::function<void()> request_shutdown,
                       routes::BuildInfo build_info) {
  auto log = logging::get_logger("adapters.http_api");
  domain::StateManager* state = &state_manager;

  router.post("/api/shutdown").handle([log, request_shutdown](const RouteRequest&) {
    log->info("Shutdown requested via API");
    if (request_shutdown) request_shutdown();
    return success_response("Shutting down...");
  });

  router.get("/api/status").handle(
      [state, build_info](const RouteRequest&) { return routes::status_payload(*state, build_info); });
}

APIServer::APIServer(application::VideoProcessor& video_processor, APIServerOptions options)
    : video_processor_(video_processor),
      state_manager_(video_processor.state_manager()),
      options_(std::move(options)) {
  connect_match_service();

  app_ = std::make_unique<HttpApplication>(CorsPolicy::for_product(options_.http_port, FRONTEND_DEV_SERVER_PORT, options_.local_ip),
                                           options_.limits);
  Router& router = app_->router();

  setup_core_routes(router, state_manager_, [this] { shutdown_via_api(); }, options_.build_info);

  // Route groups, in this order; the groups still to come take their places in it.
  routes::setup_stream_routes(router, state_manager_);
  routes::setup_target_routes(router, state_manager_, {options_.save_target_config});
  // 3. rifle calibration routes: setup_calibration_routes(router, state_manager_)
  // 4. cloud-link routes: setup_auth_routes(router)
  // 5. match routes: setup_match_routes(router, state_manager_, match_service)
  // 6. multi-player routes: setup_multi_routes(router, state_manager_, match_service)
  // 7. profile routes: setup_user_routes(router, match_service)
  // 8. challenge and online leaderboard proxy routes: setup_proxy_routes(router)
  // 9. recording routes: setup_recording_routes(router, state_manager_, match_service)
  // 10. history routes: setup_history_routes(router)

  app_->serve_first_frontend(options_.frontend_dirs);
}

void APIServer::connect_match_service() {
  // get_match_service() is connected here with state_manager_.set_match_service(...) once the service exists.
}

void APIServer::shutdown_via_api() {
  video_processor_.stop();
  auto exit_process = options_.exit_process;
  std::thread([exit_process] {
    std::this_thread::sleep_for(SHUTDOWN_EXIT_DELAY);
    if (exit_process) {
      exit_process();
      return;
    }
    logging::flush_all();
    ::_exit(0);
  }).detach();
}

bool APIServer::bind(const std::string& host, int port) { return app_->bind(host, port); }

void APIServer::serve() { app_->listen_after_bind(); }

void APIServer::stop() { app_->stop(); }

}  // namespace quelzo::adapters
