#pragma once
// Multi-player games beside the solo activity: each player's own training session, match and rounds, grouped by one
// multi-match row with the turn order and the winner, the rifle handed from player to player as the rules allow, and
// where a shot of the active player is stored. Every call holds the ledger's lock.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quelzo/application/match_ledger.hpp"
#include "quelzo/application/match_store.hpp"
#include "quelzo/application/solo_training.hpp"

namespace quelzo::application {

struct MultiPlayerData {
  std::string session_id;
  std::string match_id;
  int position = 0;
};

struct MultiGameStart {
  std::string multi_match_id;
  std::map<std::string, MultiPlayerData> player_data;  // by profile id
  std::vector<std::string> player_order;

  // {multi_match_id, player_data: {<id>: {session_id, match_id, position}}}, players in turn order.
  nlohmann::ordered_json to_dict() const;
};

// A player's result as the front end computed it.
struct PlayerResult {
  int final_score = 0;
  std::optional<int> final_time = std::nullopt;  // centiseconds
};

struct MultiGameResults {
  int matches_ended = 0;
  std::vector<std::string> sync_triggered;
  std::optional<std::string> winner_id;
  std::vector<GamePlayer> players;  // each player's stored result, in turn order

  // {matches_ended, sync_triggered, winner_id (only when there is one), players: [{player_id, final_score,
  // final_time}]}.
  nlohmann::ordered_json to_dict() const;
};

class MultiPlayerGames {
 public:
  explicit MultiPlayerGames(MatchLedger& ledger) : ledger_(ledger) {}
  MultiPlayerGames(const MultiPlayerGames&) = delete;
  MultiPlayerGames& operator=(const MultiPlayerGames&) = delete;

  bool running() const { return multi_match_.has_value(); }
  std::optional<std::string> multi_match_id() const;
  // A player of the running game.
  bool is_playing(const std::string& profile_id) const { return players_.contains(profile_id); }

  // Throws MatchServiceError for fewer than 2 players, and while a game runs; a failure on the way leaves no game
  // running.
  MultiGameStart start(const std::vector<std::string>& player_ids, const std::string& game_type, int nb_rounds,
                       const std::string& target_config_json);
  bool switch_active_player(const std::string& player_id);
  // Why the rifle may not go to that player now, in the words of switch_active_player's refusals; absent when it may.
  std::optional<std::string> switch_refusal(const std::string& player_id);
  // Why no game may start now (one is running); absent when one may.
  std::optional<std::string> start_refusal() const;
  std::optional<RoundRecord> start_next_round_for_player(const std::string& player_id);
  // Finishes every player's match with its result, writes the winner, leaves multi mode; synchronisation follows
  // per player. Throws MatchServiceError when no game is running.
  MultiGameResults end(const std::map<std::string, PlayerResult>& player_results);

  // Where a shot of the active player goes now; absent while that player's round is not in progress.
  std::optional<ShotPlace> shot_place();
  // The rules ended the active player's turn: its round is completed.
  void close_turn_by_rule();

 private:
  struct PlayerState {
    SessionRecord session;
    MatchRecord match;
    std::optional<RoundRecord> round;
  };

  PlayerState* player(const std::string& player_id);

  MatchLedger& ledger_;
  std::optional<MultiMatchRecord> multi_match_;
  std::vector<std::string> player_order_;
  std::map<std::string, PlayerState> players_;
  std::optional<std::string> active_player_;
};

}  // namespace quelzo::application
