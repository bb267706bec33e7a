#pragma once
// The game in progress under its rules, and what every screen is shown of it. Not locked: the match service holds
// it under its own lock and tells it of every round, shot, tick of the clock and change of player.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quelzo/domain/referee.hpp"

namespace quelzo::application {

struct GamePlayer {
  std::string player_id;
  int score = 0;
  std::optional<std::int64_t> final_time;  // centiseconds, first_to_50
  bool active = false;

  bool operator==(const GamePlayer&) const = default;
};

// One picture of the game for every screen; times are seconds since the epoch on the backend's clock.
struct GameState {
  std::string state = "idle";  // "idle", "running", "round_over", "hand_over", "finished"
  std::string game_type;
  std::string mode;
  int round_number = 0;
  int nb_rounds = 0;
  int shots_counted = 0;
  int round_score = 0;
  int match_score = 0;
  double round_started_at = 0.0;
  std::optional<double> round_ended_at;
  double now = 0.0;
  std::optional<double> time_left_s;
  std::optional<std::int64_t> final_time;  // centiseconds
  std::vector<GamePlayer> players;         // in turn order; multi-player only
  std::optional<std::string> active_player;
  std::optional<std::string> winner_id;    // once a multi-player game is over

  bool operator==(const GameState&) const = default;
};

struct ShotVerdict {
  bool counted = false;     // stored in the round
  bool ends_round = false;  // the round (or turn) is over with it
};

class GameReferee {
 public:
  // A game type the rules do not know is free shooting, ended by hand.
  void start_solo(const std::string& game_type, const std::string& mode, int nb_rounds, double at_s);
  void start_turns(const std::string& game_type, int nb_rounds, std::vector<std::string> players, double at_s);
  void stop() { game_ = std::monostate{}; }

  bool running() const { return !std::holds_alternative<std::monostate>(game_); }
  bool solo() const { return std::holds_alternative<domain::SoloGame>(game_); }
  bool turns() const { return std::holds_alternative<domain::TurnsGame>(game_); }
  std::optional<domain::GamePhase> phase() const;
  // A round runs that its rule, not a hand, ends.
  bool round_left_to_the_rule() const;

  ShotVerdict call_shot(double at_s, int points);
  // True when the clock ended the round (or turn) at now_s.
  bool call_clock(double now_s);
  // When the clock ends the running round, absent without a limit.
  std::optional<double> deadline() const;

  // Solo: the running round ended by hand (false when none runs); the next round started (false after the last).
  bool end_round(double at_s);
  bool next_round(double at_s);
  // Multi-player: the rifle handed to a player; the turn cut short is reported in the call.
  domain::SwitchCall switch_player(const std::string& player_id, double at_s);

  // The match's first_to_50 time in centiseconds, when every round has one (solo).
  std::optional<std::int64_t> final_time() const;
  // Multi-player standings in turn order, and the winner by the game's rule.
  std::vector<domain::PlayerStanding> standings() const;
  // A player who has started a turn: the rules hold a result for them.
  bool has_played(const std::string& player_id) const;
  std::optional<std::string> winner() const;

  GameState state(double now_s) const;

 private:
  std::string game_type_;
  std::string mode_;
  std::variant<std::monostate, domain::SoloGame, domain::TurnsGame> game_;
};

}  // namespace quelzo::application
