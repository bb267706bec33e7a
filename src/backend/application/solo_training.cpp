/*
 * Runs one shooter's training as a session holding matches, and a match holding rounds. The
 * current record of each level is kept in memory, while rows are written through the ledger's
 * database and the ledger's referee is kept in step. A session must exist before a match, and a
 * match before a round; opening a new session or match first closes the one still open. Rounds
 * close either on request, where the referee is told, or by the referee's own rule, where only the
 * rows and the ledger are.
 */
#include "quelzo/application/solo_training.hpp"

#include <fmt/format.h>

namespace quelzo::application {
namespace {

const char* const PLAYING = "playing";
const char* const IN_PROGRESS = "in_progress";
const char* const FINISHED = "finished";

}  // namespace

// A match is active in any status but finished, while a round below must be exactly in progress.
bool SoloTraining::has_active_match() const { return current_match_ && current_match_->status != FINISHED; }

bool SoloTraining::has_active_round() const { return current_round_ && current_round_->status == IN_PROGRESS; }

std::optional<std::string> SoloTraining::current_session_id() const {
  if (!current_session_) return std::nullopt;
  return current_session_->id;
}

std::optional<std::string> SoloTraining::current_match_id() const {
  if (!current_match_) return std::nullopt;
  return current_match_->id;
}

std::optional<std::string> SoloTraining::current_round_id() const {
  if (!current_round_) return std::nullopt;
  return current_round_->id;
}

SessionRecord SoloTraining::start_training_session(const std::string& shooter_id,
                                                   const std::string& target_config_json,
                                                   const std::optional<std::string>& coach_id) {
  if (current_session_) {
    ledger_.log()->warn("Ending previous training session before starting new one");
    // This also ends a running match and closes the ledger's database, so the database is asked
    // for again only afterwards.
    end_training_session();
  }
  SessionRecord session = ledger_.db().create_training_session(shooter_id, target_config_json, coach_id);
  current_session_ = session;
  current_shooter_ = shooter_id;
  ledger_.log()->info("Started training session: {}", session.id);
  return session;
}

// Returns nothing when no session is open. Otherwise it closes from the inside out: match, session
// row, memory, then the database.
std::optional<SessionRecord> SoloTraining::end_training_session() {
  if (!current_session_) return std::nullopt;
  // The match must end while current_shooter_ is still set, because end_match hands the match over
  // for syncing only when it knows the shooter.
  if (current_match_) end_match(std::nullopt);
  std::optional<SessionRecord> ended = ledger_.db().end_training_session(current_session_->id);
  ledger_.log()->info("Ended training session: {}", current_session_->id);
  current_session_.reset();
  current_shooter_.reset();
  ledger_.close_db();
  return ended;
}

// Needs an open session and throws without one. The rows are written before the referee starts,
// and the game is published last, when match, round 1 and referee all agree.
MatchRecord SoloTraining::start_match(const std::string& game_type, const std::string& mode, int nb_rounds,
                                      bool is_challenge) {
  if (!current_session_) throw MatchServiceError("No active training session. Call start_training_session first.");
  if (current_match_) {
    ledger_.log()->warn("Ending previous match before starting new one");
    end_match(std::nullopt);
  }
  MatchStoreSession& store = ledger_.db();
  const MatchRecord created = store.create_match({.training_session_id = current_session_->id,
                                                  .game_type = game_type,
                                                  .mode = mode,
                                                  .nb_rounds = nb_rounds,
                                                  .is_challenge = is_challenge});
  std::optional<MatchRecord> playing = store.update_match_status(created.id, PLAYING);
  if (!playing) throw MatchServiceError("Failed to update match status");
  // Set only from the updated record, so a failed status change above leaves no current match.
  // start_round below reads it and would throw if it were empty.
  current_match_ = *playing;
  start_round(1);
  ledger_.referee().start_solo(game_type, mode, nb_rounds, MatchLedger::now_s());
  ledger_.publish_game();
  ledger_.log()->info("Started match: {} (game_type={}, rounds={})", playing->id, game_type, nb_rounds);
  return *playing;
}

// Creates the row and makes it the current round, nothing more; telling the referee and publishing
// is left to the callers.
RoundRecord SoloTraining::start_round(int number) {
  if (!current_match_) throw MatchServiceError("No active match");
  RoundRecord round = ledger_.db().create_round(current_match_->id, number);
  current_round_ = round;
  ledger_.log()->info("Started round {} for match {}", number, current_match_->id);
  return round;
}

std::optional<MatchRecord> SoloTraining::end_match(std::optional<int> final_time) {
  if (!current_match_) return std::nullopt;
  GameReferee& referee = ledger_.referee();
  // A round still running is closed first, so its row is complete before the score is added up
  // from the stored records.
  if (has_active_round()) {
    referee.end_round(MatchLedger::now_s());
    complete_round_rows();
  }
  final_time = refereed_final_time(final_time);
  MatchStoreSession& store = ledger_.db();
  const int total = calculate_match_score(store.records(), current_match_->id);
  std::optional<MatchRecord> finished = store.finish_match(current_match_->id, total, final_time);
  ledger_.log()->info("Ended match: {} (final_score={}, final_time={})", current_match_->id, total,
                      text_or_none(final_time));
  // Copied because the reset below destroys the record, and the id is still needed for the sync.
  const std::string match_id = current_match_->id;
  current_match_.reset();
  current_round_.reset();
  // The referee is stopped only if it is running a solo game, so a game of another kind is left
  // alone.
  if (referee.solo()) {
    referee.stop();
    ledger_.publish_game();
  }
  if (current_shooter_) ledger_.sync_after(match_id, *current_shooter_);
  return finished;
}

// The referee's time wins over the caller's. Given 95 while the rules say 92, it warns and returns
// 92; with no refereed time, 95 is returned as it came. The cast drops any fraction.
std::optional<int> SoloTraining::refereed_final_time(std::optional<int> given) {
  const auto refereed = ledger_.referee().final_time();
  if (!refereed) return given;
  const int kept = static_cast<int>(*refereed);
  if (given && *given != kept) ledger_.log()->warn("Match final_time {} given, the rules' {} kept", *given, kept);
  return kept;
}

// Ends the active round on request: referee first, then the row, then the published game. Without
// an active round nothing happens and nothing is published.
std::optional<RoundRecord> SoloTraining::complete_round() {
  if (!has_active_round()) return std::nullopt;
  ledger_.referee().end_round(MatchLedger::now_s());
  auto completed = complete_round_rows();
  ledger_.publish_game();
  return completed;
}

// Touches the database and current_round_ only, so it serves both the callers that end the round
// with the referee and the one where the rule has already done so. If the database returns no
// record, current_round_ stays as it was.
std::optional<RoundRecord> SoloTraining::complete_round_rows() {
  if (!current_round_) return std::nullopt;
  std::optional<RoundRecord> completed = ledger_.db().complete_round(current_round_->id);
  if (!completed) return std::nullopt;
  // The completed round stays current rather than being reset: has_active_round turns false
  // through its status, yet its number remains there for the next round to count from.
  current_round_ = *completed;
  ledger_.log()->info("Completed round {}", completed->round_number);
  return completed;
}

// Gives the reason the next round may not start, or nothing. No match also gives nothing, which is
// why start_next_round checks for the match itself before asking.
std::optional<std::string> SoloTraining::next_round_refusal() {
  if (!current_match_) return std::nullopt;
  // A round its rule ends is not cut short: its shots and its time are what the rule counts.
  if (ledger_.referee().round_left_to_the_rule())
    return fmt::format("Round {} is still running", current_round_number());
  return std::nullopt;
}

std::optional<RoundRecord> SoloTraining::start_next_round() {
  if (!current_match_) throw MatchServiceError("No active match");
  if (const auto refusal = next_round_refusal()) throw MatchServiceError(*refusal);
  GameReferee& referee = ledger_.referee();
  if (has_active_round()) {
    referee.end_round(MatchLedger::now_s());
    complete_round_rows();
  }
  // With three rounds planned and round 3 current, next is 4 and nothing is returned. Round 3 has
  // been closed by then, but the match stays open until end_match.
  const int next = current_round_number() + 1;
  if (next > current_match_->nb_rounds) {
    ledger_.log()->info("Max rounds reached ({})", current_match_->nb_rounds);
    return std::nullopt;
  }
  RoundRecord round = start_round(next);
  // The referee moves on only once the row exists, so a database that throws leaves it on the
  // previous round.
  referee.next_round(MatchLedger::now_s());
  ledger_.publish_game();
  return round;
}

// Tells where a shot belongs. Having no active round is ordinary and logged at debug level; an
// active round without a shooter is unexpected and gets a warning.
std::optional<ShotPlace> SoloTraining::shot_place() {
  if (!has_active_round()) {
    ledger_.log()->debug("No active round, shot not persisted");
    return std::nullopt;
  }
  if (!current_shooter_) {
    ledger_.log()->warn("No shooter ID, shot not persisted");
    return std::nullopt;
  }
  return ShotPlace{current_round_->id, *current_shooter_};
}

// For a round the rules have ended: the referee is not told again, and the ledger is notified only
// after the row is completed. A second call finds no active round and does nothing.
void SoloTraining::close_round_by_rule() {
  if (!has_active_round()) return;
  const auto completed = complete_round_rows();
  if (!completed) return;
  ledger_.log()->info("Round {} completed", completed->round_number);
  ledger_.round_closed_by_rule(completed->round_number);
}

// Gives nothing once the round is completed, even though current_round_ still holds it.
std::optional<RoundStats> SoloTraining::current_round_stats() {
  if (!has_active_round()) return std::nullopt;
  return get_round_stats(ledger_.db().records(), current_round_->id);
}

int SoloTraining::current_match_score() {
  if (!current_match_) return 0;
  return calculate_match_score(ledger_.db().records(), current_match_->id);
}

}  // namespace quelzo::application
