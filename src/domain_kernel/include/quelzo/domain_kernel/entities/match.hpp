#pragma once
#include <optional>

#include "quelzo/domain_kernel/enums.hpp"
#include "quelzo/domain_kernel/time.hpp"
#include "quelzo/domain_kernel/uuid.hpp"

namespace quelzo::domain_kernel {

struct MatchOptions {
  std::optional<Uuid> id = std::nullopt;  // absent: a new random id
  MatchMode mode = MatchMode::SOLO;
  int nb_rounds = 1;
  MatchStatus status = MatchStatus::IN_PROGRESS;
  int final_score = 0;
  std::optional<int> final_time = std::nullopt;  // centiseconds
  bool is_challenge = false;
  std::optional<Date> challenge_date = std::nullopt;
  std::optional<DateTime> created_at = std::nullopt;  // absent: now
  std::optional<DateTime> completed_at = std::nullopt;
};

// One game with fixed rules inside a session, made of one or more rounds.
class Match {
 public:
  Match(Uuid training_session_id, GameType game_type, MatchOptions options = {});

  const Uuid& id() const { return id_; }
  const Uuid& training_session_id() const { return training_session_id_; }
  GameType game_type() const { return game_type_; }
  MatchMode mode() const { return mode_; }
  int nb_rounds() const { return nb_rounds_; }
  MatchStatus status() const { return status_; }
  int final_score() const { return final_score_; }
  const std::optional<int>& final_time() const { return final_time_; }
  bool is_challenge() const { return is_challenge_; }
  const std::optional<Date>& challenge_date() const { return challenge_date_; }
  DateTime created_at() const { return created_at_; }
  const std::optional<DateTime>& completed_at() const { return completed_at_; }

  bool is_completed() const { return status_ == MatchStatus::COMPLETED; }
  // A completed match comes back unchanged: its result is never overwritten. Otherwise a completed copy; an absent
  // final_time keeps the match's own.
  Match with_completion(int final_score, std::optional<int> final_time = std::nullopt,
                        std::optional<DateTime> completed_at = std::nullopt) const;
  bool should_sync_to_web() const { return game_type_ != GameType::WARM_UP; }

  friend bool operator==(const Match&, const Match&) = default;

 private:
  Uuid id_;
  Uuid training_session_id_;
  GameType game_type_;
  MatchMode mode_;
  int nb_rounds_;
  MatchStatus status_;
  int final_score_;
  std::optional<int> final_time_;
  bool is_challenge_;
  std::optional<Date> challenge_date_;
  DateTime created_at_;
  std::optional<DateTime> completed_at_;
};

}  // namespace quelzo::domain_kernel
