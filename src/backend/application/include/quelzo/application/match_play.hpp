#pragma once
// The solo match's use cases as the match routes ask for them, each one call: the live shots, the match service
// and the round recording moved together.
#include <optional>
#include <string>

#include "quelzo/application/core.hpp"
#include "quelzo/application/match_service.hpp"
#include "quelzo/application/recording_service.hpp"

namespace quelzo::application {

struct StartedMatch {
  MatchRecord match;
  int round_number = 0;
};

struct CompletedRound {
  RoundRecord round;
  RoundStats stats;  // of the shots the round holds
};

class MatchPlay {
 public:
  // `recording` absent: nothing is recorded. Everything must outlive this.
  MatchPlay(ApplicationCore& core, MatchService& matches, RecordingService* recording)
      : core_(core), matches_(matches), recording_(recording) {}

  // Clears the live shots, starts the match with round 1 and, when recording is on, the match's recording. Throws
  // MatchServiceError without a training session.
  StartedMatch start_match_with_recording(const std::string& game_type, const std::string& mode, int nb_rounds,
                                          bool is_challenge);
  // Completes the current round and stops its video; absent without a round in progress.
  std::optional<CompletedRound> complete_round_with_statistics();
  // Clears the live shots and starts the next round; absent when the planned rounds are played. Throws
  // MatchServiceError "No active match" without a match being played. The caller asks next_round_refusal() first:
  // a refused round keeps its live shots.
  std::optional<RoundRecord> start_next_round_clearing_shots();
  // Finishes the match; one whose rounds were recorded (its last round maybe still being recorded) gets its
  // recording finalised, so that it is listed. Absent without a match.
  std::optional<MatchRecord> end_match_with_recording(std::optional<int> final_time);

 private:
  ApplicationCore& core_;
  MatchService& matches_;
  RecordingService* recording_;
};

}  // namespace quelzo::application
