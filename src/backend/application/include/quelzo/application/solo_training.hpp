#pragma once
// The solo activity: the training session, its match and the match's rounds, and where a shot of the current round
// is stored. Every call holds the ledger's lock.
#include <optional>
#include <string>

#include "quelzo/application/match_ledger.hpp"
#include "quelzo/application/match_statistics.hpp"
#include "quelzo/application/match_store.hpp"

namespace quelzo::application {

// Where a shot is stored: the round and the shooter.
struct ShotPlace {
  std::string round_id;
  std::string shooter_id;
};

class SoloTraining {
 public:
  explicit SoloTraining(MatchLedger& ledger) : ledger_(ledger) {}
  SoloTraining(const SoloTraining&) = delete;
  SoloTraining& operator=(const SoloTraining&) = delete;

  bool is_active() const { return current_session_.has_value(); }
  bool has_active_match() const;
  bool has_active_round() const;
  std::optional<std::string> current_session_id() const;
  std::optional<std::string> current_match_id() const;
  // Also while the round is completed, until the next one starts or the match ends.
  std::optional<std::string> current_round_id() const;
  int current_round_number() const { return current_round_ ? current_round_->round_number : 0; }
  // The shooter of the open session.
  bool is_playing(const std::string& profile_id) const { return current_session_ && current_shooter_ == profile_id; }

  // Ends an open session first.
  SessionRecord start_training_session(const std::string& shooter_id, const std::string& target_config_json,
                                       const std::optional<std::string>& coach_id);
  // Finishes its match first and closes the database session; absent when no session is open.
  std::optional<SessionRecord> end_training_session();
  // Finishes a playing match first; starts round 1. Throws MatchServiceError without an open session.
  MatchRecord start_match(const std::string& game_type, const std::string& mode, int nb_rounds, bool is_challenge);
  // The match finished with the sum of its shots' points; absent when there is none. Synchronisation follows.
  std::optional<MatchRecord> end_match(std::optional<int> final_time);
  // A round already over (by the rules or by hand) is not completed again.
  std::optional<RoundRecord> complete_round();
  // Why the next round may not start now: the round its rule ends still runs. Absent otherwise.
  std::optional<std::string> next_round_refusal();
  // Absent when the planned number of rounds is reached. Throws MatchServiceError without a match, and while the
  // round runs that its rule ends.
  std::optional<RoundRecord> start_next_round();

  // Where a shot goes now; absent (and logged) when no round is in progress or no shooter is known.
  std::optional<ShotPlace> shot_place();
  // The rules ended the round: its rows are those of its completion by hand.
  void close_round_by_rule();

  // While a round is in progress.
  std::optional<RoundStats> current_round_stats();
  // 0 without a match.
  int current_match_score();

 private:
  std::optional<RoundRecord> complete_round_rows();
  RoundRecord start_round(int number);
  std::optional<int> refereed_final_time(std::optional<int> given);

  MatchLedger& ledger_;
  std::optional<SessionRecord> current_session_;
  std::optional<MatchRecord> current_match_;
  std::optional<RoundRecord> current_round_;
  std::optional<std::string> current_shooter_;
};

}  // namespace quelzo::application
