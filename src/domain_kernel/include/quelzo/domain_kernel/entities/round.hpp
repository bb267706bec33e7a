#pragma once
#include <optional>

#include "quelzo/domain_kernel/enums.hpp"
#include "quelzo/domain_kernel/time.hpp"
#include "quelzo/domain_kernel/uuid.hpp"

namespace quelzo::domain_kernel {

struct RoundOptions {
  std::optional<Uuid> id = std::nullopt;  // absent: a new random id
  RoundStatus status = RoundStatus::IN_PROGRESS;
  std::optional<DateTime> started_at = std::nullopt;  // absent: now
  std::optional<DateTime> ended_at = std::nullopt;
};

// A subdivision of a match.
class Round {
 public:
  Round(Uuid match_id, int round_number, RoundOptions options = {});

  const Uuid& id() const { return id_; }
  const Uuid& match_id() const { return match_id_; }
  int round_number() const { return round_number_; }
  RoundStatus status() const { return status_; }
  DateTime started_at() const { return started_at_; }
  const std::optional<DateTime>& ended_at() const { return ended_at_; }

  bool is_active() const { return status_ == RoundStatus::IN_PROGRESS; }
  // A round that is no longer active comes back unchanged; otherwise a completed copy ended at ended_at, or now.
  Round with_completion(std::optional<DateTime> ended_at = std::nullopt) const;

  friend bool operator==(const Round&, const Round&) = default;

 private:
  Uuid id_;
  Uuid match_id_;
  int round_number_;
  RoundStatus status_;
  DateTime started_at_;
  std::optional<DateTime> ended_at_;
};

}  // namespace quelzo::domain_kernel
