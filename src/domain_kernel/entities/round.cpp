/*
 * Builds the rounds of a match, filling in an absent id and start time, and completes them by
 * returning a changed copy.
 */
#include "quelzo/domain_kernel/entities/round.hpp"

namespace quelzo::domain_kernel {

Round::Round(Uuid match_id, int round_number, RoundOptions options)
    : id_(options.id ? *options.id : Uuid::generate()),
      match_id_(match_id),
      round_number_(round_number),
      status_(options.status),
      started_at_(options.started_at.value_or(now())),
      ended_at_(options.ended_at) {}

Round Round::with_completion(std::optional<DateTime> ended_at) const {
  // Completing a round twice keeps the end time of the first call.
  if (!is_active()) return *this;
  Round completed = *this;
  completed.status_ = RoundStatus::COMPLETED;
  completed.ended_at_ = ended_at.value_or(now());
  return completed;
}

}  // namespace quelzo::domain_kernel
