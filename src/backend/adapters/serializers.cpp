/*
 * Builds the JSON objects for the target configuration, the storage health and the game state.
 * Each function reads its argument without changing it and returns a new ordered_json, which keeps
 * keys in the order they are inserted, so the order of the assignments is the order of the output.
 */
#include "quelzo/adapters/serializers.hpp"

namespace quelzo::adapters {

nlohmann::ordered_json serialize_target_config(const domain::TargetConfig& config) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["center_x"] = config.center_x();
  out["center_y"] = config.center_y();
  out["outer_radius"] = config.outer_radius();
  return out;
}

nlohmann::ordered_json serialize_center(const domain::TargetConfig& config) {
  return domain::detection::ShotCoord{config.center_x(), config.center_y()}.to_dict();
}

nlohmann::ordered_json serialize_storage_health(const application::StorageHealth& health) {
  using Json = nlohmann::ordered_json;
  // Both branches of each conditional must be Json, since nullptr and the stored value share no
  // other type. While ok is true, reason and message are null even if the struct holds text.
  return {{"ok", health.ok},
          {"reason", health.ok ? Json(nullptr) : Json(health.reason)},
          {"message", health.ok ? Json(nullptr) : Json(health.message)},
          {"queued", health.queued},
          {"overflowed", health.overflowed}};
}

nlohmann::ordered_json serialize_game_state(const application::GameState& game) {
  using Json = nlohmann::ordered_json;
  Json out{{"state", game.state}};
  // An idle game yields the state key alone, so readers must not expect the keys below.
  if (game.state == "idle") return out;
  out["game_type"] = game.game_type;
  out["mode"] = game.mode;
  out["round_number"] = game.round_number;
  out["nb_rounds"] = game.nb_rounds;
  out["shots_counted"] = game.shots_counted;
  out["round_score"] = game.round_score;
  out["match_score"] = game.match_score;
  out["round_started_at"] = game.round_started_at;
  // An unfinished round keeps this key with null, whereas time_left_s, final_time and winner_id
  // are left out when absent.
  out["round_ended_at"] = game.round_ended_at ? Json(*game.round_ended_at) : Json(nullptr);
  out["now"] = game.now;
  if (game.time_left_s) out["time_left_s"] = *game.time_left_s;
  if (game.final_time) out["final_time"] = *game.final_time;
  if (!game.players.empty()) {
    Json players = Json::array();
    for (const auto& p : game.players)
      players.push_back({{"player_id", p.player_id},
                         {"score", p.score},
                         {"final_time", p.final_time ? Json(*p.final_time) : Json(nullptr)},
                         {"active", p.active}});
    out["players"] = std::move(players);
    out["active_player"] = game.active_player ? Json(*game.active_player) : Json(nullptr);
  }
  if (game.winner_id) out["winner_id"] = *game.winner_id;
  return out;
}

}  // namespace quelzo::adapters
