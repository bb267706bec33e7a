#include "quelzo/adapters/routes/recording_routes.hpp"

#include <string>

#include "quelzo/adapters/response_utils.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::adapters::routes {

void setup_recording_routes(Router& router, application::ApplicationCore& core, application::RecordingService& recording,
                            CurrentMatch current_match) {
  auto log = logging::get_logger("adapters.routes.recording_routes");
  const domain::StateManager* state = &core.state();
  application::RecordingService* service = &recording;

  router.post("/api/recording/enable").handle([service](const RouteRequest&) {
    service->enable();
    return success_response("Recording enabled");
  });

  router.post("/api/recording/disable").handle([service](const RouteRequest&) {
    service->disable();
    return success_response("Recording disabled");
  });

  router.post("/api/recording/start-round").handle([state, service, current_match, log](const RouteRequest&) {
    if (!service->recording_enabled()) return success_response("Recording not enabled", {{"started", false}});
    const auto match_id = service->current_match_id();
    // A match recording outlives its match until the next one starts; a round of an ended match would be recorded
    // into a folder that no listing shows.
    const PlayingMatch playing = current_match();
    if (!match_id || playing.match_id != match_id) return error_response("No active match for recording");
    // The camera's own image: rounds are recorded without the overlays.
    const auto frame = state->get_state()->latest_raw_frame;
    if (!frame) return error_response("No frame available for recording");
    const int round_number = playing.round_number > 0 ? playing.round_number : 1;
    if (!service->start_round_recording(*match_id, round_number, frame->cols, frame->rows))
      return error_response("Failed to start recording");
    log->info("Recording started for round {}", round_number);
    return success_response("Recording started", {{"started", true}, {"round_number", round_number}});
  });

  router.get("/api/recording/status").handle([service](const RouteRequest&) { return service->get_status(); });

  router.get("/api/recordings").handle([service](const RouteRequest&) {
    Json list = Json::array();
    for (auto& recording : service->list_recordings()) list.push_back(std::move(recording));
    return Json{{"recordings", std::move(list)}};
  });

  router.del("/api/recordings/{match_id}").handle([service](const RouteRequest& req) {
    const std::string match_id = req.path["match_id"].get<std::string>();
    if (!service->delete_recording(match_id)) return error_response("Recording not found");
    return success_response("Recording deleted", {{"match_id", match_id}});
  });
}

}  // namespace quelzo::adapters::routes
