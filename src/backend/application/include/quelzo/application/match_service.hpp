#pragma once
// The match service: one entry to the shooting activity, split by job. The solo training (session, match, rounds)
// and the multi-player games share the ledger (the one lock, the database session, the game under its rules); the
// statistics reads run on the same session; the shot writer takes the processing thread's scored shots without
// waiting for the disk. Every operation here takes the lock and first stores what the writer holds, so a round is
// completed or a match ended only with every shot offered before it, and a shot offered after it sees the new
// position. A finished match is handed to synchronisation after the lock is released.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quelzo/application/game_referee.hpp"
#include "quelzo/application/match_ledger.hpp"
#include "quelzo/application/match_statistics.hpp"
#include "quelzo/application/match_store.hpp"
#include "quelzo/application/match_sync.hpp"
#include "quelzo/application/multi_player_games.hpp"
#include "quelzo/application/shot_store.hpp"
#include "quelzo/application/shot_writer.hpp"
#include "quelzo/application/solo_training.hpp"
#include "quelzo/application/storage_health.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::application {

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

// Where the solo activity and the multi-player game stand, read at one moment.
struct MatchStatus {
  bool has_training_session = false;
  std::optional<std::string> session_id;
  bool has_match = false;
  std::optional<std::string> match_id;
  bool has_round = false;
  std::optional<std::string> round_id;
  int round_number = 0;
  int current_score = 0;
  std::optional<RoundStats> round_stats;  // while a round is in progress
  bool is_multi_mode = false;
  std::optional<std::string> multi_match_id;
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
  MatchStatus status();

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
  // Of the round's stored shots; an unknown round's are those of an empty one.
  RoundStats get_round_stats(const std::string& round_id);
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
  // Why start_multi_game would refuse now because a game runs; absent when it may start.
  std::optional<std::string> multi_start_refusal();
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
  // What the shot series offers scored shots to. Its calls never wait for the disk or for this service's lock.
  ShotStore& shot_store() { return writer_; }
  // Returns once every shot offered so far is stored (or its failure logged, or kept back by a database that
  // refuses writes for now).
  void flush();
  // Never waits for the service's lock: the status answers while the disk stalls.
  StorageHealth storage_health() { return writer_.storage_health(); }

 private:
  // Under the lock, after storing what is queued; on an error rolls the session back before it leaves. What the
  // body left for later (synchronisation, rounds the rules closed) runs once the lock is released, also when the
  // body failed afterwards.
  template <typename Body>
  auto run(Body&& body);
  // The writer's turn: the queue stored and, when `tick`, the rules' clock called.
  void writer_turn(bool tick);

  // The lock is held (match_refereeing.cpp for the rules' side).
  std::optional<ShotRecord> persist_shot_locked(const ShotHandoff& shot, bool multi);
  // The shot as the rules call it: stored when it counts, the round closed when it ends it.
  std::optional<ShotRecord> referee_shot_locked(const ShotHandoff& shot, const ShotPlace& place);
  ShotRecord store_shot_locked(const ShotPlace& place, const ShotHandoff& shot);
  void close_round_by_rule_locked();
  void call_clock_locked();

  const logging::Logger log_;
  // First built, last gone: the others tell it of the position and the rules' deadline.
  ShotWriter writer_;
  MatchLedger ledger_;
  SoloTraining solo_{ledger_};
  MultiPlayerGames multi_{ledger_};
};

}  // namespace quelzo::application
