/*
 * Gives callers one serialized entry to solo and multi-player matches and stores their shots. The
 * public calls pass through run(), which takes the operation lock, drains the shot queue, executes
 * the body and, after unlocking, releases queued syncs and round notices. The writer comes in by
 * the same route through writer_turn(), with a tick for the clock of a timed round. A body works
 * under that lock, so it must use the _locked methods or the members and not another public
 * method: the mutex is not recursive.
 */
#include "quelzo/application/match_service.hpp"

#include <exception>
#include <thread>

#include <fmt/format.h>

namespace quelzo::application {
using nlohmann::ordered_json;

namespace {

const char* const EMPTY_TARGET_CONFIG = "{}";

std::string frames_note(const std::optional<std::vector<FrameCandidate>>& frames) {
  // No candidates and an empty list read alike: nothing is added to the log line. With 3
  // candidates the note is " (3 frames)".
  if (!frames || frames->empty()) return {};
  return fmt::format(" ({} frames)", frames->size());
}

std::string target_config_text(const std::optional<ordered_json>& target_config) {
  // An absent config and a JSON null both become {}, so the text handed on is an empty object in
  // either case.
  if (!target_config || target_config->is_null()) return EMPTY_TARGET_CONFIG;
  return target_config->dump();
}

// Without a timestamp the shot gets the current time. Callers build the handoff before run(), so
// waiting for the lock does not shift that time. The six values leave target at its default.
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

// --- Life and the lock ---------------------------------------------------------------------------------------------

MatchService::MatchService(MatchServicePorts ports)
    : log_(logging::get_logger("application.match_service")),
      writer_({.capacity = ports.shot_queue_capacity,
               .retry_interval = ports.storage_retry_interval,
               .storage_changed = std::move(ports.storage_changed)},
              log_),
      ledger_({.store = std::move(ports.store),
               .sync = std::move(ports.sync),
               .game_state = std::move(ports.game_state),
               .round_closed = std::move(ports.round_closed)},
              writer_, log_) {
  // Started in the constructor body, when all members exist, because the callbacks use ledger_,
  // solo_ and multi_.
  writer_.start(
      [this](const ShotHandoff& shot, bool multi) {
        // A failed write is rolled back before the error goes on to the writer, so a later attempt
        // does not begin in a half-done transaction.
        try {
          persist_shot_locked(shot, multi);
        } catch (...) {
          ledger_.rollback_quietly();
          throw;
        }
      },
      [this](bool tick) { writer_turn(tick); });
}

// Stopped before the members are destroyed, since the writer's callbacks use them.
MatchService::~MatchService() { writer_.stop(); }

template <typename Body>
auto MatchService::run(Body&& body) {
  using Result = decltype(body());
  // Result must be a real value type, since optional cannot hold void: bodies with nothing to
  // report return true. An exception from the body is kept here until the lock is gone and the
  // released work has run.
  std::optional<Result> result;
  std::exception_ptr error;
  MatchLedger::Released released;
  {
    const auto lock = ledger_.operation_lock();
    // Queued shots go first, so that a body completing a round does so after the shots handed in
    // before it.
    writer_.drain_locked();
    try {
      result.emplace(body());
    } catch (...) {
      error = std::current_exception();
      // Drops the body's uncommitted writes, so they do not leak into the next operation.
      ledger_.rollback_quietly();
    }
    // Told after a failed body too, as the drain alone may have changed the position: a stored
    // shot can end a round.
    writer_.position_changed(solo_.has_active_round(), multi_.running());
    // Taken under the lock, so work queued by another operation cannot slip in.
    released = ledger_.take_released();
  }
  // Run without the lock: a sync may be slow, and a round listener can call this service without
  // deadlocking on the mutex. This happens even when the body threw, because the drain may have
  // closed rounds of its own.
  ledger_.run_released(released);
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// A turn without a tick needs no work in the body, because run() has already drained the queue. On
// a tick the clock is called after that drain, so shots already queued are judged before the round
// is ended.
void MatchService::writer_turn(bool tick) {
  run([&] {
    if (!tick) return true;
    try {
      call_clock_locked();
    } catch (const std::exception& error) {
      // Caught inside the body, so run() does not rethrow it into the writer; the rollback that
      // run() would have done is done here.
      ledger_.rollback_quietly();
      log_->error("Failed to end the timed round: {}", error.what());
    }
    return true;
  });
  // Operations waiting for the lock go first (each stores the queue itself): shots coming faster than the disk
  // takes them must not keep the routes waiting.
  while (ledger_.operations_waiting()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void MatchService::flush() {
  // An empty body leaves the drain as the only work.
  run([] { return true; });
}

// --- Properties ----------------------------------------------------------------------------------------------------

bool MatchService::is_active() {
  return run([&] { return solo_.is_active(); });
}

bool MatchService::has_active_match() {
  return run([&] { return solo_.has_active_match(); });
}

bool MatchService::has_active_round() {
  return run([&] { return solo_.has_active_round(); });
}

std::optional<std::string> MatchService::current_session_id() {
  return run([&] { return solo_.current_session_id(); });
}

std::optional<std::string> MatchService::current_match_id() {
  return run([&] { return solo_.current_match_id(); });
}

std::optional<std::string> MatchService::current_round_id() {
  return run([&] { return solo_.current_round_id(); });
}

int MatchService::current_round_number() {
  return run([&] { return solo_.current_round_number(); });
}

bool MatchService::is_multi_mode() {
  return run([&] { return multi_.running(); });
}

std::optional<std::string> MatchService::multi_match_id() {
  return run([&] { return multi_.multi_match_id(); });
}

MatchStatus MatchService::status() {
  return run([&] {
    // Read under one lock, so the fields describe the same moment; separate calls could see a
    // round end between them.
    return MatchStatus{.has_training_session = solo_.is_active(),
                       .session_id = solo_.current_session_id(),
                       .has_match = solo_.has_active_match(),
                       .match_id = solo_.current_match_id(),
                       .has_round = solo_.has_active_round(),
                       .round_id = solo_.current_round_id(),
                       .round_number = solo_.current_round_number(),
                       .current_score = solo_.current_match_score(),
                       .round_stats = solo_.current_round_stats(),
                       .is_multi_mode = multi_.running(),
                       .multi_match_id = multi_.multi_match_id()};
  });
}

bool MatchService::is_playing(const std::string& profile_id) {
  return run([&] { return solo_.is_playing(profile_id) || multi_.is_playing(profile_id); });
}

// --- Solo activity -------------------------------------------------------------------------------------------------

SessionRecord MatchService::start_training_session(const std::string& shooter_id,
                                                   const std::optional<ordered_json>& target_config,
                                                   const std::optional<std::string>& coach_id) {
  return run([&] { return solo_.start_training_session(shooter_id, target_config_text(target_config), coach_id); });
}

std::optional<SessionRecord> MatchService::end_training_session() {
  return run([&] { return solo_.end_training_session(); });
}

MatchRecord MatchService::start_match(const std::string& game_type, const std::string& mode, int nb_rounds,
                                      bool is_challenge) {
  return run([&] { return solo_.start_match(game_type, mode, nb_rounds, is_challenge); });
}

std::optional<MatchRecord> MatchService::end_match(std::optional<int> final_time) {
  return run([&] { return solo_.end_match(final_time); });
}

std::optional<RoundRecord> MatchService::complete_round() {
  return run([&] { return solo_.complete_round(); });
}

std::optional<std::string> MatchService::next_round_refusal() {
  return run([&] { return solo_.next_round_refusal(); });
}

std::optional<RoundRecord> MatchService::start_next_round() {
  return run([&] { return solo_.start_next_round(); });
}

std::optional<ShotRecord> MatchService::persist_shot(double x, double y, int points, std::optional<DateTime> timestamp,
                                                     std::optional<std::vector<FrameCandidate>> frame_candidates,
                                                     int best_frame_index) {
  const ShotHandoff shot = handoff_of(x, y, points, timestamp, std::move(frame_candidates), best_frame_index);
  return run([&] { return persist_shot_locked(shot, false); });
}

std::optional<RoundStats> MatchService::get_current_round_stats() {
  return run([&] { return solo_.current_round_stats(); });
}

int MatchService::get_current_match_score() {
  return run([&] { return solo_.current_match_score(); });
}

// --- Statistics ----------------------------------------------------------------------------------------------------

RoundStats MatchService::get_round_stats(const std::string& round_id) {
  // The qualifier picks the free function; inside the class the member of the same name hides it.
  return run([&] { return application::get_round_stats(ledger_.db().records(), round_id); });
}

std::optional<ordered_json> MatchService::get_match_details(const std::string& match_id) {
  return run([&] { return application::get_match_details(ledger_.db().records(), match_id); });
}

ordered_json MatchService::get_shooter_history(const std::string& shooter_id,
                                               const std::optional<std::string>& game_type, int limit) {
  return run([&] { return application::get_shooter_history(ledger_.db().records(), shooter_id, game_type, limit); });
}

ordered_json MatchService::get_leaderboard(const std::string& game_type, std::optional<int> nb_rounds,
                                           std::optional<bool> is_challenge, int limit) {
  return run([&] {
    return application::get_leaderboard(ledger_.db().records(), game_type, nb_rounds, is_challenge, limit);
  });
}

// --- Multi-player games --------------------------------------------------------------------------------------------

MultiGameStart MatchService::start_multi_game(const std::vector<std::string>& player_ids,
                                              const std::string& game_type, int nb_rounds,
                                              const std::optional<ordered_json>& target_config) {
  return run([&] { return multi_.start(player_ids, game_type, nb_rounds, target_config_text(target_config)); });
}

std::optional<std::string> MatchService::multi_start_refusal() {
  return run([&] { return multi_.start_refusal(); });
}

std::optional<std::string> MatchService::switch_refusal(const std::string& player_id) {
  return run([&] { return multi_.switch_refusal(player_id); });
}

bool MatchService::switch_active_player(const std::string& player_id) {
  return run([&] { return multi_.switch_active_player(player_id); });
}

std::optional<RoundRecord> MatchService::start_next_round_for_player(const std::string& player_id) {
  return run([&] { return multi_.start_next_round_for_player(player_id); });
}

std::optional<ShotRecord> MatchService::persist_shot_multi(double x, double y, int points,
                                                           std::optional<DateTime> timestamp,
                                                           std::optional<std::vector<FrameCandidate>> frame_candidates,
                                                           int best_frame_index) {
  const ShotHandoff shot = handoff_of(x, y, points, timestamp, std::move(frame_candidates), best_frame_index);
  // Same path as persist_shot(), except that true selects the active player's round.
  return run([&] { return persist_shot_locked(shot, true); });
}

MultiGameResults MatchService::end_multi_game(const std::map<std::string, PlayerResult>& player_results) {
  return run([&] { return multi_.end(player_results); });
}

// --- Shots ---------------------------------------------------------------------------------------------------------

std::optional<ShotRecord> MatchService::persist_shot_locked(const ShotHandoff& shot, bool multi) {
  // The flag alone decides which side names the round and the shooter. An empty place means that
  // no round can take the shot, and the referee is not asked.
  const std::optional<ShotPlace> place = multi ? multi_.shot_place() : solo_.shot_place();
  if (!place) return std::nullopt;
  const std::optional<ShotRecord> stored = referee_shot_locked(shot, *place);
  // The referee can turn a shot down without an error; the log lines below are for stored shots
  // only.
  if (!stored) return stored;
  if (multi)
    log_->info("Persisted shot for {}: ({:.1f}, {:.1f}) = {} pts{}", place->shooter_id, shot.x, shot.y, shot.points,
               frames_note(shot.frame_candidates));
  else
    log_->info("Persisted shot: ({:.1f}, {:.1f}) = {} pts{}", shot.x, shot.y, shot.points,
               frames_note(shot.frame_candidates));
  return stored;
}

ShotRecord MatchService::store_shot_locked(const ShotPlace& place, const ShotHandoff& shot) {
  // The time is floored to whole microseconds: 12.3456789 s becomes 12.345678 s, never a later
  // moment. Missing frame candidates become an empty list, so the store does not have to tell the
  // two apart.
  return ledger_.db().create_shot({.round_id = place.round_id,
                                   .shooter_id = place.shooter_id,
                                   .x = shot.x,
                                   .y = shot.y,
                                   .points = shot.points,
                                   .timestamp = std::chrono::floor<std::chrono::microseconds>(shot.timestamp),
                                   .frames = shot.frame_candidates.value_or(std::vector<FrameCandidate>{}),
                                   .best_frame_index = shot.best_frame_index,
                                   .target = shot.target});
}

}  // namespace quelzo::application
