/*
 * Builds matches from their options, with defaults for id and creation time, and completes them by
 * copy, leaving the original as it was.
 */
#include "quelzo/domain_kernel/entities/match.hpp"

namespace quelzo::domain_kernel {

Match::Match(Uuid training_session_id, GameType game_type, MatchOptions options)
    : id_(options.id ? *options.id : Uuid::generate()),
      training_session_id_(training_session_id),
      game_type_(game_type),
      mode_(options.mode),
      nb_rounds_(options.nb_rounds),
      status_(options.status),
      final_score_(options.final_score),
      final_time_(options.final_time),
      is_challenge_(options.is_challenge),
      challenge_date_(options.challenge_date),
      created_at_(options.created_at.value_or(now())),
      completed_at_(options.completed_at) {}

Match Match::with_completion(int final_score, std::optional<int> final_time,
                             std::optional<DateTime> completed_at) const {
  // A completed match ignores the arguments, so its score and times cannot be overwritten.
  if (is_completed()) return *this;
  Match completed = *this;
  completed.status_ = MatchStatus::COMPLETED;
  completed.final_score_ = final_score;
  // Without a final_time the copy keeps the one it already had, whereas an absent completed_at
  // becomes now.
  if (final_time) completed.final_time_ = final_time;
  completed.completed_at_ = completed_at.value_or(now());
  return completed;
}

}  // namespace quelzo::domain_kernel
