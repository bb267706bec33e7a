#pragma once
// The port shots read the time of day from: shot times and the validation cooldown.
#include <cstdint>
#include <memory>

namespace quelzo::application {

class WallClock {
 public:
  virtual ~WallClock() = default;
  // Nanoseconds since 1970-01-01 UTC.
  virtual std::int64_t now_ns() = 0;
};

// The system clock, shared.
std::shared_ptr<WallClock> system_wall_clock();

}  // namespace quelzo::application
