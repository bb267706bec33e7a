#pragma once
// Records of what happened, exchanged with the online service. Every field is required: the identifiers have no
// default, so leaving one out of an initialiser does not compile.
#include <optional>

#include "quelzo/domain_kernel/enums.hpp"
#include "quelzo/domain_kernel/time.hpp"
#include "quelzo/domain_kernel/uuid.hpp"

namespace quelzo::domain_kernel {

struct AppSessionEnded {
  Uuid session_id;
  Uuid shooter_id;
  DateTime date_start;
  DateTime date_end;
  int match_count;
  int total_shots;

  friend bool operator==(const AppSessionEnded&, const AppSessionEnded&) = default;
};

using TrainingSessionEnded = AppSessionEnded;

struct ChallengeValidated {
  Uuid match_id;
  Uuid shooter_id;
  GameType game_type;
  Date challenge_date;
  int final_score;
  std::optional<int> final_time;  // centiseconds; absent for games ranked by score
  int rank;
  DateTime timestamp;

  friend bool operator==(const ChallengeValidated&, const ChallengeValidated&) = default;
};

struct MatchStarted {
  Uuid match_id;
  Uuid training_session_id;
  Uuid shooter_id;
  GameType game_type;
  DateTime timestamp;

  friend bool operator==(const MatchStarted&, const MatchStarted&) = default;
};

struct MatchCompleted {
  Uuid match_id;
  Uuid training_session_id;
  Uuid shooter_id;
  GameType game_type;
  int final_score;
  std::optional<int> final_time;  // centiseconds
  bool is_challenge;
  DateTime completed_at;

  friend bool operator==(const MatchCompleted&, const MatchCompleted&) = default;
};

struct ShotRecorded {
  Uuid shot_id;
  Uuid round_id;
  Uuid match_id;
  Uuid shooter_id;
  int points;
  double x;
  double y;
  DateTime timestamp;

  friend bool operator==(const ShotRecorded&, const ShotRecorded&) = default;
};

}  // namespace quelzo::domain_kernel
