#pragma once
#include <optional>

#include "quelzo/domain_kernel/time.hpp"
#include "quelzo/domain_kernel/uuid.hpp"
#include "quelzo/domain_kernel/value_objects/coordinates.hpp"

namespace quelzo::domain_kernel {

inline constexpr int MIN_SHOT_POINTS = 0;
inline constexpr int MAX_SHOT_POINTS = 10;

struct ShotOptions {
  std::optional<Uuid> id = std::nullopt;  // absent: a new random id
  std::optional<Uuid> shooter_id = std::nullopt;
  std::optional<DateTime> timestamp = std::nullopt;  // absent: now
};

// One scored shot in a round; its points are fixed when it is built.
class Shot {
 public:
  // Throws ValidationError when points is outside 0..10.
  Shot(Uuid round_id, Coordinates coordinates, int points, ShotOptions options = {});

  const Uuid& id() const { return id_; }
  const Uuid& round_id() const { return round_id_; }
  const std::optional<Uuid>& shooter_id() const { return shooter_id_; }
  const Coordinates& coordinates() const { return coordinates_; }
  int points() const { return points_; }
  DateTime timestamp() const { return timestamp_; }

  friend bool operator==(const Shot&, const Shot&) = default;

 private:
  Uuid id_;
  Uuid round_id_;
  std::optional<Uuid> shooter_id_;
  Coordinates coordinates_;
  int points_;
  DateTime timestamp_;
};

}  // namespace quelzo::domain_kernel
