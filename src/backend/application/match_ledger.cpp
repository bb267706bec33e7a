/*
 * Holds what match operations share: the operation lock, a database session, the referee and the
 * work left for after the lock. While the lock is held, an operation uses db() and queues syncs;
 * the caller then takes them with take_released() and passes them to run_released() once the lock
 * is free. A sync thus runs without holding up other operations.
 */
#include "quelzo/application/match_ledger.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

namespace quelzo::application {

std::string text_or_none(const std::optional<int>& value) { return value ? std::to_string(*value) : "None"; }
std::string text_or_none(const std::optional<std::string>& value) { return value.value_or("None"); }

MatchLedger::MatchLedger(MatchLedgerPorts ports, ShotWriter& writer, logging::Logger log)
    : store_(std::move(ports.store)),
      sync_(ports.sync ? std::move(ports.sync) : std::make_shared<NoMatchSync>()),
      on_game_state_(std::move(ports.game_state)),
      on_round_closed_(std::move(ports.round_closed)),
      writer_(writer),
      log_(std::move(log)) {
  if (!store_) throw std::invalid_argument("MatchService needs a store");
}

// The counter goes up before the wait and down once the lock is held, so writer_turn() can see
// that someone is queued and step aside.
std::unique_lock<std::mutex> MatchLedger::operation_lock() {
  operations_waiting_.fetch_add(1, std::memory_order_acq_rel);
  std::unique_lock lock(mutex_);
  operations_waiting_.fetch_sub(1, std::memory_order_acq_rel);
  return lock;
}

MatchStoreSession& MatchLedger::db() {
  if (!session_) session_ = store_->open_session();
  return *session_;
}

void MatchLedger::close_db() { session_.reset(); }

void MatchLedger::rollback_quietly() {
  if (!session_) return;
  try {
    session_->rollback();
  } catch (const std::exception& error) {
    log_->warn("Database session dropped after a failed rollback: {}", error.what());
    // The next db() call opens a fresh session.
    session_.reset();
  }
}

double MatchLedger::now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void MatchLedger::publish_game() {
  // The writer gets the deadline even when no listener is set.
  writer_.set_deadline(referee_.deadline());
  if (on_game_state_) on_game_state_(referee_.state(now_s()));
}

void MatchLedger::sync_after(const std::string& match_id, const std::string& shooter_id) {
  released_.syncs.emplace_back(match_id, shooter_id);
}

MatchLedger::Released MatchLedger::take_released() { return std::exchange(released_, {}); }

void MatchLedger::run_released(const Released& released) {
  if (on_round_closed_)
    for (const int number : released.closed_rounds) on_round_closed_(number);
  // Each failure is caught separately, so one match that cannot sync does not stop the next.
  for (const auto& [match_id, shooter_id] : released.syncs) {
    try {
      sync_->mark_for_sync(match_id);
      const SyncCounts counts = sync_->sync_all_pending(shooter_id);
      log_->info("Sync triggered: {}",
                 nlohmann::ordered_json{{"synced", counts.synced}, {"failed", counts.failed}, {"skipped", counts.skipped}}
                     .dump());
    } catch (const std::exception& error) {
      log_->warn("Sync failed (will retry later): {}", error.what());
    } catch (...) {
      log_->warn("Sync failed (will retry later): {}", "unknown error");
    }
  }
}

}  // namespace quelzo::application
