/*
 * Registers the HTTP routes that switch match recording on and off, start a round, list or delete
 * recordings, and serve recorded rounds as video. The plain commands return a JSON value that the
 * router sends; the video routes use raw handlers because they set their own status, headers and
 * file content. A round is first looked up through the playback object, then answered from a file,
 * streamed while its file still grows, or refused with an error envelope. The handlers keep
 * pointers to the objects passed in, so those must stay alive as long as the router can call them.
 */
#include "quelzo/adapters/routes/recording_routes.hpp"

#include <string>

#include "quelzo/adapters/file_answers.hpp"
#include "quelzo/adapters/response_utils.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::adapters::routes {

namespace {

using application::PlayableRound;

// A video's refusal: an error envelope with a status, so that neither a player nor a download takes it for a video.
void refuse_video(HttpResponse& res, int status, const std::string& message) {
  send_json(res, error_response(message), status);
}

// Maps why a round cannot be played to a status: BUSY gives 503, FAILED gives 422, and whatever
// else remains gives 404. The play route tests for NONE before it calls this.
int refusal_status(PlayableRound::Refusal refusal) {
  switch (refusal) {
    case PlayableRound::Refusal::BUSY: return 503;
    case PlayableRound::Refusal::FAILED: return 422;
    default: return 404;
  }
}

// Needs a non-null playback, since the handlers use the pointer without a test;
// setup_recording_routes makes sure of that.
void setup_round_routes(Router& router, application::RoundPlayback* playback) {
  const auto round_number = Param::integer("round_number").at_least(1).within_int();

  router.get("/api/recordings/{match_id}/rounds").handle([playback](const RouteRequest& req) {
    auto rounds = playback->list_rounds(req.path["match_id"].get<std::string>());
    // Only a missing result is an error: a recording that is found but has no rounds is still sent
    // as a list.
    if (!rounds) return error_response(application::RECORDING_NOT_FOUND);
    return std::move(*rounds);
  });

  // The transcode answers from its own thread once a player can start: no I/O thread waits for it.
  router.get("/api/recordings/{match_id}/rounds/{round_number}/play")
      .path(round_number)
      .handle_raw([playback](const RouteRequest& req, HttpResponse& res) {
        const auto round = playback->find_round(req.path["match_id"].get<std::string>(), req.path["round_number"].get<int>());
        if (!round) return refuse_video(res, 404, application::RECORDING_NOT_FOUND);
        // The round and the Range header are copied into the closure, because it may run after
        // this handler has returned and req is gone.
        res.later = [playback, round = *round, range = req.http.get_header_value("Range")](
                        std::function<void(HttpResponse)> send) {
          playback->play(round, [send, range](PlayableRound playable) {
            HttpResponse answer;
            // A finished file is answered according to the Range header, while a growing one is
            // answered without it. When the helper returns false, or neither file is given,
            // control falls through to the refusal below.
            if (playable.finished ? answer_file(range, answer, *playable.finished, WEBM_CONTENT_TYPE)
                                  : playable.growing && answer_growing_file(answer, playable.growing, WEBM_CONTENT_TYPE)) {
              // Never from a browser's cache: the recording may be deleted or its video made meanwhile.
              answer.set_header("Cache-Control", "no-cache");
              return send(std::move(answer));
            }
            // NONE at this point means that playback refused nothing and yet no video could be
            // answered: that becomes a 404 with the general message, since playable.error belongs
            // to a refusal.
            const bool refused = playable.refusal != PlayableRound::Refusal::NONE;
            refuse_video(answer, refused ? refusal_status(playable.refusal) : 404,
                         refused ? playable.error : application::RECORDING_NOT_FOUND);
            send(std::move(answer));
          });
        };
      });

  router.get("/api/recordings/{match_id}/rounds/{round_number}/download")
      .path(round_number)
      .handle_raw([playback](const RouteRequest& req, HttpResponse& res) {
        const int number = req.path["round_number"].get<int>();
        const auto round = playback->find_round(req.path["match_id"].get<std::string>(), number);
        // The round is tested first, because its video path can be read only when it exists.
        if (!round || !answer_file(req.http.get_header_value("Range"), res, round->video, AVI_CONTENT_TYPE))
          return refuse_video(res, 404, application::RECORDING_NOT_FOUND);
        res.set_header("Cache-Control", "no-cache");
        // "attachment" makes a browser save the video instead of opening it in the page.
        res.set_header("Content-Disposition", "attachment; filename=\"" + application::round_video_name(number) + "\"");
      });
}

}  // namespace

void setup_recording_routes(Router& router, application::ApplicationCore& core, application::RecordingService& recording,
                            CurrentMatch current_match, application::RoundPlayback* playback) {
  auto log = logging::get_logger("adapters.routes.recording_routes");
  // Pointers rather than references, so that the handlers can capture them by value and still use
  // them after this function has returned.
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
    // Not an error: the caller learns from the "started" field that nothing was recorded.
    if (!service->recording_enabled()) return success_response("Recording not enabled", {{"started", false}});
    const auto match_id = service->current_match_id();
    // A match recording outlives its match until the next one starts; a round of an ended match would be recorded
    // into a folder that no listing shows.
    const PlayingMatch playing = current_match();
    // Testing match_id first also keeps the *match_id below valid.
    if (!match_id || playing.match_id != match_id) return error_response("No active match for recording");
    // The camera's own image: rounds are recorded without the overlays.
    const auto frame = state->get_state()->latest_raw_frame;
    if (!frame) return error_response("No frame available for recording");
    // Rounds count from 1: a current round of 0 is recorded as round 1, a current round of 3 as
    // round 3.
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

  // Without a playback object the round paths are not registered here at all.
  if (playback) setup_round_routes(router, playback);
}

}  // namespace quelzo::adapters::routes
