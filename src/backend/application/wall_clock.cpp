/*
 * Supplies the system time in nanoseconds since the clock's epoch through one shared object. The
 * value may jump when the system time is set, so it does not suit measuring durations.
 */
#include "quelzo/application/wall_clock.hpp"

#include <chrono>

namespace quelzo::application {
namespace {

class SystemWallClock final : public WallClock {
 public:
  std::int64_t now_ns() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

std::shared_ptr<WallClock> system_wall_clock() {
  static const auto clock = std::make_shared<SystemWallClock>();
  return clock;
}

}  // namespace quelzo::application
