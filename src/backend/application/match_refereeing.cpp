// The match service's side of the rules: each stored shot called by the referee on the backend's clock, a round
// or turn the rules end closed by the service itself, the clock that ends a timed round without a shot, and the
// game state every screen is shown.
#include <algorithm>
#include <chrono>

#include "quelzo/application/match_service.hpp"

namespace quelzo::application {
namespace {

const char* const IN_PROGRESS = "in_progress";

double seconds_of(std::chrono::system_clock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

}  // namespace

double MatchService::now_s() { return seconds_of(std::chrono::system_clock::now()); }

GameState MatchService::game_state() {
  const auto lock = operation_lock();
  return referee_.state(now_s());
}

void MatchService::publish_game_locked() {
  {
    std::lock_guard lock(queue_mutex_);
    deadline_s_ = referee_.deadline();
    ++deadline_version_;
  }
  queue_wake_.notify_all();
  if (on_game_state_) on_game_state_(referee_.state(now_s()));
}

std::optional<ShotRecord> MatchService::referee_shot_locked(const ShotHandoff& shot, const std::string& round_id,
                                                            const std::string& shooter_id) {
  // A game set up only in part has no rules to call it by: the shot is stored as given.
  if (!referee_.running()) return store_shot_locked(round_id, shooter_id, shot);
  GameReferee before = referee_;
  const ShotVerdict verdict = referee_.call_shot(seconds_of(shot.timestamp), shot.points);
  // Every screen hears of the call before the disk is waited for; a write that fails puts the game back. While the
  // database refuses writes the call is told once it is stored, so the retries do not make the count flicker.
  const bool failing = storage_failing();
  if (!failing) publish_game_locked();
  if (!verdict.counted) {
    if (failing) publish_game_locked();
    log_->info("Shot of {} pts outside a running round, not stored", shot.points);
    return std::nullopt;
  }
  std::optional<ShotRecord> stored;
  try {
    stored = store_shot_locked(round_id, shooter_id, shot);
  } catch (...) {
    referee_ = std::move(before);
    if (!failing) publish_game_locked();
    throw;
  }
  if (failing) publish_game_locked();
  if (verdict.ends_round) close_round_by_rule_locked();
  return stored;
}

// The rows the rules' end of a round leaves are those of its completion by hand.
void MatchService::close_round_by_rule_locked() {
  MatchStoreSession& store = db();
  if (multi_match_) {
    PlayerState* player = active_player_ ? player_locked(*active_player_) : nullptr;
    if (player == nullptr || !player->round || player->round->status != IN_PROGRESS) return;
    if (auto completed = store.complete_round(player->round->id)) player->round = std::move(completed);
    log_->info("Turn of {} over: round {} completed", *active_player_, player->round->round_number);
    return;
  }
  if (!has_active_round_locked()) return;
  const auto completed = complete_round_locked();
  if (!completed) return;
  log_->info("Round {} completed", completed->round_number);
  closed_rounds_.push_back(completed->round_number);
}

void MatchService::call_clock_locked() {
  const auto deadline = referee_.deadline();
  if (!deadline) return;
  GameReferee next = referee_;
  // Never before the deadline the writer woke for, so a tick always ends the round it was set for.
  if (!next.call_clock(std::max(now_s(), *deadline))) return;
  referee_ = std::move(next);
  close_round_by_rule_locked();
  publish_game_locked();
}

std::optional<int> MatchService::refereed_final_time_locked(std::optional<int> given) {
  const auto refereed = referee_.final_time();
  if (!refereed) return given;
  const int kept = static_cast<int>(*refereed);
  if (given && *given != kept)
    log_->warn("Match final_time {} given, the rules' {} kept", *given, kept);
  return kept;
}

}  // namespace quelzo::application
