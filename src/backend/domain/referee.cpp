/*
 * Runs shooting games as values: calls take a round or game by const reference and return a
 * changed copy, which the caller must store for the change to take effect. The RoundTally rules
 * decide whether a shot counts and when a round ends; the solo and turns versions apply them to
 * their running round, then work out what follows. Times come in as seconds on one shared clock,
 * and nothing here reads that clock itself, so an expired round stays open until a call brings a
 * later time.
 */
#include "quelzo/domain/referee.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quelzo::domain {
namespace {

// Rounds to the nearest hundredth, so 3.217 s becomes 322, and a shot stamped before the round
// start gives 0 rather than a negative time.
std::int64_t centiseconds(double seconds) { return std::max<std::int64_t>(0, std::llround(seconds * 100.0)); }

RoundTally closed(RoundTally round, double at_s) {
  round.over = true;
  round.ended_at_s = at_s;
  return round;
}

// A player with fewer turns than round_number has not begun that round, and this size check must
// come first because it guards the index.
bool all_turns_shot(const TurnsGame& game, int round_number) {
  for (const auto& turns : game.turns)
    if (static_cast<int>(turns.size()) < round_number || !turns[round_number - 1].over) return false;
  return true;
}

// After a turn ends: the next round opens once every player has shot this one.
TurnsGame after_turn(TurnsGame game) {
  // The last round never advances, so round_number stays within nb_rounds and phase() can report
  // the finish.
  if (all_turns_shot(game, game.round_number) && game.round_number < game.nb_rounds) ++game.round_number;
  return game;
}

// Returns a pointer into the game passed in, so write through it before that game is moved or
// reassigned. Null means nobody is shooting: no active player, no turn yet in this round, or a
// turn already over.
RoundTally* running_turn(TurnsGame& game) {
  if (!game.active) return nullptr;
  auto& turns = game.turns[*game.active];
  if (static_cast<int>(turns.size()) != game.round_number || turns.back().over) return nullptr;
  return &turns.back();
}

}  // namespace

RoundTally RoundTally::start(GameType game, double started_at_s) {
  RoundTally round;
  round.game = game;
  round.started_at_s = started_at_s;
  return round;
}

ShotCall call_shot(const RoundTally& round, double at_s, int points) {
  if (round.over) return {round, false, false};
  // A shot exactly at the limit is already too late. It is not counted, yet it ends the round, so
  // callers must store the returned tally even when the shot was refused.
  if (round.game == GameType::MAX_POINTS_TIME && at_s - round.started_at_s >= ROUND_TIME_LIMIT_S)
    return {closed(round, round.started_at_s + ROUND_TIME_LIMIT_S), false, true};
  RoundTally next = round;
  ++next.shots_counted;
  next.points += points;
  bool ends = false;
  if (round.game == GameType::MAX_POINTS_SHOTS) ends = next.shots_counted >= SHOTS_PER_ROUND;
  if (round.game == GameType::FIRST_TO_50 && next.points >= TARGET_POINTS) {
    ends = true;
    // Set only when the target is reached. A round ended by hand keeps no time, which
    // match_time_cs relies on.
    next.time_cs = centiseconds(at_s - round.started_at_s);
  }
  if (ends) next = closed(next, at_s);
  return {next, true, ends};
}

std::optional<RoundTally> call_clock(const RoundTally& round, double now_s) {
  if (round.over || round.game != GameType::MAX_POINTS_TIME) return std::nullopt;
  if (now_s - round.started_at_s < ROUND_TIME_LIMIT_S) return std::nullopt;
  // The end is stamped at the limit, not at now_s: a round started at 100 s ends at 100 +
  // ROUND_TIME_LIMIT_S even if the tick comes 3 s late.
  return closed(round, round.started_at_s + ROUND_TIME_LIMIT_S);
}

// A round that is already over keeps its first end time, so ending it twice is harmless.
RoundTally end_round(const RoundTally& round, double at_s) { return round.over ? round : closed(round, at_s); }

std::optional<double> time_left_s(const RoundTally& round, double now_s) {
  if (round.game != GameType::MAX_POINTS_TIME) return std::nullopt;
  if (round.over) return 0.0;
  // The clamp gives the full limit when now_s precedes the start, and 0 once time has run out but
  // the round is not yet closed.
  return std::clamp(ROUND_TIME_LIMIT_S - (now_s - round.started_at_s), 0.0, ROUND_TIME_LIMIT_S);
}

std::optional<std::int64_t> match_time_cs(GameType game, const std::vector<RoundTally>& rounds) {
  if (game != GameType::FIRST_TO_50 || rounds.empty()) return std::nullopt;
  std::int64_t total = 0;
  for (const auto& round : rounds) {
    // One round without a time voids the whole total, since a sum over the remaining rounds would
    // look faster than it was.
    if (!round.time_cs) return std::nullopt;
    total += *round.time_cs;
  }
  return total;
}

int match_points(const std::vector<RoundTally>& rounds) {
  return std::accumulate(rounds.begin(), rounds.end(), 0, [](int sum, const RoundTally& r) { return sum + r.points; });
}

// In a time-based game the lowest final time wins, and points decide only if nobody has a time.
// With times 4200, none and 3900 the third player wins, whatever the scores. Both comparisons are
// strict, so a tie goes to whoever stands earlier in the list.
std::optional<std::string> pick_winner(GameType game, const std::vector<PlayerStanding>& standings) {
  const PlayerStanding* best_timed = nullptr;
  const PlayerStanding* best_scored = nullptr;
  int best_score = -1;  // every score a game gives beats it
  const bool by_time = domain_kernel::is_time_based(game);
  for (const auto& p : standings) {
    if (by_time && p.final_time_cs && (best_timed == nullptr || *p.final_time_cs < *best_timed->final_time_cs))
      best_timed = &p;
    if (p.final_score > best_score) {
      best_score = p.final_score;
      best_scored = &p;
    }
  }
  if (best_timed != nullptr) return best_timed->player_id;
  if (best_scored != nullptr) return best_scored->player_id;
  return std::nullopt;
}

// --- solo ---

SoloGame SoloGame::start(GameType game, int nb_rounds, double at_s) {
  // The first round is running from the outset, so rounds is never empty and the later calls may
  // use rounds.back() freely.
  return {game, std::max(1, nb_rounds), {RoundTally::start(game, at_s)}};
}

GamePhase SoloGame::phase() const {
  if (!current().over) return GamePhase::RUNNING;
  return round_number() >= nb_rounds ? GamePhase::FINISHED : GamePhase::ROUND_OVER;
}

SoloCall call_shot(const SoloGame& game, double at_s, int points) {
  const ShotCall call = call_shot(game.current(), at_s, points);
  SoloGame next = game;
  // Stored even for an uncounted shot, because a late one still closes the round.
  next.rounds.back() = call.tally;
  return {std::move(next), call.counted, call.ends_round};
}

std::optional<SoloGame> call_clock(const SoloGame& game, double now_s) {
  auto round = call_clock(game.current(), now_s);
  if (!round) return std::nullopt;
  SoloGame next = game;
  next.rounds.back() = *round;
  return next;
}

SoloGame end_current_round(const SoloGame& game, double at_s) {
  SoloGame next = game;
  next.rounds.back() = end_round(game.current(), at_s);
  return next;
}

std::optional<SoloGame> next_round(const SoloGame& game, double at_s) {
  if (game.round_number() >= game.nb_rounds) return std::nullopt;
  // Skipping ahead closes a running round at the same instant the next one starts; a finished
  // round keeps its own end time.
  SoloGame next = end_current_round(game, at_s);
  next.rounds.push_back(RoundTally::start(game.game, at_s));
  return next;
}

// --- turns ---

TurnsGame TurnsGame::start(GameType game, int nb_rounds, std::vector<std::string> players, double at_s) {
  TurnsGame turns;
  turns.game = game;
  turns.nb_rounds = std::max(1, nb_rounds);
  // Sized before players is moved from on the next line; turns[i] holds the turns of players[i],
  // one per round.
  turns.turns.resize(players.size());
  turns.players = std::move(players);
  if (!turns.players.empty()) {
    turns.active = 0;
    turns.turns[0].push_back(RoundTally::start(game, at_s));
  }
  return turns;
}

GamePhase TurnsGame::phase() const {
  // A game without players counts as finished, as there is no one to hand over to.
  if (players.empty() || (round_number >= nb_rounds && all_turns_shot(*this, nb_rounds))) return GamePhase::FINISHED;
  const RoundTally* turn = current_turn();
  return turn != nullptr && !turn->over ? GamePhase::RUNNING : GamePhase::HAND_OVER;
}

std::optional<std::size_t> TurnsGame::index_of(const std::string& player_id) const {
  const auto it = std::find(players.begin(), players.end(), player_id);
  if (it == players.end()) return std::nullopt;
  return static_cast<std::size_t>(it - players.begin());
}

// May be a turn of the previous round, already over, when the round has advanced but nobody has
// been switched in. phase() then reports HAND_OVER.
const RoundTally* TurnsGame::current_turn() const {
  if (!active || turns[*active].empty()) return nullptr;
  return &turns[*active].back();
}

TurnCall call_shot(const TurnsGame& game, double at_s, int points) {
  TurnsGame next = game;
  RoundTally* turn = running_turn(next);
  if (turn == nullptr) return {game, false, false};
  const ShotCall call = call_shot(*turn, at_s, points);
  *turn = call.tally;
  // The updated tally must be written back before this, since after_turn reads the over flags and
  // the move leaves turn unusable.
  if (call.ends_round) next = after_turn(std::move(next));
  return {std::move(next), call.counted, call.ends_round};
}

std::optional<TurnsGame> call_clock(const TurnsGame& game, double now_s) {
  TurnsGame next = game;
  RoundTally* turn = running_turn(next);
  if (turn == nullptr) return std::nullopt;
  auto round = call_clock(*turn, now_s);
  if (!round) return std::nullopt;
  *turn = *round;
  return after_turn(std::move(next));
}

// Hands the lane to player_id, ending any running turn first. All work is done on a copy, so a
// refusal leaves the caller's game, including the running turn, as it was.
SwitchCall switch_player(const TurnsGame& game, const std::string& player_id, double at_s) {
  const auto index = game.index_of(player_id);
  if (!index) return {std::nullopt, SwitchRefusal::NOT_A_PLAYER, false};
  if (game.phase() == GamePhase::FINISHED) return {std::nullopt, SwitchRefusal::GAME_FINISHED, false};
  TurnsGame next = game;
  bool cut_short = false;
  if (RoundTally* turn = running_turn(next)) {
    if (next.active == index) return {game, std::nullopt, false};  // already shooting: nothing to hand over
    *turn = end_round(*turn, at_s);
    cut_short = true;
    // Closing the turn may open the next round, which changes who may shoot. With A done and B
    // shooting in round 1 of 2, switching to A ends B's turn, moves to round 2 and lets A start.
    next = after_turn(std::move(next));
    // Cutting short the last outstanding turn finishes the game, so no turn is started for the
    // requested player.
    if (next.phase() == GamePhase::FINISHED) return {std::move(next), std::nullopt, true};
  }
  if (static_cast<int>(next.turns[*index].size()) >= next.round_number)
    return {std::nullopt, SwitchRefusal::TURN_ALREADY_SHOT, false};
  next.active = *index;
  next.turns[*index].push_back(RoundTally::start(next.game, at_s));
  return {std::move(next), std::nullopt, cut_short};
}

// Keeps the order of players, which settles ties in pick_winner.
std::vector<PlayerStanding> standings(const TurnsGame& game) {
  std::vector<PlayerStanding> out;
  out.reserve(game.players.size());
  for (std::size_t i = 0; i < game.players.size(); ++i)
    out.push_back({game.players[i], match_points(game.turns[i]), match_time_cs(game.game, game.turns[i])});
  return out;
}

}  // namespace quelzo::domain
