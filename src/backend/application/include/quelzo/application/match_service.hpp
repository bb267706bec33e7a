#pragma once
// The match service: the live position of the shooting activity (training session, match, round, shooter, and a
// multi-player game beside it), the rows it writes for the match routes, and the storing of every scored shot in the
// current round. One lock covers its state and its database session; a finished match is handed to
// synchronisation after that lock is released.
//
// Scored shots come from the processing thread, which must never wait for the disk: it only puts them on a bounded
// queue (shot_store()). A writer thread stores them; every operation first stores what is queued, so a round is
// completed or a match ended only with every shot handed over before it, and a shot handed over after it sees the
// new position.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quelzo/application/game_referee.hpp"
#include "quelzo/application/match_statistics.hpp"
#include "quelzo/application/match_store.hpp"
#include "quelzo/application/match_sync.hpp"
#include "quelzo/application/shot_store.hpp"
#include "quelzo/application/storage_health.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::application {

// Shots waiting for the writer, at most: a minute of steady shooting with the disk stalled.
inline constexpr std::size_t SHOT_STORAGE_QUEUE_CAPACITY = 256;
// How often shots kept back by a database refusing writes are tried again.
inline constexpr std::chrono::milliseconds STORAGE_RETRY_INTERVAL{1000};

// A missing precondition; what() is the message the routes answer with.
class MatchServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MatchServicePorts {
  std::shared_ptr<MatchStore> store;  // required
  std::shared_ptr<MatchSync> sync;    // NoMatchSync
  std::size_t shot_queue_capacity = SHOT_STORAGE_QUEUE_CAPACITY;
  // Told of every change of the game in progress, in order, under the service's lock: it must not block.
  std::function<void(const GameState&)> game_state = nullptr;
  // A round the rules ended, once the lock is released: what the round's completion by hand does beside its rows.
  std::function<void(int round_number)> round_closed = nullptr;
  // Told when the shot storage starts failing (the database refusing writes, or the queue overflowing) and when it
  // works again; it must not block.
  std::function<void(const StorageHealth&)> storage_changed = nullptr;
  std::chrono::milliseconds storage_retry_interval = STORAGE_RETRY_INTERVAL;
};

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

class MatchService {
 public:
  explicit MatchService(MatchServicePorts ports);
  // Stores what is still queued, then ends the writer.
  ~MatchService();
  MatchService(const MatchService&) = delete;
  MatchService& operator=(const MatchService&) = delete;

  // --- Properties ---
  bool is_active();
  bool has_active_match();
  bool has_active_round();
  std::optional<std::string> current_session_id();
  std::optional<std::string> current_match_id();
  // Also while the round is completed, until the next one starts or the match ends.
  std::optional<std::string> current_round_id();
  int current_round_number();
  bool is_multi_mode();
  std::optional<std::string> multi_match_id();

  // --- Solo activity ---
  // Ends an open session first. An absent target configuration is stored as "{}".
  SessionRecord start_training_session(const std::string& shooter_id,
                                       const std::optional<nlohmann::ordered_json>& target_config,
                                       const std::optional<std::string>& coach_id = std::nullopt);
  // Finishes its match first and closes the database session; absent when no session is open.
  std::optional<SessionRecord> end_training_session();
  // Finishes a playing match first; starts round 1. Throws MatchServiceError without an open session.
  MatchRecord start_match(const std::string& game_type, const std::string& mode = "solo", int nb_rounds = 1,
                          bool is_challenge = false);
  // The match finished with the sum of its shots' points; absent when there is none. Synchronisation follows.
  std::optional<MatchRecord> end_match(std::optional<int> final_time = std::nullopt);
  std::optional<RoundRecord> complete_round();
  // Absent when the planned number of rounds is reached. Throws MatchServiceError without a match, and while the
  // round runs that its rule ends.
  std::optional<RoundRecord> start_next_round();
  // Why the next round may not start now: the round its rule ends still runs. Absent otherwise.
  std::optional<std::string> next_round_refusal();
  // Stores the shot in the current round now; absent when no round is in progress or no shooter is known. The
  // timestamp is now when absent.
  std::optional<ShotRecord> persist_shot(double x, double y, int points, std::optional<DateTime> timestamp = std::nullopt,
                                         std::optional<std::vector<FrameCandidate>> frame_candidates = std::nullopt,
                                         int best_frame_index = 0);
  // While a round is in progress.
  std::optional<RoundStats> get_current_round_stats();
  // 0 without a match.
  int get_current_match_score();

  // --- Statistics, on the service's database session ---
  std::optional<nlohmann::ordered_json> get_match_details(const std::string& match_id);
  nlohmann::ordered_json get_shooter_history(const std::string& shooter_id,
                                             const std::optional<std::string>& game_type = std::nullopt,
                                             int limit = 20);
  nlohmann::ordered_json get_leaderboard(const std::string& game_type, std::optional<int> nb_rounds = std::nullopt,
                                         std::optional<bool> is_challenge = std::nullopt, int limit = 10);

  // --- Multi-player games ---
  // Throws MatchServiceError for fewer than 2 players, and while a game runs (it is ended first, by its end); a
  // failure on the way leaves no game running.
  MultiGameStart start_multi_game(const std::vector<std::string>& player_ids, const std::string& game_type,
                                  int nb_rounds = 1,
                                  const std::optional<nlohmann::ordered_json>& target_config = std::nullopt);
  bool switch_active_player(const std::string& player_id);
  // Why the rifle may not go to that player now, in the words of switch_active_player's refusals; absent when it may.
  std::optional<std::string> switch_refusal(const std::string& player_id);
  // The shooter of the open session or a player of the running game: their rows are still being written.
  bool is_playing(const std::string& profile_id);
  std::optional<RoundRecord> start_next_round_for_player(const std::string& player_id);
  // In the active player's current round, while it is in progress.
  std::optional<ShotRecord> persist_shot_multi(double x, double y, int points,
                                               std::optional<DateTime> timestamp = std::nullopt,
                                               std::optional<std::vector<FrameCandidate>> frame_candidates =
                                                   std::nullopt,
                                               int best_frame_index = 0);
  // Finishes every player's match with its result, writes the winner, leaves multi mode; synchronisation follows
  // per player. Throws MatchServiceError when no game is running.
  MultiGameResults end_multi_game(const std::map<std::string, PlayerResult>& player_results);

  // --- The game as the rules leave it ---
  // The game in progress, or the idle state; times on the backend's clock.
  GameState game_state();

  // --- The processing thread's side ---
  // What the shot series hands scored shots to. Its calls never wait for the disk or for this service's lock:
  // the shot is queued for the writer (a full queue throws, and the shot stays in the live state only).
  ShotStore& shot_store() { return intake_; }
  // Returns once every shot handed over so far is stored (or its failure logged, or kept back by a database that
  // refuses writes for now).
  void flush();
  // Never waits for the service's lock: the status answers while the disk stalls.
  StorageHealth storage_health();

 private:
  struct PlayerState {
    SessionRecord session;
    MatchRecord match;
    std::optional<RoundRecord> round;
  };
  struct QueuedShot {
    ShotHandoff shot;
    bool multi = false;
  };
  struct PendingSync {
    std::string match_id;
    std::string shooter_id;
  };

  class Intake final : public ShotStore {
   public:
    explicit Intake(MatchService& service) : service_(service) {}
    bool is_multi_mode() override;
    bool has_active_round() override;
    bool persist_shot(const ShotHandoff& shot) override;
    bool persist_shot_multi(const ShotHandoff& shot) override;

   private:
    MatchService& service_;
  };

  // Under the lock, after storing what is queued; on an error rolls the session back before it leaves. The
  // synchronisation the body asked for runs once the lock is released, also when the body failed afterwards.
  template <typename Body>
  auto run(Body&& body);
  // The service-wide lock; the writer lets operations waiting for it have it first.
  std::unique_lock<std::mutex> operation_lock();

  MatchStoreSession& db();
  void close_db();
  void rollback_quietly();
  void publish_flags();

  // The operations themselves; the lock is held.
  SessionRecord start_training_session_locked(const std::string& shooter_id, const std::string& target_config_json,
                                              const std::optional<std::string>& coach_id);
  std::optional<SessionRecord> end_training_session_locked();
  std::optional<MatchRecord> end_match_locked(std::optional<int> final_time);
  std::optional<RoundRecord> complete_round_locked();
  RoundRecord start_round_locked(int number);
  bool has_active_round_locked() const;
  std::optional<ShotRecord> persist_shot_locked(const ShotHandoff& shot);
  std::optional<ShotRecord> persist_shot_multi_locked(const ShotHandoff& shot);
  ShotRecord store_shot_locked(const std::string& round_id, const std::string& shooter_id, const ShotHandoff& shot);
  PlayerState* player_locked(const std::string& player_id);
  std::optional<std::string> switch_refusal_locked(const std::string& player_id);

  // The rules' side (match_refereeing.cpp); the lock is held.
  static double now_s();
  void publish_game_locked();
  // The shot as the rules call it: stored when it counts, the round closed when it ends it.
  std::optional<ShotRecord> referee_shot_locked(const ShotHandoff& shot, const std::string& round_id,
                                                const std::string& shooter_id);
  void close_round_by_rule_locked();
  void call_clock_locked();
  std::optional<int> refereed_final_time_locked(std::optional<int> given);

  void enqueue(const ShotHandoff& shot, bool multi);
  std::deque<QueuedShot> take_queued();
  // The shots not yet stored go back before those queued meanwhile, and the storage is failing until a write works.
  void hold_back(std::deque<QueuedShot> unstored, const StorageUnavailable& failure);
  void drained(bool stored_any);
  StorageHealth health_locked() const;  // queue_mutex_ held
  bool storage_failing();
  void drain_locked();
  void writer_loop();
  void run_sync(const PendingSync& sync);

  const std::shared_ptr<MatchStore> store_;
  const std::shared_ptr<MatchSync> sync_;
  const std::size_t queue_capacity_;
  const logging::Logger log_;
  Intake intake_{*this};

  // The service-wide lock and what it guards.
  std::mutex mutex_;
  std::unique_ptr<MatchStoreSession> session_;
  std::optional<SessionRecord> current_session_;
  std::optional<MatchRecord> current_match_;
  std::optional<RoundRecord> current_round_;
  std::optional<std::string> current_shooter_;
  std::optional<MultiMatchRecord> multi_match_;
  std::vector<std::string> player_order_;
  std::map<std::string, PlayerState> players_;
  std::optional<std::string> active_player_;
  std::vector<PendingSync> pending_syncs_;
  GameReferee referee_;
  std::vector<int> closed_rounds_;  // ended by the rules, told once the lock is released
  const std::function<void(const GameState&)> on_game_state_;
  const std::function<void(int)> on_round_closed_;

  // Copies of two properties the processing thread reads without the lock, set at the end of every operation.
  std::atomic<bool> round_in_progress_{false};
  std::atomic<bool> multi_mode_{false};
  // Operations waiting for the lock; the writer lets them have it first.
  std::atomic<int> operations_waiting_{0};

  // The shot queue; its lock is taken after the service-wide one, never before.
  std::mutex queue_mutex_;
  std::condition_variable queue_wake_;
  std::deque<QueuedShot> queue_;
  std::size_t in_flight_ = 0;  // taken from the queue by a drain, not yet stored: still waiting, as the status says
  std::optional<StorageUnavailable> storage_failure_;
  std::chrono::steady_clock::time_point retry_at_;
  std::uint64_t overflowed_ = 0;
  const std::function<void(const StorageHealth&)> on_storage_changed_;
  const std::chrono::milliseconds storage_retry_interval_;
  bool stopping_ = false;
  // When the rules' clock ends the running round; changed with the game, which wakes the writer.
  std::optional<double> deadline_s_;
  std::uint64_t deadline_version_ = 0;
  std::thread writer_;
};

}  // namespace quelzo::application
