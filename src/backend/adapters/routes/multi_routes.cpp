/*
 * Starts a local multiplayer game, passes the turn between its players and ends it with their
 * results. Start and switch follow the same order: check the input, ask MatchService whether it
 * would refuse, clear the live shots, load the player's rifle settings, and only then change the
 * game. That order matters because shots and rifle settings are shared live state, which a refused
 * request must not disturb. Ending first turns the optional results into a checked map, then hands
 * it to the service.
 */
#include "quelzo/adapters/routes/multi_routes.hpp"

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quelzo/adapters/middleware.hpp"
#include "quelzo/adapters/response_utils.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::adapters::routes {
namespace {

// {"<id>": {"final_score": n, "final_time": t?}, ...}; the refusal's text otherwise.
std::optional<std::map<std::string, application::PlayerResult>> player_results(const Json& value, std::string& error) {
  // An empty map is a valid result and means that no results were sent; nullopt means the input
  // was refused and error has been filled in. Callers must test the optional itself and not
  // whether the map is empty.
  std::map<std::string, application::PlayerResult> results;
  if (value.is_null()) return results;
  if (!value.is_object()) {
    error = "player_results must be an object";
    return std::nullopt;
  }
  // Both checks are built once and applied to each player. Scores may be negative, down to
  // -1000000, whereas times start at 0.
  const auto score = Param::integer("final_score").range(-1'000'000, 1'000'000);
  const auto time = Param::integer("final_time").within_int().at_least(0);
  for (const auto& [player, result] : value.items()) {
    // One bad entry refuses the whole request, so the service does not receive results for just
    // some of the players.
    if (!result.is_object()) {
      error = fmt::format("Invalid result for player {}", client_text(player));
      return std::nullopt;
    }
    application::PlayerResult parsed;
    // A missing or null score is no error; the player keeps the default of PlayerResult. The time
    // below is treated alike.
    if (const auto it = result.find("final_score"); it != result.end() && !it->is_null()) {
      const auto checked = score.check_json(*it);
      // A score of 1000001 fails the range and stops here, with the player and the reason in the
      // message. Because of that range, the narrowing to int below cannot overflow.
      if (!checked.value) {
        error = fmt::format("Invalid final_score for player {}: {}", client_text(player), checked.error);
        return std::nullopt;
      }
      parsed.final_score = checked.value->get<int>();
    }
    if (const auto it = result.find("final_time"); it != result.end() && !it->is_null()) {
      const auto checked = time.check_json(*it);
      if (!checked.value) {
        error = fmt::format("Invalid final_time for player {}: {}", client_text(player), checked.error);
        return std::nullopt;
      }
      parsed.final_time = checked.value->get<int>();
    }
    results[player] = parsed;
  }
  return results;
}

}  // namespace

void setup_multi_routes(Router& router, application::ApplicationCore& core, application::MatchService& matches,
                        application::ProfileStore& profiles) {
  auto log = logging::get_logger("adapters.routes.multi_routes");
  application::ApplicationCore* live = &core;
  application::MatchService* service = &matches;
  application::ProfileStore* store = &profiles;

  router.post("/api/multi/start")
      .body(Body::object()
                .field(Param::any("player_ids").optional())
                .field(Param::text("game_type").optional())
                .field(Param::integer("nb_rounds").within_int().fallback(1)))
      .handle([live, service, store, log](const RouteRequest& req) {
        std::vector<std::string> player_ids;
        // A missing player_ids, or one that is not a list, leaves the vector empty and is then
        // answered by the message about needing two players.
        if (const auto it = req.body.find("player_ids"); it != req.body.end() && it->is_array())
          for (const auto& id : *it) {
            // Checked before get, which would throw on a number; ["a", 5] is refused as a whole.
            if (!id.is_string()) return error_response("player_ids must be a list of profile ids");
            player_ids.push_back(id.get<std::string>());
          }
        if (player_ids.size() < 2) return error_response("At least 2 player_ids required");
        const auto game_type = given_text(req.body, "game_type");
        if (!game_type) return error_response("game_type is required");
        // Refused before anything changes: the live series, the rifle settings and the rows stay as they are.
        for (const std::string& id : player_ids)
          if (!store->get(id)) return error_response(fmt::format("Player not found: {}", id));
        // The service is asked in advance because start_multi_game, which could refuse as well,
        // runs only after the shots have been cleared.
        if (const auto refusal = service->multi_start_refusal()) return error_response(*refusal);
        // Uses the same four keys as the training session configuration, taken from the target as
        // it is now.
        const auto target = live->state().get_state()->target_config;
        const Json config = {{"center_x", target.center_x()},
                             {"center_y", target.center_y()},
                             {"outer_radius", target.outer_radius()},
                             {"score_zones", target.score_zones()}};
        log->info("[SHOT_LIFECYCLE] /api/multi/start: clearing shots before multi-game");
        live->shots().clear_shots();
        // The first id in the list supplies the rifle settings; the other players get theirs when
        // the turn is switched to them.
        const auto rifle = load_rifle_settings(*live, *store, player_ids.front());
        if (rifle.loaded)
          log->info("Loaded rifle settings for {}: offset=({}, {})", rifle.profile->name,
                    real(rifle.profile->rifle_offset_x), real(rifle.profile->rifle_offset_y));
        // An unreadable profile only costs the rifle settings; the game is started all the same.
        if (!rifle.error.empty()) log->warn("Failed to load rifle settings for first player: {}", rifle.error);
        try {
          const auto game = service->start_multi_game(player_ids, *game_type, req.body["nb_rounds"].get<int>(), config);
          log->info("Multi-game started: {}", game.multi_match_id);
          return success_response("Multi-game started", game.to_dict());
        } catch (const application::MatchServiceError& e) {
          // A refusal is answered without an error log entry, unlike the general failure below.
          return error_response(e.what());
        } catch (const std::exception& e) {
          log->error("Failed to start multi-game: {}", e.what());
          return error_response(e.what());
        }
      });

  router.post("/api/multi/switch-player")
      .body(Body::object().field(Param::text("player_id").optional()).field(Param::text("next_player_id").optional()))
      .handle([live, service, store, log](const RouteRequest& req) {
        auto player_id = given_text(req.body, "player_id");
        // Either key will do, and player_id wins when both are given.
        if (!player_id) player_id = given_text(req.body, "next_player_id");
        if (!player_id) return error_response("player_id or next_player_id is required");
        // A refused switch leaves the live series and the rifle settings to the player who has them.
        if (const auto refusal = service->switch_refusal(*player_id)) return error_response(*refusal);
        log->info("[SHOT_LIFECYCLE] /api/multi/switch-player: clearing shots for player {}", *player_id);
        live->shots().clear_shots();
        // Replaces the previous player's settings in every case: a player who has none, or whose
        // profile cannot be found or read, shoots with none. The branches below only choose the
        // log line.
        const auto rifle = load_rifle_settings(*live, *store, *player_id);
        // Tested first because a failed lookup also leaves the profile empty and would otherwise
        // be logged as a player not found.
        if (!rifle.error.empty())
          log->warn("Failed to load rifle settings for player {}: {}", *player_id, rifle.error);
        else if (!rifle.profile)
          log->debug("Player {} not found, cleared rifle settings", *player_id);
        else if (rifle.loaded)
          log->info("Loaded rifle settings for {}: offset=({}, {})", rifle.profile->name,
                    real(rifle.profile->rifle_offset_x), real(rifle.profile->rifle_offset_y));
        else
          log->debug("Cleared rifle settings for player {}", *player_id);
        try {
          // The service can turn a switch down in two ways: by returning false, which gets this
          // general message, or by throwing, which carries its own text.
          if (!service->switch_active_player(*player_id)) return error_response("Failed to switch player");
        } catch (const application::MatchServiceError& e) {
          return error_response(e.what());  // refused by the rules: the turn was shot, or the game is over
        }
        log->info("Switched active player to: {}", *player_id);
        return success_response("Player switched", {{"player_id", *player_id}});
      });

  router.post("/api/multi/end")
      .body(Body::object().field(Param::any("player_results").optional()))
      .handle([service, log](const RouteRequest& req) {
        std::string error;
        const auto it = req.body.find("player_results");
        // A missing key is turned into null, so it takes the same path as an explicit null and
        // gives an empty map.
        const auto results = player_results(it == req.body.end() ? Json(nullptr) : *it, error);
        // The shape of the results is judged before the mode, so malformed input gets its own
        // message even when no multiplayer game is running.
        if (!results) return error_response(error);
        if (!service->is_multi_mode()) return error_response("Not in multi-mode");
        try {
          const auto ended = service->end_multi_game(*results);
          // Built once, so the log line and the reply show the same result.
          const Json answer = ended.to_dict();
          log->info("Multi-game ended: {}", answer.dump());
          return success_response("Multi-game ended", answer);
        } catch (const application::MatchServiceError&) {
          // Gives the same answer as the check above, for the case where the service itself
          // refuses to end the game.
          return error_response("Not in multi-mode");
        } catch (const std::exception& e) {
          log->error("Failed to end multi-game: {}", e.what());
          return error_response(e.what());
        }
      });
}

}  // namespace quelzo::adapters::routes
