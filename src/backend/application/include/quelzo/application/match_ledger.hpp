#pragma once
// What the solo training and the multi-player games share, under the match service's one lock: the database
// session, the game in progress under its rules and its publishing, the rounds the rules ended and the matches to
// synchronise, both told once the lock is released. Not locked itself: besides taking the lock, every call holds
// it.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quelzo/application/game_referee.hpp"
#include "quelzo/application/match_store.hpp"
#include "quelzo/application/match_sync.hpp"
#include "quelzo/application/shot_writer.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::application {

// A missing precondition; what() is the message the routes answer with.
class MatchServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MatchLedgerPorts {
  std::shared_ptr<MatchStore> store;  // required
  std::shared_ptr<MatchSync> sync;    // NoMatchSync
  // Told of every change of the game in progress, in order, under the lock: it must not block.
  std::function<void(const GameState&)> game_state = nullptr;
  // A round the rules ended, once the lock is released.
  std::function<void(int round_number)> round_closed = nullptr;
};

// "None" when absent, as the log lines write it.
std::string text_or_none(const std::optional<int>& value);
std::string text_or_none(const std::optional<std::string>& value);

class MatchLedger {
 public:
  // The writer is told the rules' deadline with every change of the game.
  MatchLedger(MatchLedgerPorts ports, ShotWriter& writer, logging::Logger log);
  MatchLedger(const MatchLedger&) = delete;
  MatchLedger& operator=(const MatchLedger&) = delete;

  // The one lock; the writer lets operations waiting for it have it first.
  std::unique_lock<std::mutex> operation_lock();
  bool operations_waiting() const { return operations_waiting_.load(std::memory_order_acquire) > 0; }

  // --- With the lock held ---
  // The long-lived session, opened at its first use; closed when a training session ends.
  MatchStoreSession& db();
  void close_db();
  // Drops what is not committed; a session that cannot even roll back is given up, the next use opens another.
  void rollback_quietly();

  GameReferee& referee() { return referee_; }
  // Every screen is shown the game as it now stands; the writer's clock follows its deadline.
  void publish_game();
  // The backend's clock, in seconds since the epoch.
  static double now_s();

  // Once the lock is released: the match queued for upload and its shooter's pending matches uploaded.
  void sync_after(const std::string& match_id, const std::string& shooter_id);
  // Once the lock is released: told as a round the rules ended.
  void round_closed_by_rule(int round_number) { released_.closed_rounds.push_back(round_number); }

  // What the operation left to be done once the lock is released.
  struct Released {
    std::vector<std::pair<std::string, std::string>> syncs;  // match id, shooter id
    std::vector<int> closed_rounds;
  };
  Released take_released();
  // Without the lock.
  void run_released(const Released& released);

  const logging::Logger& log() const { return log_; }

 private:
  const std::shared_ptr<MatchStore> store_;
  const std::shared_ptr<MatchSync> sync_;
  const std::function<void(const GameState&)> on_game_state_;
  const std::function<void(int)> on_round_closed_;
  ShotWriter& writer_;
  const logging::Logger log_;

  std::mutex mutex_;
  std::atomic<int> operations_waiting_{0};
  std::unique_ptr<MatchStoreSession> session_;
  GameReferee referee_;
  Released released_;
};

}  // namespace quelzo::application
