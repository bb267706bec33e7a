/*
 * Runs a local game of several players in turns, giving each player a session, a match and rounds
 * of their own, joined by one multi-match row. start() writes the rows and sets the referee going,
 * switch_active_player() hands over the turn, shot_place() says where a shot belongs, and end()
 * settles the results and clears the game. players_ holds copies of each player's stored rows, and
 * active_player_ names whose round takes shots. The methods share the ledger's session and
 * referee, so they rely on the caller holding the operation lock.
 */
#include "quelzo/application/multi_player_games.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "quelzo/domain/referee.hpp"
#include "quelzo/domain_kernel/enums.hpp"

namespace quelzo::application {
using nlohmann::ordered_json;

namespace {

const char* const PLAYING = "playing";
const char* const IN_PROGRESS = "in_progress";
const char* const MULTIPLAYER_LOCAL = "multiplayer_local";

// The refusals of the rules that a caller is told in words; the others are a plain "Failed to switch player".
std::optional<std::string> refusal_text(std::optional<domain::SwitchRefusal> refusal, const std::string& player_id) {
  if (refusal == domain::SwitchRefusal::TURN_ALREADY_SHOT)
    return fmt::format("Player {} has already shot this round", player_id);
  if (refusal == domain::SwitchRefusal::GAME_FINISHED) return "The game is over: end it";
  // Other refusals end up here, as does no refusal at all, so a caller must also look at the
  // refusal itself.
  return std::nullopt;
}

}  // namespace

ordered_json MultiGameStart::to_dict() const {
  ordered_json players = ordered_json::object();
  for (const auto& id : player_order) {
    const MultiPlayerData& data = player_data.at(id);
    players[id] = {{"session_id", data.session_id}, {"match_id", data.match_id}, {"position", data.position}};
  }
  return {{"multi_match_id", multi_match_id}, {"player_data", std::move(players)}};
}

ordered_json MultiGameResults::to_dict() const {
  ordered_json results{{"matches_ended", matches_ended}, {"sync_triggered", sync_triggered}};
  // winner_id is left out when there is no winner, whereas a missing final_time is written as
  // null.
  if (winner_id) results["winner_id"] = *winner_id;
  ordered_json stored = ordered_json::array();
  for (const GamePlayer& p : players)
    stored.push_back({{"player_id", p.player_id},
                      {"final_score", p.score},
                      {"final_time", p.final_time ? ordered_json(*p.final_time) : ordered_json(nullptr)}});
  results["players"] = std::move(stored);
  return results;
}

std::optional<std::string> MultiPlayerGames::multi_match_id() const {
  if (!multi_match_) return std::nullopt;
  return multi_match_->id;
}

// The pointer leads into players_ and lasts until start() or end() replaces or clears the map.
// Null means that the player is not in the game.
MultiPlayerGames::PlayerState* MultiPlayerGames::player(const std::string& player_id) {
  const auto found = players_.find(player_id);
  return found == players_.end() ? nullptr : &found->second;
}

MultiGameStart MultiPlayerGames::start(const std::vector<std::string>& player_ids, const std::string& game_type,
                                       int nb_rounds, const std::string& target_config_json) {
  if (player_ids.size() < 2) throw MatchServiceError("Multi-player game requires at least 2 players");
  if (const auto refusal = start_refusal()) throw MatchServiceError(*refusal);

  MatchStoreSession& store = ledger_.db();
  MultiMatchRecord multi = store.create_multi_match(game_type, nb_rounds, player_ids);
  ledger_.log()->info("Created multi-match: {}", multi.id);

  // New state gathers in locals. If a store call throws, multi_match_ is still empty, and no
  // half-started game stays in memory after the caller's rollback.
  MultiGameStart started{.multi_match_id = multi.id, .player_data = {}, .player_order = {}};
  std::vector<std::string> order;
  std::map<std::string, PlayerState> players;
  int position = 0;
  for (const std::string& player_id : player_ids) {
    ++position;
    const SessionRecord session = store.create_training_session(player_id, target_config_json, std::nullopt);
    const MatchRecord created = store.create_match({.training_session_id = session.id,
                                                    .game_type = game_type,
                                                    .mode = MULTIPLAYER_LOCAL,
                                                    .nb_rounds = nb_rounds,
                                                    .is_challenge = false,
                                                    .multi_match_id = multi.id,
                                                    .player_id = player_id,
                                                    .player_position = position});
    std::optional<MatchRecord> playing = store.update_match_status(created.id, PLAYING);
    if (!playing) throw MatchServiceError(fmt::format("Failed to update match status for player {}", player_id));
    RoundRecord round = store.create_round(playing->id, 1);
    // Players are known by their profile id: one listed twice keeps its first place and its latest rows.
    if (!players.contains(player_id)) order.push_back(player_id);
    players[player_id] = {session, *playing, std::move(round)};
    started.player_data[player_id] = {session.id, playing->id, position};
    ledger_.log()->info("Created multi-game data for player {} (position={})", player_id, position);
  }
  // Every row is written: only now is the game the running one.
  multi_match_ = std::move(multi);
  player_order_ = std::move(order);
  players_ = std::move(players);
  active_player_ = player_ids.front();
  started.player_order = player_order_;
  ledger_.referee().start_turns(game_type, nb_rounds, player_order_, MatchLedger::now_s());
  ledger_.publish_game();
  return started;
}

std::optional<std::string> MultiPlayerGames::start_refusal() const {
  // Two pages starting a game at once start one; the other is told, and the running game keeps its players.
  if (multi_match_) return "A multi-player game is already running: end it first";
  return std::nullopt;
}

std::optional<std::string> MultiPlayerGames::switch_refusal(const std::string& player_id) {
  if (!multi_match_ || player(player_id) == nullptr) return "Failed to switch player";
  // Without turns in the referee, any player of the game may be chosen, as in
  // switch_active_player().
  if (!ledger_.referee().turns()) return std::nullopt;
  // The switch is tried on a copy, so asking changes nothing in the running game.
  GameReferee next = ledger_.referee();
  const domain::SwitchCall call = next.switch_player(player_id, MatchLedger::now_s());
  if (!call.refusal) return std::nullopt;
  return refusal_text(call.refusal, player_id).value_or("Failed to switch player");
}

bool MultiPlayerGames::switch_active_player(const std::string& player_id) {
  if (!multi_match_) {
    ledger_.log()->warn("Not in multi-mode, cannot switch player");
    return false;
  }
  PlayerState* chosen = player(player_id);
  if (chosen == nullptr) {
    ledger_.log()->warn("Player {} not in multi-match", player_id);
    return false;
  }
  GameReferee& referee = ledger_.referee();
  if (!referee.turns()) {  // a game set up only in part
    active_player_ = player_id;
    ledger_.log()->info("Switched active player to: {}", player_id);
    return true;
  }
  // The switch is worked out on a copy, which replaces the referee only after the database writes.
  // If one of them throws, the running referee still has the old turn.
  GameReferee next = referee;
  const domain::SwitchCall call = next.switch_player(player_id, MatchLedger::now_s());
  // Refusals with a text become errors for the caller; the rest return false.
  if (const auto refusal = refusal_text(call.refusal, player_id)) throw MatchServiceError(*refusal);
  if (call.refusal) return false;
  MatchStoreSession& store = ledger_.db();
  // A turn cut short by the hand-over is completed as one the rules end.
  if (call.ended_running_turn) close_turn_by_rule();
  const GameState shown = next.state(MatchLedger::now_s());
  // A round is opened only when the new player's turn is already running. Otherwise active_player_
  // stays as it is, although the referee's new state is still adopted and published.
  if (shown.active_player == player_id && shown.state == "running") {
    // Catches up with the game's round. With the player's round 1 still open and the game in round
    // 2, round 1 is completed here and round 2 created below; if the player already has a row for
    // round 2, neither happens.
    if (chosen->round && chosen->round->status == IN_PROGRESS && chosen->round->round_number < shown.round_number) {
      if (auto completed = store.complete_round(chosen->round->id)) chosen->round = std::move(completed);
    }
    if (!chosen->round || chosen->round->round_number < shown.round_number)
      chosen->round = store.create_round(chosen->match.id, shown.round_number);
    active_player_ = player_id;
  }
  referee = std::move(next);
  ledger_.publish_game();
  ledger_.log()->info("Switched active player to: {}", player_id);
  return true;
}

// Moves one player on without asking the referee or changing the active player. An open round is
// completed before the limit is checked, so the call that hits the limit still closes the last
// round: with nb_rounds 3 and round 3 open, round 3 is completed, next is 4 and nothing is
// returned.
std::optional<RoundRecord> MultiPlayerGames::start_next_round_for_player(const std::string& player_id) {
  PlayerState* chosen = multi_match_ ? player(player_id) : nullptr;
  if (chosen == nullptr) return std::nullopt;
  MatchStoreSession& store = ledger_.db();
  if (chosen->round && chosen->round->status == IN_PROGRESS) {
    if (auto completed = store.complete_round(chosen->round->id)) chosen->round = std::move(completed);
  }
  const int next = (chosen->round ? chosen->round->round_number : 0) + 1;
  if (next > chosen->match.nb_rounds) {
    ledger_.log()->info("Max rounds reached for player {}", player_id);
    return std::nullopt;
  }
  chosen->round = store.create_round(chosen->match.id, next);
  ledger_.log()->info("Started round {} for player {}", next, player_id);
  return chosen->round;
}

// Shots go to the active player's round, and only while it is in progress; otherwise the answer is
// empty and the shot is not stored.
std::optional<ShotPlace> MultiPlayerGames::shot_place() {
  if (!multi_match_ || !active_player_) return std::nullopt;
  PlayerState* active = player(*active_player_);
  if (active == nullptr || !active->round || active->round->status != IN_PROGRESS) {
    ledger_.log()->debug("No active round for player, shot not persisted");
    return std::nullopt;
  }
  return ShotPlace{active->round->id, *active_player_};
}

void MultiPlayerGames::close_turn_by_rule() {
  PlayerState* active = active_player_ ? player(*active_player_) : nullptr;
  // With no round in progress there is nothing to close, so a call after the round is completed
  // writes nothing.
  if (active == nullptr || !active->round || active->round->status != IN_PROGRESS) return;
  if (auto completed = ledger_.db().complete_round(active->round->id)) active->round = std::move(completed);
  ledger_.log()->info("Turn of {} over: round {} completed", *active_player_, active->round->round_number);
}

MultiGameResults MultiPlayerGames::end(const std::map<std::string, PlayerResult>& player_results) {
  if (!multi_match_) throw MatchServiceError("Not in multi-mode");
  MatchStoreSession& store = ledger_.db();
  GameReferee& referee = ledger_.referee();
  MultiGameResults results;
  std::vector<domain::PlayerStanding> standings;
  const auto refereed = referee.standings();
  for (const std::string& player_id : player_order_) {
    PlayerState& playing = players_.at(player_id);
    const auto given = player_results.find(player_id);
    // A player missing from player_results begins with a default result, which the rules may
    // replace below.
    PlayerResult result = given == player_results.end() ? PlayerResult{} : given->second;
    // The rules' result wherever they have one; a body that differs is logged.
    const auto rule = std::find_if(refereed.begin(), refereed.end(),
                                   [&](const domain::PlayerStanding& s) { return s.player_id == player_id; });
    // A player who has not played keeps the given result even if the referee lists a standing.
    if (rule != refereed.end() && referee.has_played(player_id)) {
      // The rules' time wins, and the given one fills in when they have none. If the rules say 42
      // without a time and the caller says 40 with time 900, then 42 and 900 are kept and the
      // difference is logged.
      const std::optional<int> time =
          rule->final_time_cs ? std::optional<int>(static_cast<int>(*rule->final_time_cs)) : result.final_time;
      // The time is compared after that merge, so a given time the rules lack is not a difference
      // in itself.
      if (given != player_results.end() && (result.final_score != rule->final_score || result.final_time != time))
        ledger_.log()->warn("Result for player {} given as score={}, time={}; the rules' score={}, time={} kept",
                            player_id, result.final_score, text_or_none(result.final_time), rule->final_score,
                            text_or_none(time));
      result = {rule->final_score, time};
    }
    if (playing.round && playing.round->status == IN_PROGRESS) {
      if (auto completed = store.complete_round(playing.round->id)) playing.round = std::move(completed);
    }
    if (auto finished = store.finish_match(playing.match.id, result.final_score, result.final_time))
      playing.match = std::move(*finished);
    // The player's session was opened for this game alone: it ends with it.
    store.end_training_session(playing.session.id);
    ++results.matches_ended;
    standings.push_back({player_id, result.final_score, result.final_time});
    results.players.push_back({player_id, result.final_score, result.final_time, false});
    // Only queued: the sync itself runs after the lock is released, so sync_triggered lists
    // requests and not successes.
    ledger_.sync_after(playing.match.id, player_id);
    results.sync_triggered.push_back(player_id);
    ledger_.log()->info("Ended match for player {}: score={}, time={}", player_id, result.final_score,
                        text_or_none(result.final_time));
  }
  const auto game = domain_kernel::game_type_from_string(multi_match_->game_type);
  // An unrecognized game type is judged as WARM_UP, since pick_winner needs some type.
  results.winner_id = domain::pick_winner(game.value_or(domain_kernel::GameType::WARM_UP), standings);
  if (results.winner_id) store.set_winner(multi_match_->id, *results.winner_id);
  ledger_.log()->info("Multi-game ended. Winner: {}", text_or_none(results.winner_id));
  // Cleared after the last database write. If one of them throws, multi_match_ is still set and
  // the game still counts as running.
  multi_match_.reset();
  player_order_.clear();
  players_.clear();
  active_player_.reset();
  referee.stop();
  ledger_.publish_game();
  return results;
}

}  // namespace quelzo::application
