#include "quelzo/adapters/routes/stream_routes.hpp"

#include <string>

#include "quelzo/adapters/response_utils.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::adapters::routes {
namespace video = application::video;

void setup_stream_routes(Router& router, application::ApplicationCore& core, StreamRouteOptions options) {
  auto log = logging::get_logger("adapters.routes.stream_routes");
  auto cache = options.part_cache ? options.part_cache : video::shared_mjpeg_part_cache();
  application::ApplicationCore* app = &core;

  router.get("/video_feed").handle_raw([app, cache](const RouteRequest&, HttpResponse& res) {
    video::StreamOptions stream_options;
    stream_options.cache = cache;
    auto stream = std::make_shared<video::MjpegStream>(video::stream_source_from(app->state()), std::move(stream_options));
    // The server takes a step whenever the last one's wait is over and waits on a timer in between, so a viewer
    // holds no thread. The stream ends when the viewer leaves or the stream fails.
    res.set_stream(std::string(video::MJPEG_CONTENT_TYPE), [stream] {
      auto step = stream->poll();
      return StreamStep{std::move(step.part), step.wait, step.ended};
    });
  });

  router.post("/api/clear_shots").handle([app, log](const RouteRequest&) {
    app->shots().clear_shots();
    log->info("Shots cleared via API");
    return success_response("Shots cleared");
  });

  router.post("/api/calibrate").handle([app, log](const RouteRequest&) {
    const bool calibration_mode = app->targets().toggle_calibration_mode();
    log->info("Calibration mode: {}", calibration_mode);
    return success_response("Calibration mode toggled", {{"calibration_mode", calibration_mode}});
  });
}

}  // namespace quelzo::adapters::routes
