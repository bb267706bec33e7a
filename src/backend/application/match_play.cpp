/*
 * Wraps match operations with clearing the core's shots and driving an optional recorder. On
 * completing a round or ending a match, matches_ acts first and the recorder follows its result,
 * so an empty answer leaves the recording alone.
 */
#include "quelzo/application/match_play.hpp"

namespace quelzo::application {

StartedMatch MatchPlay::start_match_with_recording(const std::string& game_type, const std::string& mode,
                                                   int nb_rounds, bool is_challenge) {
  // Cleared first, so the new match does not begin with the shots of what came before.
  core_.shots().clear_shots();
  MatchRecord match = matches_.start_match(game_type, mode, nb_rounds, is_challenge);
  if (recording_ && recording_->recording_enabled()) recording_->start_match_recording(match.id, game_type);
  return {std::move(match), matches_.current_round_number()};
}

std::optional<CompletedRound> MatchPlay::complete_round_with_statistics() {
  auto round = matches_.complete_round();
  if (!round) return std::nullopt;
  if (recording_ && recording_->is_recording()) recording_->stop_round_recording();
  return CompletedRound{*round, matches_.get_round_stats(round->id)};
}

std::optional<RoundRecord> MatchPlay::start_next_round_clearing_shots() {
  core_.shots().clear_shots();
  if (!matches_.has_active_match()) throw MatchServiceError("No active match");
  return matches_.start_next_round();
}

std::optional<MatchRecord> MatchPlay::end_match_with_recording(std::optional<int> final_time) {
  auto match = matches_.end_match(final_time);
  // A match without recorded rounds has nothing to finalize, and the recorder is not asked.
  if (match && recording_ && recording_->has_recorded_rounds(match->id)) recording_->finalize_match();
  return match;
}

}  // namespace quelzo::application
