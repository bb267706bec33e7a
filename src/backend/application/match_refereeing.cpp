// The match service's side of the rules: each stored shot called by the referee on the backend's clock, a round
// or turn the rules end closed by the job it belongs to, the clock that ends a timed round without a shot, and the
// game state every screen is shown.
#include <algorithm>
#include <chrono>

#include "quelzo/application/match_service.hpp"

namespace quelzo::application {

GameState MatchService::game_state() {
  const auto lock = ledger_.operation_lock();
  return ledger_.referee().state(MatchLedger::now_s());
}

std::optional<ShotRecord> MatchService::referee_shot_locked(const ShotHandoff& shot, const ShotPlace& place) {
  GameReferee& referee = ledger_.referee();
  // A game set up only in part has no rules to call it by: the shot is stored as given.
  if (!referee.running()) return store_shot_locked(place, shot);
  GameReferee before = referee;
  const ShotVerdict verdict =
      referee.call_shot(std::chrono::duration<double>(shot.timestamp.time_since_epoch()).count(), shot.points);
  // Every screen hears of the call before the disk is waited for; a write that fails puts the game back. While the
  // database refuses writes the call is told once it is stored, so the retries do not make the count flicker.
  const bool failing = writer_.storage_failing();
  if (!failing) ledger_.publish_game();
  if (!verdict.counted) {
    if (failing) ledger_.publish_game();
    log_->info("Shot of {} pts outside a running round, not stored", shot.points);
    return std::nullopt;
  }
  std::optional<ShotRecord> stored;
  try {
    stored = store_shot_locked(place, shot);
  } catch (...) {
    referee = std::move(before);
    if (!failing) ledger_.publish_game();
    throw;
  }
  if (failing) ledger_.publish_game();
  if (verdict.ends_round) close_round_by_rule_locked();
  return stored;
}

// The rules' end of the round belongs to the game they referee.
void MatchService::close_round_by_rule_locked() {
  if (multi_.running())
    multi_.close_turn_by_rule();
  else
    solo_.close_round_by_rule();
}

void MatchService::call_clock_locked() {
  GameReferee& referee = ledger_.referee();
  const auto deadline = referee.deadline();
  if (!deadline) return;
  GameReferee next = referee;
  // Never before the deadline the writer woke for, so a tick always ends the round it was set for.
  if (!next.call_clock(std::max(MatchLedger::now_s(), *deadline))) return;
  referee = std::move(next);
  close_round_by_rule_locked();
  ledger_.publish_game();
}

}  // namespace quelzo::application
