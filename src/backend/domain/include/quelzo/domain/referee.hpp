#pragma once
// The rules of the training games, decided in one place: which shots a round counts, when a round or a turn is
// over, the time a first_to_50 round took, and who won. Pure values; times are seconds on the backend's clock.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quelzo/domain_kernel/enums.hpp"

namespace quelzo::domain {

using domain_kernel::GameType;

inline constexpr int SHOTS_PER_ROUND = 5;           // max_points_shots: a series of five
inline constexpr double ROUND_TIME_LIMIT_S = 60.0;  // max_points_time: the shots of the round's first minute
inline constexpr int TARGET_POINTS = 50;            // first_to_50: the round ends at the shot reaching 50

// One round under its game's rule.
struct RoundTally {
  GameType game = GameType::WARM_UP;
  double started_at_s = 0.0;
  int shots_counted = 0;
  int points = 0;
  bool over = false;
  std::optional<double> ended_at_s;
  std::optional<std::int64_t> time_cs;  // first_to_50: from the start to the shot that reached 50 points

  static RoundTally start(GameType game, double started_at_s);
  bool operator==(const RoundTally&) const = default;
};

// What the rule makes of one shot.
struct ShotCall {
  RoundTally tally;     // the round after the shot
  bool counted = false; // the shot belongs to the round (stored in it)
  bool ends_round = false;
};

ShotCall call_shot(const RoundTally& round, double at_s, int points);

// The round once its time has run out at now_s; absent while it may go on (or has no time limit).
std::optional<RoundTally> call_clock(const RoundTally& round, double now_s);

// Ended by hand (or by the end of its match): the counted shots stand, no first_to_50 time is invented.
RoundTally end_round(const RoundTally& round, double at_s);

// Seconds left of a timed round at now_s, never below 0; absent for a game without a limit.
std::optional<double> time_left_s(const RoundTally& round, double now_s);

// A match's time: the sum of its rounds' first_to_50 times, absent unless the game is first_to_50 and every round
// has one.
std::optional<std::int64_t> match_time_cs(GameType game, const std::vector<RoundTally>& rounds);

int match_points(const std::vector<RoundTally>& rounds);

// The warm-up is free shooting: never uploaded, never ranked, its rounds ended by hand.
constexpr bool is_ranked(GameType game) { return game != GameType::WARM_UP; }
constexpr bool rule_ends_rounds(GameType game) { return game != GameType::WARM_UP; }

// One player's standing at the end of a game played in turns.
struct PlayerStanding {
  std::string player_id;
  int final_score = 0;
  std::optional<std::int64_t> final_time_cs;
  bool operator==(const PlayerStanding&) const = default;
};

// The winner, standings in turn order; the earliest in turn order wins a tie. By points, or for first_to_50 by
// time: a player with a time (who reached the goal) beats every player without one, and only when nobody has a
// time do the points decide. Absent without players.
std::optional<std::string> pick_winner(GameType game, const std::vector<PlayerStanding>& standings);

// Where a game stands: a round runs; a solo round is over and the next waits to be started; a turn is over and
// the rifle is being handed to the next player; every round is played.
enum class GamePhase { RUNNING, ROUND_OVER, HAND_OVER, FINISHED };

// A solo match: its rounds in order, the last one current.
struct SoloGame {
  GameType game = GameType::WARM_UP;
  int nb_rounds = 1;
  std::vector<RoundTally> rounds;

  static SoloGame start(GameType game, int nb_rounds, double at_s);
  GamePhase phase() const;
  const RoundTally& current() const { return rounds.back(); }
  int round_number() const { return static_cast<int>(rounds.size()); }
  bool operator==(const SoloGame&) const = default;
};

struct SoloCall {
  SoloGame game;
  bool counted = false;
  bool ends_round = false;
};

SoloCall call_shot(const SoloGame& game, double at_s, int points);
std::optional<SoloGame> call_clock(const SoloGame& game, double now_s);
SoloGame end_current_round(const SoloGame& game, double at_s);
// The next round, the current one ended by hand first; absent once the planned rounds are played.
std::optional<SoloGame> next_round(const SoloGame& game, double at_s);

// A game in turns: in each round every player shoots one turn, a round under the game's rule.
struct TurnsGame {
  GameType game = GameType::WARM_UP;
  int nb_rounds = 1;
  std::vector<std::string> players;        // turn order
  std::vector<std::vector<RoundTally>> turns;  // per player, one tally per turn shot so far
  int round_number = 1;
  std::optional<std::size_t> active;       // the player whose turn runs or is being handed over

  static TurnsGame start(GameType game, int nb_rounds, std::vector<std::string> players, double at_s);
  GamePhase phase() const;
  std::optional<std::size_t> index_of(const std::string& player_id) const;
  // The active player's turn of this round, when one has been started.
  const RoundTally* current_turn() const;
  bool operator==(const TurnsGame&) const = default;
};

struct TurnCall {
  TurnsGame game;
  bool counted = false;
  bool ends_turn = false;
};

TurnCall call_shot(const TurnsGame& game, double at_s, int points);
std::optional<TurnsGame> call_clock(const TurnsGame& game, double now_s);

enum class SwitchRefusal { NOT_A_PLAYER, TURN_ALREADY_SHOT, GAME_FINISHED };

struct SwitchCall {
  std::optional<TurnsGame> game;   // absent when refused
  std::optional<SwitchRefusal> refusal;
  bool ended_running_turn = false; // the previous player's turn was cut short by hand
};

// Hands the rifle to a player: a turn still running ends by hand, then the player's turn of this round starts.
SwitchCall switch_player(const TurnsGame& game, const std::string& player_id, double at_s);

// Each player's points and first_to_50 time so far, in turn order.
std::vector<PlayerStanding> standings(const TurnsGame& game);

}  // namespace quelzo::domain
