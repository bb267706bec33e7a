#include "quelzo/adapters/http_api.hpp"

#include <unistd.h>

#include <thread>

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
#include "quelzo/application/match_service.hpp"
#include "quelzo/application/video_pipeline.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::adapters {

void setup_core_routes(Router& router, application::ApplicationCore& core, std::function<void()> request_shutdown,
                       routes::BuildInfo build_info, int ws_port) {
  auto log = logging::get_logger("adapters.http_api");
  const domain::StateManager* state = &core.state();

  router.post("/api/shutdown").handle([log, request_shutdown](const RouteRequest&) {
    log->info("Shutdown requested via API");
    if (request_shutdown) request_shutdown();
    return success_response("Shutting down...");
  });

  router.get("/api/status").handle(
      [state, build_info, ws_port](const RouteRequest&) {
        return routes::status_payload(*state->get_state(), build_info, ws_port);
      });
}

APIServer::APIServer(application::VideoProcessor& video_processor, APIServerOptions options)
    : video_processor_(video_processor),
      core_(video_processor.core()),
      options_(std::move(options)) {
  connect_match_service();

  app_ = std::make_unique<HttpApplication>(CorsPolicy::for_product(options_.http_port, FRONTEND_DEV_SERVER_PORT, options_.local_ip),
                                           options_.limits);
  Router& router = app_->router();

  setup_core_routes(router, core_, [this] { shutdown_via_api(); }, options_.build_info, options_.ws_port);

  // Route groups, in this order.
  routes::setup_stream_routes(router, core_);
  routes::setup_target_routes(router, core_);
  routes::setup_detection_routes(router, core_);
  routes::setup_calibration_routes(router, core_, *options_.profiles);
  routes::setup_auth_routes(router, *options_.auth, *options_.profiles, {.local_ip = options_.local_ip});
  application::MatchService& matches = application::get_match_service();
  routes::setup_match_routes(router, core_, {matches, *options_.profiles, *options_.history, options_.recording.get()});
  routes::setup_multi_routes(router, core_, matches, *options_.profiles);
  routes::setup_user_routes(router, *options_.profiles, *options_.history, *options_.auth);
  routes::setup_proxy_routes(router, *options_.auth, *options_.online);
  if (options_.recording)
    routes::setup_recording_routes(router, core_, *options_.recording,
                                   [service = &matches] {
                                     return routes::PlayingMatch{
                                         service->has_active_match() ? service->current_match_id() : std::nullopt,
                                         service->current_round_number()};
                                   });
  routes::setup_history_routes(router, *options_.history);

  app_->serve_first_frontend(options_.frontend_dirs);
}

void APIServer::connect_match_service() { core_.shots().connect_store(&application::get_match_service().shot_store()); }

void APIServer::shutdown_via_api() {
  video_processor_.stop();
  auto exit_process = options_.exit_process;
  std::thread([exit_process] {
    std::this_thread::sleep_for(SHUTDOWN_EXIT_DELAY);
    // The last shots the processing thread handed over are stored before the process ends.
    application::get_match_service().flush();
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
