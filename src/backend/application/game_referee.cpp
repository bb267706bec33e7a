/*
 * Keeps the current game and applies shots, clock ticks and round changes to it. game_ holds a
 * solo game, a turns game or neither, and each method picks its branch by that. The domain
 * functions work out the next game, which is then stored back here. Times come from the caller, as
 * no clock is read here, so they must share one time base. state() puts the game together as one
 * view for display.
 */
#include "quelzo/application/game_referee.hpp"

namespace quelzo::application {
namespace {

using domain::GamePhase;
using domain::RoundTally;
using domain::SoloGame;
using domain::TurnsGame;

domain::GameType rules_of(const std::string& game_type) {
  // A name that is not recognised is played by the warm-up rules.
  return domain_kernel::game_type_from_string(game_type).value_or(domain::GameType::WARM_UP);
}

const char* phase_name(GamePhase phase) {
  switch (phase) {
    case GamePhase::RUNNING:
      return "running";
    case GamePhase::ROUND_OVER:
      return "round_over";
    case GamePhase::HAND_OVER:
      return "hand_over";
    case GamePhase::FINISHED:
      return "finished";
  }
  // Reached only by a value outside the four cases above.
  return "idle";
}

void show_round(GameState& state, const RoundTally& round, double now_s) {
  state.shots_counted = round.shots_counted;
  state.round_score = round.points;
  state.round_started_at = round.started_at_s;
  state.round_ended_at = round.ended_at_s;
  state.time_left_s = domain::time_left_s(round, now_s);
}

}  // namespace

void GameReferee::start_solo(const std::string& game_type, const std::string& mode, int nb_rounds, double at_s) {
  game_type_ = game_type;
  mode_ = mode;
  // Replaces whatever game was in progress.
  game_ = SoloGame::start(rules_of(game_type), nb_rounds, at_s);
}

void GameReferee::start_turns(const std::string& game_type, int nb_rounds, std::vector<std::string> players,
                              double at_s) {
  game_type_ = game_type;
  mode_ = "multiplayer_local";
  game_ = TurnsGame::start(rules_of(game_type), nb_rounds, std::move(players), at_s);
}

std::optional<GamePhase> GameReferee::phase() const {
  if (const auto* solo = std::get_if<SoloGame>(&game_)) return solo->phase();
  if (const auto* turns = std::get_if<TurnsGame>(&game_)) return turns->phase();
  return std::nullopt;
}

bool GameReferee::round_left_to_the_rule() const {
  // Without a game phase() is empty, which compares unequal to RUNNING, so the answer is false.
  return phase() == GamePhase::RUNNING && domain::rule_ends_rounds(rules_of(game_type_));
}

ShotVerdict GameReferee::call_shot(double at_s, int points) {
  if (auto* solo = std::get_if<SoloGame>(&game_)) {
    auto call = domain::call_shot(*solo, at_s, points);
    *solo = std::move(call.game);
    // A shot can be left uncounted, so the caller gets both flags. With no game the default
    // verdict is returned.
    return {call.counted, call.ends_round};
  }
  if (auto* turns = std::get_if<TurnsGame>(&game_)) {
    auto call = domain::call_shot(*turns, at_s, points);
    *turns = std::move(call.game);
    // The end of a turn is reported in the same place as the end of a solo round.
    return {call.counted, call.ends_turn};
  }
  return {};
}

// True only when the clock changed the game; an empty answer from the domain leaves it as it was.
bool GameReferee::call_clock(double now_s) {
  if (auto* solo = std::get_if<SoloGame>(&game_)) {
    auto next = domain::call_clock(*solo, now_s);
    if (next) *solo = std::move(*next);
    return next.has_value();
  }
  if (auto* turns = std::get_if<TurnsGame>(&game_)) {
    auto next = domain::call_clock(*turns, now_s);
    if (next) *turns = std::move(*next);
    return next.has_value();
  }
  return false;
}

std::optional<double> GameReferee::deadline() const {
  const RoundTally* round = nullptr;
  if (const auto* solo = std::get_if<SoloGame>(&game_)) round = &solo->current();
  // May be null when no turn is under way, which the next check covers.
  if (const auto* turns = std::get_if<TurnsGame>(&game_)) round = turns->current_turn();
  // Only an open round of the timed game has a deadline. A round started at 100.0 s ends at 100.0
  // plus ROUND_TIME_LIMIT_S.
  if (round == nullptr || round->over || round->game != domain::GameType::MAX_POINTS_TIME) return std::nullopt;
  return round->started_at_s + domain::ROUND_TIME_LIMIT_S;
}

bool GameReferee::end_round(double at_s) {
  auto* solo = std::get_if<SoloGame>(&game_);
  // A round already over is not ended again, so its recorded end time stays. Turns games are
  // refused here.
  if (solo == nullptr || solo->current().over) return false;
  *solo = domain::end_current_round(*solo, at_s);
  return true;
}

bool GameReferee::next_round(double at_s) {
  auto* solo = std::get_if<SoloGame>(&game_);
  if (solo == nullptr) return false;
  // The domain decides whether another round may start; an empty answer keeps the current game and
  // returns false.
  auto next = domain::next_round(*solo, at_s);
  if (next) *solo = std::move(*next);
  return next.has_value();
}

domain::SwitchCall GameReferee::switch_player(const std::string& player_id, double at_s) {
  auto* turns = std::get_if<TurnsGame>(&game_);
  if (turns == nullptr) return {std::nullopt, domain::SwitchRefusal::NOT_A_PLAYER, false};
  auto call = domain::switch_player(*turns, player_id, at_s);
  // Copied, not moved, because call is returned and the caller may still read its game.
  if (call.game) *turns = *call.game;
  return call;
}

std::optional<std::int64_t> GameReferee::final_time() const {
  const auto* solo = std::get_if<SoloGame>(&game_);
  if (solo == nullptr) return std::nullopt;
  return domain::match_time_cs(solo->game, solo->rounds);
}

std::vector<domain::PlayerStanding> GameReferee::standings() const {
  const auto* turns = std::get_if<TurnsGame>(&game_);
  return turns == nullptr ? std::vector<domain::PlayerStanding>{} : domain::standings(*turns);
}

bool GameReferee::has_played(const std::string& player_id) const {
  const auto* turns = std::get_if<TurnsGame>(&game_);
  if (turns == nullptr) return false;
  const auto index = turns->index_of(player_id);
  // The first test asks whether the player was found, not whether the index is non-zero, so the
  // player at index 0 is handled like the others.
  return index && !turns->turns[*index].empty();
}

std::optional<std::string> GameReferee::winner() const {
  const auto* turns = std::get_if<TurnsGame>(&game_);
  if (turns == nullptr) return std::nullopt;
  return domain::pick_winner(turns->game, domain::standings(*turns));
}

GameState GameReferee::state(double now_s) const {
  GameState state;
  state.now = now_s;
  const auto current = phase();
  // With no game only the time is filled in and the other fields keep their defaults.
  if (!current) return state;
  state.state = phase_name(*current);
  state.game_type = game_type_;
  state.mode = mode_;
  if (const auto* solo = std::get_if<SoloGame>(&game_)) {
    state.round_number = solo->round_number();
    state.nb_rounds = solo->nb_rounds;
    show_round(state, solo->current(), now_s);
    state.match_score = domain::match_points(solo->rounds);
    state.final_time = final_time();
    return state;
  }
  // std::get cannot throw here: a phase exists, so there is a game, and the solo case has returned
  // above.
  const auto& turns = std::get<TurnsGame>(game_);
  state.round_number = turns.round_number;
  state.nb_rounds = turns.nb_rounds;
  // Between turns the round fields keep their defaults.
  if (const RoundTally* turn = turns.current_turn()) show_round(state, *turn, now_s);
  const auto standing = domain::standings(turns);
  for (std::size_t i = 0; i < standing.size(); ++i) {
    // turns.active is compared with the position in the standings, so this relies on
    // domain::standings keeping the players' own order; a list sorted by score would mark the
    // wrong player.
    const bool active = turns.active == i;
    state.players.push_back({standing[i].player_id, standing[i].final_score, standing[i].final_time_cs, active});
    if (active) {
      state.active_player = standing[i].player_id;
      state.match_score = standing[i].final_score;
      state.final_time = standing[i].final_time_cs;
    }
  }
  // Before the end the standings can still change, so no winner is named until the game is
  // finished.
  if (*current == GamePhase::FINISHED) state.winner_id = winner();
  return state;
}

}  // namespace quelzo::application
