/*
 * Wires a real MatchService to a real database store, with two thin doubles between them and the
 * test. A test drives the service, then compares a Position and the row counts with what it
 * expects. CountingStore wraps each session it opens and passes the calls on, so rows really reach
 * the database, while RecordingSync keeps its calls in memory. The fixture and the service share
 * both doubles through shared_ptr, so a test can set a flag or read a counter while the service is
 * using them. Open sessions refer to atomics inside the store, so the store must outlive them.
 */
#pragma once
// A match service on a fresh database file, with a synchronisation that records what it was asked, a count of the
// database sessions the service holds, and a look at its position and at every table's rows.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "db_test_support.hpp"
#include "quelzo/application/match_service.hpp"
#include "quelzo/infrastructure/match_store.hpp"

namespace quelzo::infrastructure::testing {

// What synchronisation was asked for, in order. `during` runs inside sync_all_pending.
class RecordingSync final : public application::MatchSync {
 public:
  // The call is recorded before the possible throw, so a failed attempt still appears in calls().
  void mark_for_sync(const std::string& match_id) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("mark " + match_id);
    if (fail) throw std::runtime_error("cloud unreachable");
  }
  application::SyncCounts sync_all_pending(const std::string& shooter_id) override {
    {
      // The lock covers just the push. It is released before `during` runs, so that callback may
      // wait for another thread that reads calls() without a deadlock on mutex_.
      std::lock_guard lock(mutex_);
      calls_.push_back("sync " + shooter_id);
    }
    if (during) during();
    return {1, 0, 2};
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::atomic<bool> fail{false};
  // Not guarded by the mutex: assign it only while no synchronisation is running.
  std::function<void()> during;

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The database store, counting the sessions it opened and those still open.
class CountingStore final : public application::MatchStore {
 public:
  explicit CountingStore(std::shared_ptr<LocalDatabase> database, DbMatchStoreOptions options = {})
      : inner_(std::move(database), std::move(options)) {}

  // `opened` only grows, while `open_now` follows the lifetime of the returned object. Three
  // sessions opened and two destroyed give opened 3 and open_now 1.
  std::unique_ptr<application::MatchStoreSession> open_session() override {
    ++opened;
    return std::make_unique<Counted>(inner_.open_session(), open_now, refusing_shots);
  }

  std::atomic<int> opened{0};
  std::atomic<int> open_now{0};
  // While set, every shot is refused as by a full disk.
  std::atomic<bool> refusing_shots{false};

 private:
  // Forwards to the wrapped session; create_shot alone can refuse first. It holds references to
  // the store's atomics, so a change to refusing_shots reaches sessions that are already open.
  class Counted final : public application::MatchStoreSession {
   public:
    Counted(std::unique_ptr<application::MatchStoreSession> inner, std::atomic<int>& open_now,
            std::atomic<bool>& refusing_shots)
        : inner_(std::move(inner)), open_now_(open_now), refusing_shots_(refusing_shots) {
      ++open_now_;
    }
    ~Counted() override { --open_now_; }
    application::MatchRecords& records() override { return inner_->records(); }
    application::SessionRecord create_training_session(const std::string& shooter, const std::string& config,
                                                       const std::optional<std::string>& coach) override {
      return inner_->create_training_session(shooter, config, coach);
    }
    std::optional<application::SessionRecord> end_training_session(const std::string& id) override {
      return inner_->end_training_session(id);
    }
    application::MatchRecord create_match(const application::NewMatch& match) override {
      return inner_->create_match(match);
    }
    std::optional<application::MatchRecord> update_match_status(const std::string& id,
                                                                const std::string& status) override {
      return inner_->update_match_status(id, status);
    }
    std::optional<application::MatchRecord> finish_match(const std::string& id, int score,
                                                         std::optional<int> time) override {
      return inner_->finish_match(id, score, time);
    }
    application::RoundRecord create_round(const std::string& match_id, int number) override {
      return inner_->create_round(match_id, number);
    }
    std::optional<application::RoundRecord> complete_round(const std::string& id) override {
      return inner_->complete_round(id);
    }
    application::ShotRecord create_shot(const application::NewShot& shot) override {
      // Thrown before the inner session is called, so a refused shot writes no row.
      if (refusing_shots_) throw application::StorageUnavailable("disk_full", "The disk is full");
      return inner_->create_shot(shot);
    }
    application::MultiMatchRecord create_multi_match(const std::string& game_type, int nb_rounds,
                                                     const std::vector<std::string>& players) override {
      return inner_->create_multi_match(game_type, nb_rounds, players);
    }
    std::optional<application::MultiMatchRecord> set_winner(const std::string& id,
                                                            const std::string& winner) override {
      return inner_->set_winner(id, winner);
    }
    void rollback() override { inner_->rollback(); }

   private:
    std::unique_ptr<application::MatchStoreSession> inner_;
    std::atomic<int>& open_now_;
    std::atomic<bool>& refusing_shots_;
  };

  DbMatchStore inner_;
};

// The service's position as its properties show it.
struct Position {
  bool active = false;
  bool match = false;
  bool round = false;
  int round_number = 0;
  bool multi = false;
  std::optional<std::string> session_id = std::nullopt;
  std::optional<std::string> match_id = std::nullopt;
  std::optional<std::string> round_id = std::nullopt;
  std::optional<std::string> multi_match_id = std::nullopt;

  friend bool operator==(const Position&, const Position&) = default;
};

// The ids are not printed: when two unequal positions print alike, the difference lies in an id.
inline std::ostream& operator<<(std::ostream& out, const Position& p) {
  return out << "{active=" << p.active << " match=" << p.match << " round=" << p.round
             << " round_number=" << p.round_number << " multi=" << p.multi << "}";
}

class MatchServiceTest : public RepoTest {
 protected:
  // Every row count, by table.
  std::map<std::string, int> rows() {
    // Equal maps show that no listed table grew or shrank; an update to an existing row leaves
    // them equal.
    std::map<std::string, int> counts;
    for (const char* table : {"local_users", "training_sessions", "multi_matches", "matches", "rounds", "shots",
                              "shot_frames"})
      counts[table] = count_rows(table);
    return counts;
  }

  Position position(application::MatchService& s) {
    // Aggregate initialisation goes by position, so this order must match the declaration order in
    // Position.
    return {s.is_active(),          s.has_active_match(),   s.has_active_round(), s.current_round_number(),
            s.is_multi_mode(),      s.current_session_id(), s.current_match_id(), s.current_round_id(),
            s.multi_match_id()};
  }
  Position position() { return position(*service); }

  std::unique_ptr<application::MatchService> make_service(std::size_t queue_capacity =
                                                              application::SHOT_STORAGE_QUEUE_CAPACITY) {
    // A further service shares the same store and sync, so the session counters and recorded calls
    // add up across services.
    return std::make_unique<application::MatchService>(
        application::MatchServicePorts{.store = store, .sync = sync, .shot_queue_capacity = queue_capacity});
  }

  // A shot as the processing thread hands it over, with `frames` frames.
  static application::ShotHandoff handoff(double x, int points, int frames = 0) {
    application::ShotHandoff shot{x, 150.0, points, std::chrono::system_clock::now(), std::nullopt, 0};
    if (frames > 0) {
      shot.frame_candidates.emplace();
      for (int i = 0; i < frames; ++i) shot.frame_candidates->push_back({300 + i, 200 + i, 0.5 + 0.01 * i, 40 + i});
      // Three frames get x 300, 301, 302 and best index 3 / 2 = 1; a single frame gets index 0.
      shot.best_frame_index = frames / 2;
    }
    return shot;
  }

  // value() throws when there is no such row, so a wrong id fails the test instead of yielding an
  // empty status.
  std::string status_of_match(const std::string& id) { return matches.get_by_id(id).value().status; }
  std::string status_of_round(const std::string& id) { return rounds.get_by_id(id).value().status; }

  LogCapture log{"application.match_service"};
  std::shared_ptr<RecordingSync> sync = std::make_shared<RecordingSync>();
  std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>(database_);
  // Members are initialised in declaration order: make_service reads `store` and `sync`, so both
  // must stay above this line.
  std::unique_ptr<application::MatchService> service = make_service();
  std::string anna = users.create("Anna").id;
  std::string ben = users.create("Ben").id;
  std::string cleo = users.create("Cleo").id;
};

}  // namespace quelzo::infrastructure::testing
