#pragma once
// JSON forms of domain records that answers carry.
#include <nlohmann/json.hpp>

#include "quelzo/application/game_referee.hpp"
#include "quelzo/application/storage_health.hpp"
#include "quelzo/domain/detection/types.hpp"
#include "quelzo/domain/target.hpp"

namespace quelzo::adapters {

// {center_x, center_y, outer_radius}; diameter and scoring mode are not sent.
nlohmann::ordered_json serialize_target_config(const domain::TargetConfig& config);

// GET /api/game and the "game_state" event: {"state": "idle"} without a game, else state, game_type, mode,
// round_number, nb_rounds, shots_counted, round_score, match_score, round_started_at, round_ended_at, now, then
// time_left_s and final_time where the game has them, and in multi-player players (player_id, score, final_time,
// active), active_player and winner_id once there is one.
nlohmann::ordered_json serialize_game_state(const application::GameState& game);
// {ok, reason, message (null while ok), queued, overflowed}: GET /api/status's "storage" and the "storage_error" event.
nlohmann::ordered_json serialize_storage_health(const application::StorageHealth& health);

// {x, y} of the target centre.
nlohmann::ordered_json serialize_center(const domain::TargetConfig& config);

}  // namespace quelzo::adapters
