#pragma once
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "quelzo/domain_kernel/entities/shot.hpp"
#include "quelzo/domain_kernel/time.hpp"
#include "quelzo/domain_kernel/uuid.hpp"

namespace quelzo::domain_kernel {

inline constexpr double MAX_SESSION_SHOT_DISTANCE = 100.0;
inline constexpr std::size_t MIN_VALID_SESSION_SHOTS = 5;
inline constexpr std::string_view SHOT_TOO_FAR_MESSAGE = "Shot too far from target (max 100 units)";

struct SessionOptions {
  std::optional<Uuid> id = std::nullopt;       // absent: a new random id
  std::optional<DateTime> date = std::nullopt;  // absent: now
  std::vector<Shot> shots = {};
};

// A simple shooting session made of shots (the older concept, kept for exchange with the online service).
class Session {
 public:
  explicit Session(Uuid user_id, SessionOptions options = {});

  const Uuid& id() const { return id_; }
  const Uuid& user_id() const { return user_id_; }
  DateTime date() const { return date_; }
  const std::vector<Shot>& shots() const { return shots_; }

  bool is_valid() const { return shots_.size() >= MIN_VALID_SESSION_SHOTS; }
  // Mean distance from the centre, 0.0 without shots; lower is better.
  double calculate_score() const;
  // Throws ValidationError with SHOT_TOO_FAR_MESSAGE beyond distance 100 (100 itself is accepted).
  Session with_shot(const Shot& shot) const;
  // The closest shot to the centre, the earliest among equals.
  std::optional<Shot> get_best_shot() const;
  std::size_t count_shots_in_zone(double radius) const;

  friend bool operator==(const Session&, const Session&) = default;

 private:
  Uuid id_;
  Uuid user_id_;
  DateTime date_;
  std::vector<Shot> shots_;
};

}  // namespace quelzo::domain_kernel
