/*
 * Drives training sessions, matches and rounds over HTTP, and answers queries about their state,
 * results and leaderboards. The usual path is training start, match start, then round complete and
 * round next in turn, match end and training end; MatchService holds that state and refuses steps
 * that do not fit it. Handlers also keep the live shots, the rifle settings and the optional
 * recording in step with it. Most of the changing routes run their work through guarded, which
 * separates refusals from real failures. The helper load_rifle_settings is defined outside the
 * anonymous namespace because the multiplayer routes call it too.
 */
#include "quelzo/adapters/routes/match_routes.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "quelzo/adapters/middleware.hpp"
#include "quelzo/adapters/response_utils.hpp"
#include "quelzo/adapters/serializers.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::adapters::routes {
namespace {

using application::MatchServiceError;

// "SOLO" and "MULTI_LOCAL" as the front end names them; anything else is a solo match.
std::string match_mode(const Json& mode) {
  // The route accepts a mode of whatever JSON type, so the type is tested first; get on a number
  // or an object would throw. A mode of 3 or "solo" therefore gives "solo".
  if (mode.is_string() && mode.get<std::string>() == "MULTI_LOCAL") return "multiplayer_local";
  return "solo";
}

// Points of 9, 7 and 10 give a count of 3, a total of 26, a best of 10, a worst of 7 and an
// average of about 8.67.
application::RoundStats stats_of(const std::vector<application::HistoryShot>& shots) {
  application::RoundStats stats;
  stats.count = static_cast<int>(shots.size());
  // An empty round keeps the default statistics; going on would read front() of an empty vector
  // and divide by zero.
  if (shots.empty()) return stats;
  // Best and worst start from a real shot. Starting worst from zero would leave it at zero however
  // good the shots were.
  stats.best_shot = shots.front().points;
  stats.worst_shot = shots.front().points;
  for (const auto& shot : shots) {
    stats.total_score += shot.points;
    stats.best_shot = std::max(stats.best_shot, shot.points);
    stats.worst_shot = std::min(stats.worst_shot, shot.points);
  }
  // The cast keeps the fraction: 26 over 3 is about 8.67, not 8.
  stats.average_score = static_cast<double>(stats.total_score) / stats.count;
  return stats;
}

// Beyond what an int holds, a limit means what the nearest int means (every row, whichever the sign).
int clamped_limit(const Json& limit) {
  // The clamp is done in 64 bits, before narrowing. A limit of 5000000000 becomes 2147483647,
  // where a plain cast would give 705032704.
  return static_cast<int>(std::clamp<std::int64_t>(limit.get<std::int64_t>(), std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

// Runs a route's work: a missing precondition answers its message, any other failure is logged under `what` too.
template <typename Work>
Json guarded(const logging::Logger& log, const char* what, Work work) {
  // Handlers are tried in order, so the one for refusals has to stay ahead of the general one;
  // otherwise an ordinary refusal could end up in the error log.
  try {
    return work();
  } catch (const MatchServiceError& e) {
    return error_response(e.what());
  } catch (const std::exception& e) {
    log->error("{}: {}", what, e.what());
    return error_response(e.what());
  }
}

}  // namespace

// Makes the calibration match one profile and tells the caller how it went. There are three
// outcomes: loaded is set when the profile has settings, error holds text when the lookup failed,
// and neither is set when the profile is missing or has nothing to apply. Only the first leaves
// rifle settings in place; the others clear what the previous shooter had.
LoadedRifleSettings load_rifle_settings(application::ApplicationCore& core, application::ProfileStore& profiles,
                                        const std::string& profile_id) {
  LoadedRifleSettings result;
  std::optional<domain::RifleSettings> settings;
  try {
    result.profile = profiles.get(profile_id);
    const auto& profile = result.profile;
    // Zero offsets without a cooldown count as no settings. A cooldown alone is enough, even one
    // of 0, because its presence is tested and not its value.
    if (profile && (profile->rifle_offset_x != 0.0 || profile->rifle_offset_y != 0.0 || profile->laser_cooldown_ms)) {
      std::optional<std::int64_t> cooldown_ns;
      // Milliseconds become nanoseconds, so 250 gives 250000000. Widening comes before the
      // multiplication because 3000 ms is already 3000000000 ns, more than a 32-bit int holds.
      if (profile->laser_cooldown_ms) cooldown_ns = std::int64_t{*profile->laser_cooldown_ms} * 1'000'000;
      settings = domain::RifleSettings{profile->rifle_offset_x, profile->rifle_offset_y, cooldown_ns};
      result.loaded = true;
    }
  } catch (const std::exception& e) {
    result.error = e.what();
    // Callers recognise a failure by a non-empty error, so an exception without text must still
    // leave some.
    if (result.error.empty()) result.error = "unknown error";
  }
  // Runs after a failed lookup as well, with both arguments empty, so one shooter's offsets are
  // not applied to the next. The profile id is passed only together with settings.
  core.calibration().set_rifle_settings(settings, settings ? std::optional(profile_id) : std::nullopt);
  return result;
}

void setup_match_routes(Router& router, application::ApplicationCore& core, MatchRouteServices services) {
  auto log = logging::get_logger("adapters.routes.match_routes");
  // Handlers copy these pointers and run long after setup has returned, so the objects behind them
  // must outlive the router.
  application::ApplicationCore* live = &core;
  application::MatchService* matches = &services.matches;
  application::ProfileStore* profiles = &services.profiles;
  application::HistoryRecords* history = &services.history;
  // May be null when there is no recording service, which is why the handlers test it before each
  // use.
  application::RecordingService* recording = services.recording;

  router.post("/api/training/start")
      .body(Body::object().field(Param::text("shooter_id").optional()).field(Param::text("coach_id").optional()))
      .handle([live, matches, profiles, log](const RouteRequest& req) {
        const auto shooter_id = given_text(req.body, "shooter_id");
        // The field is declared optional in the body rule so that a missing id gets this message
        // from the handler.
        if (!shooter_id) return error_response("shooter_id is required");
        // The target is read once and written into the session's configuration, so the session
        // carries the geometry that was set when it started.
        const auto target = live->state().get_state()->target_config;
        Json config = {{"center_x", target.center_x()},
                       {"center_y", target.center_y()},
                       {"outer_radius", target.outer_radius()},
                       {"score_zones", target.score_zones()}};
        // Written out instead of using guarded: here a refusal by the service is logged as an
        // error too.
        try {
          const auto session = matches->start_training_session(*shooter_id, config, given_text(req.body, "coach_id"));
          log->info("Training session started: {}", session.id);
          // Comes after the session has started, so a failed start leaves the calibration as it
          // was.
          const auto rifle = load_rifle_settings(*live, *profiles, *shooter_id);
          if (rifle.loaded)
            log->info("Rifle settings loaded for {}: offset=({}, {}), cooldown={}ms", rifle.profile->name,
                      real(rifle.profile->rifle_offset_x), real(rifle.profile->rifle_offset_y),
                      rifle.profile->laser_cooldown_ms ? std::to_string(*rifle.profile->laser_cooldown_ms) : "None");
          // A profile that cannot be read does not undo the session; it runs without rifle
          // settings and the client still gets a success.
          if (!rifle.error.empty()) log->warn("Failed to load rifle settings: {}", rifle.error);
          return success_response("Training session started", {{"session_id", session.id}});
        } catch (const std::exception& e) {
          log->error("Failed to start training session: {}", e.what());
          return error_response(e.what());
        }
      });

  router.post("/api/training/end").handle([live, matches, log](const RouteRequest&) {
    return guarded(log, "Failed to end training session", [&] {
      const auto session = matches->end_training_session();
      if (!session) return error_response("No active training session");
      // Reached only when a session really ended. The shooter's offsets and cooldown go with it,
      // so later shots are not corrected for someone who has left.
      live->calibration().set_rifle_settings(std::nullopt);
      log->info("Training session ended: {}", session->id);
      return success_response("Training session ended", {{"session_id", session->id}});
    });
  });

  router.post("/api/match/start")
      .body(Body::object()
                .field(Param::text("game_type").optional())
                .field(Param::any("mode").fallback("SOLO"))
                .field(Param::integer("nb_rounds").within_int().fallback(1))
                .field(Param::boolean("is_challenge").fallback(false)))
      .handle([live, matches, recording, log](const RouteRequest& req) {
        const auto game_type = given_text(req.body, "game_type");
        if (!game_type) return error_response("game_type is required");
        log->info("[SHOT_LIFECYCLE] /api/match/start: clearing shots before match start");
        // Done ahead of start_match so that shots fired before the match are not still in the live
        // series when it begins.
        live->shots().clear_shots();
        return guarded(log, "Failed to start match", [&] {
          const auto match = matches->start_match(*game_type, match_mode(req.body["mode"]),
                                                  req.body["nb_rounds"].get<int>(), req.body["is_challenge"].get<bool>());
          log->info("Match started: {}", match.id);
          // Recording needs the id of the match, so it can start only once the match exists.
          if (recording && recording->recording_enabled()) recording->start_match_recording(match.id, *game_type);
          // The round number is asked for after start_match and so belongs to the new match.
          return success_response("Match started",
                                  {{"match_id", match.id}, {"round_number", matches->current_round_number()}});
        });
      });

  router.post("/api/match/end")
      .body(Body::optional_object().field(Param::integer("final_time").within_int().at_least(0).optional()))
      .handle([matches, recording, log](const RouteRequest& req) {
        return guarded(log, "Failed to end match", [&] {
          // The body may be missing, and so may the time in it. Both cases, and an explicit null,
          // reach end_match as no time given.
          std::optional<int> final_time;
          if (const auto it = req.body.find("final_time"); it != req.body.end() && !it->is_null())
            final_time = it->get<int>();
          const auto match = matches->end_match(final_time);
          if (!match) return error_response("No active match");
          // A match without a score is answered as 0 here, while its time stays null when there is
          // none.
          const int final_score = match->final_score.value_or(0);
          log->info("Match ended: {} (score: {}, time: {})", match->id, final_score,
                    match->final_time ? std::to_string(*match->final_time) : "None");
          // A match whose last round was completed before it ended has its videos too: finalise it as well, or
          // it is never listed. Finalising stops a round still being recorded.
          if (recording && recording->has_recorded_rounds(match->id)) recording->finalize_match();
          return success_response("Match ended", {{"match_id", match->id},
                                                  {"final_score", final_score},
                                                  {"final_time", or_null(match->final_time)}});
        });
      });

  router.post("/api/round/complete").handle([matches, history, recording, log](const RouteRequest&) {
    return guarded(log, "Failed to complete round", [&] {
      // The round is completed first; when there is none to complete, the recording is left
      // running.
      const auto round = matches->complete_round();
      if (!round) return error_response("No active round");
      if (recording && recording->is_recording()) recording->stop_round_recording();
      // The statistics come from the stored shots of the completed round, not from the live
      // series, and are read without frames because only the points are used.
      const auto stats = stats_of(history->shots(round->id, false));
      log->info("Round {} completed", round->round_number);
      return success_response("Round completed", {{"round_number", round->round_number}, {"stats", stats.to_dict()}});
    });
  });

  router.post("/api/round/next").handle([live, matches, log](const RouteRequest&) {
    // A round still running keeps its live shots: the refusal changes nothing.
    if (const auto refusal = matches->next_round_refusal()) return error_response(*refusal);
    log->info("[SHOT_LIFECYCLE] /api/round/next: clearing shots before next round");
    live->shots().clear_shots();
    return guarded(log, "Failed to start next round", [&] {
      // Asked separately so that a missing match gets its own message; the empty result below also
      // covers a match that has used up its rounds.
      if (!matches->has_active_match()) return error_response("No active match");
      const auto round = matches->start_next_round();
      if (!round) return error_response("Max rounds reached or no active match");
      log->info("Round {} started", round->round_number);
      return success_response("Round started", {{"round_number", round->round_number}});
    });
  });

  router.get("/api/game").handle([matches](const RouteRequest&) { return serialize_game_state(matches->game_state()); });

  router.get("/api/match/status").handle([matches](const RouteRequest&) {
    // This answer is the bare status without the success envelope. Ids and statistics that do not
    // exist are null, so the same keys are there whether or not a match is running.
    const auto stats = matches->get_current_round_stats();
    Json status = Json::object();
    status["has_training_session"] = matches->is_active();
    status["session_id"] = or_null(matches->current_session_id());
    status["has_match"] = matches->has_active_match();
    status["match_id"] = or_null(matches->current_match_id());
    status["has_round"] = matches->has_active_round();
    status["round_id"] = or_null(matches->current_round_id());
    status["round_number"] = matches->current_round_number();
    status["current_score"] = matches->get_current_match_score();
    status["round_stats"] = stats ? stats->to_dict() : Json(nullptr);
    status["is_multi_mode"] = matches->is_multi_mode();
    status["multi_match_id"] = or_null(matches->multi_match_id());
    return status;
  });

  router.get("/api/matches/{match_id}").handle([matches](const RouteRequest& req) {
    const auto details = matches->get_match_details(req.path["match_id"].get<std::string>());
    // Only the missing match uses the error envelope; found details are returned as the service
    // built them.
    if (!details) return error_response("Match not found");
    return *details;
  });

  router.get("/api/shooter/{shooter_id}/matches")
      .query(Param::text("game_type").optional())
      .query(Param::integer("limit").fallback(20))
      .handle([matches](const RouteRequest& req) {
        std::optional<std::string> game_type;
        if (req.query.contains("game_type")) game_type = req.query["game_type"].get<std::string>();
        // The limit has no range in its rule, so it is clamped before it reaches the int
        // parameter. Left out, it is 20.
        return Json{{"matches", matches->get_shooter_history(req.path["shooter_id"].get<std::string>(), game_type,
                                                             clamped_limit(req.query["limit"]))}};
      });

  router.get("/api/leaderboard/{game_type}")
      .query(Param::integer("nb_rounds").optional())
      .query(Param::boolean("is_challenge").optional())
      .query(Param::integer("limit").fallback(10))
      .handle([matches](const RouteRequest& req) {
        const std::string game_type = req.path["game_type"].get<std::string>();
        std::optional<std::int64_t> nb_rounds;
        // Three cases are kept apart: true, false, and unset when the query does not mention it.
        std::optional<bool> is_challenge;
        // Kept in 64 bits so that the check below can compare it with its own int form. 4294967297
        // would narrow to 1 and list the one-round matches; the two differ, so the leaderboard is
        // empty instead.
        if (req.query.contains("nb_rounds")) nb_rounds = req.query["nb_rounds"].get<std::int64_t>();
        if (req.query.contains("is_challenge")) is_challenge = req.query["is_challenge"].get<bool>();
        // No match is stored with more rounds than an int holds.
        if (nb_rounds && *nb_rounds != static_cast<int>(*nb_rounds))
          return Json{{"leaderboard", Json::array()}, {"game_type", game_type}};
        const auto rounds = nb_rounds ? std::optional<int>(static_cast<int>(*nb_rounds)) : std::nullopt;
        return Json{{"leaderboard", matches->get_leaderboard(game_type, rounds, is_challenge, clamped_limit(req.query["limit"]))},
                    {"game_type", game_type}};
      });
}

}  // namespace quelzo::adapters::routes
