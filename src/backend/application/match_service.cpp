#include "quelzo/application/match_service.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "quelzo/domain/referee.hpp"
#include "quelzo/domain_kernel/enums.hpp"

namespace quelzo::application {
using nlohmann::ordered_json;

namespace {

const char* const PLAYING = "playing";
const char* const IN_PROGRESS = "in_progress";
const char* const FINISHED = "finished";
const char* const MULTIPLAYER_LOCAL = "multiplayer_local";
const char* const EMPTY_TARGET_CONFIG = "{}";

std::string text_or_none(const std::optional<int>& value) { return value ? std::to_string(*value) : "None"; }
std::string text_or_none(const std::optional<std::string>& value) { return value.value_or("None"); }

std::string frames_note(const std::optional<std::vector<FrameCandidate>>& frames) {
  if (!frames || frames->empty()) return {};
  return fmt::format(" ({} frames)", frames->size());
}

std::string target_config_text(const std::optional<ordered_json>& target_config) {
  if (!target_config || target_config->is_null()) return EMPTY_TARGET_CONFIG;
  return target_config->dump();
}

ShotHandoff handoff_of(double x, double y, int points, std::optional<DateTime> timestamp,
                       std::optional<std::vector<FrameCandidate>> frame_candidates, int best_frame_index) {
  return {x,
          y,
          points,
          timestamp ? std::chrono::system_clock::time_point(*timestamp) : std::chrono::system_clock::now(),
          std::move(frame_candidates),
          best_frame_index};
}

}  // namespace

ordered_json MultiGameStart::to_dict() const {
  ordered_json players = ordered_json::object();
  for (const auto& id : player_order) {
    const MultiPlayerData& data = player_data.at(id);
    players[id] = {{"session_id", data.session_id}, {"match_id", data.match_id}, {"position", data.position}};
  }
  return {{"multi_match_id", multi_match_id}, {"player_data", std::move(players)}};
}

ordered_json MultiGameResults::to_dict() const {
  ordered_json results{{"matches_ended", matches_ended}, {"sync_triggered", sync_triggered}};
  if (winner_id) results["winner_id"] = *winner_id;
  ordered_json stored = ordered_json::array();
  for (const GamePlayer& p : players)
    stored.push_back({{"player_id", p.player_id},
                      {"final_score", p.score},
                      {"final_time", p.final_time ? ordered_json(*p.final_time) : ordered_json(nullptr)}});
  results["players"] = std::move(stored);
  return results;
}

// --- The processing thread's side ----------------------------------------------------------------------------------

bool MatchService::Intake::is_multi_mode() { return service_.multi_mode_.load(std::memory_order_acquire); }

bool MatchService::Intake::has_active_round() {
  return service_.round_in_progress_.load(std::memory_order_acquire);
}

bool MatchService::Intake::persist_shot(const ShotHandoff& shot) {
  service_.enqueue(shot, false);
  return true;
}

bool MatchService::Intake::persist_shot_multi(const ShotHandoff& shot) {
  service_.enqueue(shot, true);
  return true;
}

void MatchService::enqueue(const ShotHandoff& shot, bool multi) {
  std::optional<StorageHealth> overflowed;
  std::size_t waiting = 0;
  {
    std::lock_guard lock(queue_mutex_);
    waiting = queue_.size();
    if (waiting < queue_capacity_) {
      queue_.push_back({shot, multi});
    } else {
      ++overflowed_;
      overflowed = health_locked();
    }
  }
  if (overflowed) {
    // Every screen hears of the shot the queue could not keep, as of the storage failing.
    if (on_storage_changed_) on_storage_changed_(*overflowed);
    throw std::runtime_error(fmt::format("Shot storage queue full ({} shots waiting)", waiting));
  }
  queue_wake_.notify_one();
}

std::deque<MatchService::QueuedShot> MatchService::take_queued() {
  std::deque<QueuedShot> queued;
  std::lock_guard lock(queue_mutex_);
  queued.swap(queue_);
  in_flight_ = queued.size();
  return queued;
}

StorageHealth MatchService::health_locked() const {
  StorageHealth health{.queued = queue_.size() + in_flight_, .overflowed = overflowed_};
  if (storage_failure_) {
    health.ok = false;
    health.reason = storage_failure_->reason();
    health.message = storage_failure_->what();
  }
  return health;
}

StorageHealth MatchService::storage_health() {
  std::lock_guard lock(queue_mutex_);
  return health_locked();
}

bool MatchService::storage_failing() {
  std::lock_guard lock(queue_mutex_);
  return storage_failure_.has_value();
}

void MatchService::hold_back(std::deque<QueuedShot> unstored, const StorageUnavailable& failure) {
  StorageHealth health;
  bool first = false;
  {
    std::lock_guard lock(queue_mutex_);
    for (QueuedShot& later : queue_) unstored.push_back(std::move(later));
    queue_ = std::move(unstored);
    in_flight_ = 0;
    first = !storage_failure_;
    storage_failure_ = failure;
    retry_at_ = std::chrono::steady_clock::now() + storage_retry_interval_;
    health = health_locked();
  }
  if (!first) return;
  log_->error("Shots kept until the database takes them: {} ({} waiting)", failure.what(), health.queued);
  if (on_storage_changed_) on_storage_changed_(health);
}

void MatchService::drained(bool stored_any) {
  StorageHealth health;
  {
    std::lock_guard lock(queue_mutex_);
    in_flight_ = 0;
    if (!storage_failure_ || !stored_any) return;
    storage_failure_.reset();
    health = health_locked();
  }
  log_->info("The database takes writes again: the kept shots are stored");
  if (on_storage_changed_) on_storage_changed_(health);
}

// Each shot queued so far is stored as if its persist_shot ran now, in order. A shot the database refuses for now
// (StorageUnavailable) is kept with every one after it for the next try; any other failure loses that shot only and
// is logged as the hand-off's failure always was. Shots queued meanwhile wait for the next drain, so an operation's
// wait is bounded by what came before it.
void MatchService::drain_locked() {
  std::deque<QueuedShot> queued = take_queued();
  bool stored_any = false;
  while (!queued.empty()) {
    const QueuedShot& next = queued.front();
    try {
      if (next.multi)
        persist_shot_multi_locked(next.shot);
      else
        persist_shot_locked(next.shot);
      stored_any = true;
    } catch (const StorageUnavailable& failure) {
      rollback_quietly();
      hold_back(std::move(queued), failure);
      return;
    } catch (const std::exception& error) {
      rollback_quietly();
      log_->error("Failed to persist shot: {}", error.what());
    } catch (...) {
      rollback_quietly();
      log_->error("Failed to persist shot: {}", "unknown error");
    }
    queued.pop_front();
  }
  drained(stored_any);
}

void MatchService::writer_loop() {
  for (;;) {
    bool tick = false;
    bool last = false;
    {
      std::unique_lock lock(queue_mutex_);
      const std::uint64_t seen = deadline_version_;
      // Shots kept back by a failing database wait for their retry, not for the next shot.
      const auto woken = [&] {
        return stopping_ || (!queue_.empty() && !storage_failure_) || deadline_version_ != seen;
      };
      // The rules' clock: a timed round ends at its deadline without a shot arriving.
      using SystemClock = std::chrono::system_clock;
      std::optional<SystemClock::time_point> deadline;
      if (deadline_s_)
        deadline = SystemClock::time_point(
            std::chrono::duration_cast<SystemClock::duration>(std::chrono::duration<double>(*deadline_s_)));
      if (storage_failure_) {
        const auto retry = SystemClock::now() + (retry_at_ - std::chrono::steady_clock::now());
        queue_wake_.wait_until(lock, deadline ? std::min(*deadline, retry) : retry, woken);
      } else if (deadline) {
        queue_wake_.wait_until(lock, *deadline, woken);
      } else {
        queue_wake_.wait(lock, woken);
      }
      tick = deadline && SystemClock::now() >= *deadline;
      if (stopping_ && queue_.empty()) return;
      last = stopping_;
    }
    std::vector<int> closed;
    {
      std::lock_guard lock(mutex_);
      drain_locked();
      if (tick) {
        try {
          call_clock_locked();
        } catch (const std::exception& error) {
          rollback_quietly();
          log_->error("Failed to end the timed round: {}", error.what());
        }
      }
      publish_flags();
      closed = std::exchange(closed_rounds_, {});
    }
    if (on_round_closed_)
      for (const int number : closed) on_round_closed_(number);
    if (last) {
      // The end does not wait for a database that keeps refusing: what it could not take is said.
      const StorageHealth health = storage_health();
      if (health.queued > 0)
        log_->error("{} shots could not be stored before the end: {}", health.queued, health.message);
      return;
    }
    // Operations waiting for the lock go first (each stores the queue itself): shots coming faster than the disk
    // takes them must not keep the routes waiting.
    while (operations_waiting_.load(std::memory_order_acquire) > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// --- Life and the lock ---------------------------------------------------------------------------------------------

MatchService::MatchService(MatchServicePorts ports)
    : store_(std::move(ports.store)),
      sync_(ports.sync ? std::move(ports.sync) : std::make_shared<NoMatchSync>()),
      queue_capacity_(ports.shot_queue_capacity),
      log_(logging::get_logger("application.match_service")),
      on_game_state_(std::move(ports.game_state)),
      on_round_closed_(std::move(ports.round_closed)),
      on_storage_changed_(std::move(ports.storage_changed)),
      storage_retry_interval_(ports.storage_retry_interval) {
  if (!store_) throw std::invalid_argument("MatchService needs a store");
  writer_ = std::thread([this] { writer_loop(); });
}

MatchService::~MatchService() {
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  queue_wake_.notify_all();
  writer_.join();
}

std::unique_lock<std::mutex> MatchService::operation_lock() {
  operations_waiting_.fetch_add(1, std::memory_order_acq_rel);
  std::unique_lock lock(mutex_);
  operations_waiting_.fetch_sub(1, std::memory_order_acq_rel);
  return lock;
}

template <typename Body>
auto MatchService::run(Body&& body) {
  using Result = decltype(body());
  std::optional<Result> result;
  std::exception_ptr error;
  std::vector<PendingSync> syncs;
  std::vector<int> closed;
  {
    const auto lock = operation_lock();
    drain_locked();
    try {
      result.emplace(body());
    } catch (...) {
      error = std::current_exception();
      rollback_quietly();
    }
    publish_flags();
    syncs = std::exchange(pending_syncs_, {});
    closed = std::exchange(closed_rounds_, {});
  }
  if (on_round_closed_)
    for (const int number : closed) on_round_closed_(number);
  for (const PendingSync& sync : syncs) run_sync(sync);
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

void MatchService::flush() {
  run([] { return true; });
}

MatchStoreSession& MatchService::db() {
  if (!session_) session_ = store_->open_session();
  return *session_;
}

void MatchService::close_db() { session_.reset(); }

void MatchService::rollback_quietly() {
  if (!session_) return;
  try {
    session_->rollback();
  } catch (const std::exception& error) {
    // A session that cannot even roll back is given up; the next use opens a new one.
    log_->warn("Database session dropped after a failed rollback: {}", error.what());
    session_.reset();
  }
}

void MatchService::publish_flags() {
  round_in_progress_.store(has_active_round_locked(), std::memory_order_release);
  multi_mode_.store(multi_match_.has_value(), std::memory_order_release);
}

void MatchService::run_sync(const PendingSync& sync) {
  try {
    sync_->mark_for_sync(sync.match_id);
    const SyncCounts counts = sync_->sync_all_pending(sync.shooter_id);
    log_->info("Sync triggered: {}",
               ordered_json{{"synced", counts.synced}, {"failed", counts.failed}, {"skipped", counts.skipped}}.dump());
  } catch (const std::exception& error) {
    log_->warn("Sync failed (will retry later): {}", error.what());
  } catch (...) {
    log_->warn("Sync failed (will retry later): {}", "unknown error");
  }
}

// --- Properties ----------------------------------------------------------------------------------------------------

bool MatchService::is_active() {
  const auto lock = operation_lock();
  return current_session_.has_value();
}

bool MatchService::has_active_match() {
  const auto lock = operation_lock();
  return current_match_ && current_match_->status != FINISHED;
}

bool MatchService::has_active_round() {
  const auto lock = operation_lock();
  return has_active_round_locked();
}

bool MatchService::has_active_round_locked() const { return current_round_ && current_round_->status == IN_PROGRESS; }

std::optional<std::string> MatchService::current_session_id() {
  const auto lock = operation_lock();
  if (!current_session_) return std::nullopt;
  return current_session_->id;
}

std::optional<std::string> MatchService::current_match_id() {
  const auto lock = operation_lock();
  if (!current_match_) return std::nullopt;
  return current_match_->id;
}

std::optional<std::string> MatchService::current_round_id() {
  const auto lock = operation_lock();
  if (!current_round_) return std::nullopt;
  return current_round_->id;
}

int MatchService::current_round_number() {
  const auto lock = operation_lock();
  return current_round_ ? current_round_->round_number : 0;
}

bool MatchService::is_multi_mode() {
  const auto lock = operation_lock();
  return multi_match_.has_value();
}

std::optional<std::string> MatchService::multi_match_id() {
  const auto lock = operation_lock();
  if (!multi_match_) return std::nullopt;
  return multi_match_->id;
}

// --- Solo activity -------------------------------------------------------------------------------------------------

SessionRecord MatchService::start_training_session(const std::string& shooter_id,
                                                   const std::optional<ordered_json>& target_config,
                                                   const std::optional<std::string>& coach_id) {
  return run([&] { return start_training_session_locked(shooter_id, target_config_text(target_config), coach_id); });
}

SessionRecord MatchService::start_training_session_locked(const std::string& shooter_id,
                                                          const std::string& target_config_json,
                                                          const std::optional<std::string>& coach_id) {
  if (current_session_) {
    log_->warn("Ending previous training session before starting new one");
    end_training_session_locked();
  }
  SessionRecord session = db().create_training_session(shooter_id, target_config_json, coach_id);
  current_session_ = session;
  current_shooter_ = shooter_id;
  log_->info("Started training session: {}", session.id);
  return session;
}

std::optional<SessionRecord> MatchService::end_training_session() {
  return run([&] { return end_training_session_locked(); });
}

std::optional<SessionRecord> MatchService::end_training_session_locked() {
  if (!current_session_) return std::nullopt;
  if (current_match_) end_match_locked(std::nullopt);
  std::optional<SessionRecord> ended = db().end_training_session(current_session_->id);
  log_->info("Ended training session: {}", current_session_->id);
  current_session_.reset();
  current_shooter_.reset();
  close_db();
  return ended;
}

MatchRecord MatchService::start_match(const std::string& game_type, const std::string& mode, int nb_rounds,
                                      bool is_challenge) {
  return run([&] {
    if (!current_session_)
      throw MatchServiceError("No active training session. Call start_training_session first.");
    if (current_match_) {
      log_->warn("Ending previous match before starting new one");
      end_match_locked(std::nullopt);
    }
    MatchStoreSession& store = db();
    const MatchRecord created = store.create_match({.training_session_id = current_session_->id,
                                                    .game_type = game_type,
                                                    .mode = mode,
                                                    .nb_rounds = nb_rounds,
                                                    .is_challenge = is_challenge});
    std::optional<MatchRecord> playing = store.update_match_status(created.id, PLAYING);
    if (!playing) throw MatchServiceError("Failed to update match status");
    current_match_ = *playing;
    start_round_locked(1);
    referee_.start_solo(game_type, mode, nb_rounds, now_s());
    publish_game_locked();
    log_->info("Started match: {} (game_type={}, rounds={})", playing->id, game_type, nb_rounds);
    return *playing;
  });
}

RoundRecord MatchService::start_round_locked(int number) {
  if (!current_match_) throw MatchServiceError("No active match");
  RoundRecord round = db().create_round(current_match_->id, number);
  current_round_ = round;
  log_->info("Started round {} for match {}", number, current_match_->id);
  return round;
}

std::optional<MatchRecord> MatchService::end_match(std::optional<int> final_time) {
  return run([&] { return end_match_locked(final_time); });
}

std::optional<MatchRecord> MatchService::end_match_locked(std::optional<int> final_time) {
  if (!current_match_) return std::nullopt;
  if (has_active_round_locked()) {
    referee_.end_round(now_s());
    complete_round_locked();
  }
  final_time = refereed_final_time_locked(final_time);
  MatchStoreSession& store = db();
  const int total = calculate_match_score(store.records(), current_match_->id);
  std::optional<MatchRecord> finished = store.finish_match(current_match_->id, total, final_time);
  log_->info("Ended match: {} (final_score={}, final_time={})", current_match_->id, total, text_or_none(final_time));
  const std::string match_id = current_match_->id;
  current_match_.reset();
  current_round_.reset();
  if (referee_.solo()) {
    referee_.stop();
    publish_game_locked();
  }
  if (current_shooter_) pending_syncs_.push_back({match_id, *current_shooter_});
  return finished;
}

std::optional<RoundRecord> MatchService::complete_round() {
  return run([&]() -> std::optional<RoundRecord> {
    // A round already over (by the rules or by hand) is not completed again.
    if (!has_active_round_locked()) return std::nullopt;
    referee_.end_round(now_s());
    auto completed = complete_round_locked();
    publish_game_locked();
    return completed;
  });
}

std::optional<RoundRecord> MatchService::complete_round_locked() {
  if (!current_round_) return std::nullopt;
  std::optional<RoundRecord> completed = db().complete_round(current_round_->id);
  if (!completed) return std::nullopt;
  current_round_ = *completed;
  log_->info("Completed round {}", completed->round_number);
  return completed;
}

std::optional<std::string> MatchService::next_round_refusal() {
  return run([&]() -> std::optional<std::string> {
    if (!current_match_) return std::nullopt;
    // A round its rule ends is not cut short: its shots and its time are what the rule counts.
    if (referee_.round_left_to_the_rule())
      return fmt::format("Round {} is still running", current_round_ ? current_round_->round_number : 0);
    return std::nullopt;
  });
}

std::optional<RoundRecord> MatchService::start_next_round() {
  return run([&]() -> std::optional<RoundRecord> {
    if (!current_match_) throw MatchServiceError("No active match");
    if (referee_.round_left_to_the_rule())
      throw MatchServiceError(fmt::format("Round {} is still running", current_round_->round_number));
    if (has_active_round_locked()) {
      referee_.end_round(now_s());
      complete_round_locked();
    }
    const int next = (current_round_ ? current_round_->round_number : 0) + 1;
    if (next > current_match_->nb_rounds) {
      log_->info("Max rounds reached ({})", current_match_->nb_rounds);
      return std::nullopt;
    }
    RoundRecord round = start_round_locked(next);
    referee_.next_round(now_s());
    publish_game_locked();
    return round;
  });
}

std::optional<ShotRecord> MatchService::persist_shot(double x, double y, int points, std::optional<DateTime> timestamp,
                                                     std::optional<std::vector<FrameCandidate>> frame_candidates,
                                                     int best_frame_index) {
  const ShotHandoff shot = handoff_of(x, y, points, timestamp, std::move(frame_candidates), best_frame_index);
  return run([&] { return persist_shot_locked(shot); });
}

std::optional<ShotRecord> MatchService::persist_shot_locked(const ShotHandoff& shot) {
  if (!has_active_round_locked()) {
    log_->debug("No active round, shot not persisted");
    return std::nullopt;
  }
  if (!current_shooter_) {
    log_->warn("No shooter ID, shot not persisted");
    return std::nullopt;
  }
  const std::optional<ShotRecord> stored = referee_shot_locked(shot, current_round_->id, *current_shooter_);
  if (stored)
    log_->info("Persisted shot: ({:.1f}, {:.1f}) = {} pts{}", shot.x, shot.y, shot.points,
               frames_note(shot.frame_candidates));
  return stored;
}

ShotRecord MatchService::store_shot_locked(const std::string& round_id, const std::string& shooter_id,
                                           const ShotHandoff& shot) {
  return db().create_shot({.round_id = round_id,
                           .shooter_id = shooter_id,
                           .x = shot.x,
                           .y = shot.y,
                           .points = shot.points,
                           .timestamp = std::chrono::floor<std::chrono::microseconds>(shot.timestamp),
                           .frames = shot.frame_candidates.value_or(std::vector<FrameCandidate>{}),
                           .best_frame_index = shot.best_frame_index,
                           .target = shot.target});
}

std::optional<RoundStats> MatchService::get_current_round_stats() {
  return run([&]() -> std::optional<RoundStats> {
    if (!has_active_round_locked()) return std::nullopt;
    return get_round_stats(db().records(), current_round_->id);
  });
}

int MatchService::get_current_match_score() {
  return run([&] {
    if (!current_match_) return 0;
    return calculate_match_score(db().records(), current_match_->id);
  });
}

// --- Statistics ----------------------------------------------------------------------------------------------------

std::optional<ordered_json> MatchService::get_match_details(const std::string& match_id) {
  return run([&] { return application::get_match_details(db().records(), match_id); });
}

ordered_json MatchService::get_shooter_history(const std::string& shooter_id,
                                               const std::optional<std::string>& game_type, int limit) {
  return run([&] { return application::get_shooter_history(db().records(), shooter_id, game_type, limit); });
}

ordered_json MatchService::get_leaderboard(const std::string& game_type, std::optional<int> nb_rounds,
                                           std::optional<bool> is_challenge, int limit) {
  return run(
      [&] { return application::get_leaderboard(db().records(), game_type, nb_rounds, is_challenge, limit); });
}

// --- Multi-player games --------------------------------------------------------------------------------------------

MultiGameStart MatchService::start_multi_game(const std::vector<std::string>& player_ids,
                                              const std::string& game_type, int nb_rounds,
                                              const std::optional<ordered_json>& target_config) {
  return run([&] {
    if (player_ids.size() < 2) throw MatchServiceError("Multi-player game requires at least 2 players");
    // Two pages starting a game at once start one; the other is told, and the running game keeps its players.
    if (multi_match_) throw MatchServiceError("A multi-player game is already running: end it first");

    MatchStoreSession& store = db();
    const std::string target_config_json = target_config_text(target_config);
    MultiMatchRecord multi = store.create_multi_match(game_type, nb_rounds, player_ids);
    log_->info("Created multi-match: {}", multi.id);

    MultiGameStart started{.multi_match_id = multi.id, .player_data = {}, .player_order = {}};
    std::vector<std::string> order;
    std::map<std::string, PlayerState> players;
    int position = 0;
    for (const std::string& player_id : player_ids) {
      ++position;
      const SessionRecord session = store.create_training_session(player_id, target_config_json, std::nullopt);
      const MatchRecord created = store.create_match({.training_session_id = session.id,
                                                      .game_type = game_type,
                                                      .mode = MULTIPLAYER_LOCAL,
                                                      .nb_rounds = nb_rounds,
                                                      .is_challenge = false,
                                                      .multi_match_id = multi.id,
                                                      .player_id = player_id,
                                                      .player_position = position});
      std::optional<MatchRecord> playing = store.update_match_status(created.id, PLAYING);
      if (!playing) throw MatchServiceError(fmt::format("Failed to update match status for player {}", player_id));
      RoundRecord round = store.create_round(playing->id, 1);
      // Players are known by their profile id: one listed twice keeps its first place and its latest rows.
      if (!players.contains(player_id)) order.push_back(player_id);
      players[player_id] = {session, *playing, std::move(round)};
      started.player_data[player_id] = {session.id, playing->id, position};
      log_->info("Created multi-game data for player {} (position={})", player_id, position);
    }
    // Every row is written: only now is the game the running one.
    multi_match_ = std::move(multi);
    player_order_ = std::move(order);
    players_ = std::move(players);
    active_player_ = player_ids.front();
    started.player_order = player_order_;
    referee_.start_turns(game_type, nb_rounds, player_order_, now_s());
    publish_game_locked();
    return started;
  });
}

MatchService::PlayerState* MatchService::player_locked(const std::string& player_id) {
  const auto found = players_.find(player_id);
  return found == players_.end() ? nullptr : &found->second;
}

namespace {

// The refusals of the rules that a caller is told in words; the others are a plain "Failed to switch player".
std::optional<std::string> refusal_text(std::optional<domain::SwitchRefusal> refusal, const std::string& player_id) {
  if (refusal == domain::SwitchRefusal::TURN_ALREADY_SHOT)
    return fmt::format("Player {} has already shot this round", player_id);
  if (refusal == domain::SwitchRefusal::GAME_FINISHED) return "The game is over: end it";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> MatchService::switch_refusal_locked(const std::string& player_id) {
  if (!multi_match_ || player_locked(player_id) == nullptr) return "Failed to switch player";
  if (!referee_.turns()) return std::nullopt;
  GameReferee next = referee_;
  const domain::SwitchCall call = next.switch_player(player_id, now_s());
  if (!call.refusal) return std::nullopt;
  return refusal_text(call.refusal, player_id).value_or("Failed to switch player");
}

std::optional<std::string> MatchService::switch_refusal(const std::string& player_id) {
  return run([&] { return switch_refusal_locked(player_id); });
}

bool MatchService::is_playing(const std::string& profile_id) {
  return run([&] { return (current_session_ && current_shooter_ == profile_id) || players_.contains(profile_id); });
}

bool MatchService::switch_active_player(const std::string& player_id) {
  return run([&] {
    if (!multi_match_) {
      log_->warn("Not in multi-mode, cannot switch player");
      return false;
    }
    PlayerState* player = player_locked(player_id);
    if (player == nullptr) {
      log_->warn("Player {} not in multi-match", player_id);
      return false;
    }
    if (!referee_.turns()) {  // a game set up only in part
      active_player_ = player_id;
      log_->info("Switched active player to: {}", player_id);
      return true;
    }
    GameReferee next = referee_;
    const domain::SwitchCall call = next.switch_player(player_id, now_s());
    if (const auto refusal = refusal_text(call.refusal, player_id)) throw MatchServiceError(*refusal);
    if (call.refusal) return false;
    MatchStoreSession& store = db();
    // A turn cut short by the hand-over is completed as one the rules end.
    if (call.ended_running_turn) close_round_by_rule_locked();
    const GameState shown = next.state(now_s());
    if (shown.active_player == player_id && shown.state == "running") {
      if (player->round && player->round->status == IN_PROGRESS && player->round->round_number < shown.round_number) {
        if (auto completed = store.complete_round(player->round->id)) player->round = std::move(completed);
      }
      if (!player->round || player->round->round_number < shown.round_number)
        player->round = store.create_round(player->match.id, shown.round_number);
      active_player_ = player_id;
    }
    referee_ = std::move(next);
    publish_game_locked();
    log_->info("Switched active player to: {}", player_id);
    return true;
  });
}

std::optional<RoundRecord> MatchService::start_next_round_for_player(const std::string& player_id) {
  return run([&]() -> std::optional<RoundRecord> {
    PlayerState* player = multi_match_ ? player_locked(player_id) : nullptr;
    if (player == nullptr) return std::nullopt;
    MatchStoreSession& store = db();
    if (player->round && player->round->status == IN_PROGRESS) {
      if (auto completed = store.complete_round(player->round->id)) player->round = std::move(completed);
    }
    const int next = (player->round ? player->round->round_number : 0) + 1;
    if (next > player->match.nb_rounds) {
      log_->info("Max rounds reached for player {}", player_id);
      return std::nullopt;
    }
    player->round = store.create_round(player->match.id, next);
    log_->info("Started round {} for player {}", next, player_id);
    return player->round;
  });
}

std::optional<ShotRecord> MatchService::persist_shot_multi(double x, double y, int points,
                                                           std::optional<DateTime> timestamp,
                                                           std::optional<std::vector<FrameCandidate>> frame_candidates,
                                                           int best_frame_index) {
  const ShotHandoff shot = handoff_of(x, y, points, timestamp, std::move(frame_candidates), best_frame_index);
  return run([&] { return persist_shot_multi_locked(shot); });
}

std::optional<ShotRecord> MatchService::persist_shot_multi_locked(const ShotHandoff& shot) {
  if (!multi_match_ || !active_player_) return std::nullopt;
  PlayerState* player = player_locked(*active_player_);
  if (player == nullptr || !player->round || player->round->status != IN_PROGRESS) {
    log_->debug("No active round for player, shot not persisted");
    return std::nullopt;
  }
  const std::string player_id = *active_player_;
  const std::optional<ShotRecord> stored = referee_shot_locked(shot, player->round->id, player_id);
  if (stored)
    log_->info("Persisted shot for {}: ({:.1f}, {:.1f}) = {} pts{}", player_id, shot.x, shot.y, shot.points,
               frames_note(shot.frame_candidates));
  return stored;
}

MultiGameResults MatchService::end_multi_game(const std::map<std::string, PlayerResult>& player_results) {
  return run([&] {
    if (!multi_match_) throw MatchServiceError("Not in multi-mode");
    MatchStoreSession& store = db();
    MultiGameResults results;
    std::vector<domain::PlayerStanding> standings;
    const auto refereed = referee_.standings();
    for (const std::string& player_id : player_order_) {
      PlayerState& player = players_.at(player_id);
      const auto given = player_results.find(player_id);
      PlayerResult result = given == player_results.end() ? PlayerResult{} : given->second;
      // The rules' result wherever they have one; a body that differs is logged.
      const auto rule = std::find_if(refereed.begin(), refereed.end(),
                                     [&](const domain::PlayerStanding& s) { return s.player_id == player_id; });
      if (rule != refereed.end() && referee_.has_played(player_id)) {
        const std::optional<int> time =
            rule->final_time_cs ? std::optional<int>(static_cast<int>(*rule->final_time_cs)) : result.final_time;
        if (given != player_results.end() && (result.final_score != rule->final_score || result.final_time != time))
          log_->warn("Result for player {} given as score={}, time={}; the rules' score={}, time={} kept", player_id,
                     result.final_score, text_or_none(result.final_time), rule->final_score, text_or_none(time));
        result = {rule->final_score, time};
      }
      if (player.round && player.round->status == IN_PROGRESS) {
        if (auto completed = store.complete_round(player.round->id)) player.round = std::move(completed);
      }
      if (auto finished = store.finish_match(player.match.id, result.final_score, result.final_time))
        player.match = std::move(*finished);
      // The player's session was opened for this game alone: it ends with it.
      store.end_training_session(player.session.id);
      ++results.matches_ended;
      standings.push_back({player_id, result.final_score, result.final_time});
      results.players.push_back({player_id, result.final_score, result.final_time, false});
      pending_syncs_.push_back({player.match.id, player_id});
      results.sync_triggered.push_back(player_id);
      log_->info("Ended match for player {}: score={}, time={}", player_id, result.final_score,
                 text_or_none(result.final_time));
    }
    const auto game = domain_kernel::game_type_from_string(multi_match_->game_type);
    results.winner_id = domain::pick_winner(game.value_or(domain_kernel::GameType::WARM_UP), standings);
    if (results.winner_id) store.set_winner(multi_match_->id, *results.winner_id);
    log_->info("Multi-game ended. Winner: {}", text_or_none(results.winner_id));
    multi_match_.reset();
    player_order_.clear();
    players_.clear();
    active_player_.reset();
    referee_.stop();
    publish_game_locked();
    return results;
  });
}

}  // namespace quelzo::application
