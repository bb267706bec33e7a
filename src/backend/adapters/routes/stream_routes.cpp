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

  router.get("/video_feed").handle_raw([app, cache](const RouteRequest&, httplib::Response& res) {
    video::StreamOptions stream_options;
    stream_options.cache = cache;
    // Each viewer has a worker thread of its own, so encoding never holds up other requests: no hand-off needed.
    auto stream = std::make_shared<video::MjpegStream>(video::stream_source_from(app->state()), std::move(stream_options));
    res.set_content_provider(
        std::string(video::MJPEG_CONTENT_TYPE),
        [stream](std::size_t, httplib::DataSink& sink) {
          const auto part = stream->next_chunk([&sink] { return sink.is_writable(); });
          // No part: the viewer left while we waited, or the stream failed; either way the answer ends here.
          if (!part) return false;
          return sink.write(part->data(), part->size());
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
