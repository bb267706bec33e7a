/*
 * Describes the target's place and size in the frame and derives changed versions of it. Setters
 * return a new TargetConfig through the same constructor, so the positive-radius check applies to
 * each change. move_target and resize_target turn text commands into such changes and throw on
 * unknown words or on results that do not fit an int.
 */
#include "quelzo/domain/target.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace quelzo::domain {
namespace {

// Returns its argument so that it can run inside the constructor's initializer list, before an
// object with a bad radius could exist.
int checked_radius(int outer_radius) {
  if (outer_radius <= 0) {
    throw std::invalid_argument(fmt::format("outer_radius must be positive, got {}", outer_radius));
  }
  return outer_radius;
}

// Truncates toward zero; values that no pixel coordinate can hold are refused rather than wrapped.
int truncate_to_int(double value, std::string_view what) {
  // The range check must come before the cast, since converting an out-of-range double to int is
  // undefined. NaN and infinity pass through trunc and are caught by isfinite.
  const double t = std::trunc(value);
  if (!std::isfinite(t) || t < static_cast<double>(std::numeric_limits<int>::min()) ||
      t > static_cast<double>(std::numeric_limits<int>::max())) {
    throw std::out_of_range(fmt::format("{} out of range: {}", what, value));
  }
  return static_cast<int>(t);
}

}  // namespace

std::string_view to_string(TargetType type) {
  return type == TargetType::BIATHLON ? "biathlon" : "loisir";
}

// Accepts exactly the words to_string writes, so LEISURE is read from "loisir", not from
// "leisure".
std::optional<TargetType> target_type_from_string(std::string_view text) {
  if (text == "biathlon") return TargetType::BIATHLON;
  if (text == "loisir") return TargetType::LEISURE;
  return std::nullopt;
}

TargetConfig::TargetConfig(int center_x, int center_y, int outer_radius, double target_diameter_mm,
                           bool use_biathlon_scoring)
    : center_x_(center_x),
      center_y_(center_y),
      outer_radius_(checked_radius(outer_radius)),
      target_diameter_mm_(target_diameter_mm),
      use_biathlon_scoring_(use_biathlon_scoring) {}

TargetConfig TargetConfig::with_center(int center_x, int center_y) const {
  return TargetConfig(center_x, center_y, outer_radius_, target_diameter_mm_, use_biathlon_scoring_);
}

TargetConfig TargetConfig::with_outer_radius(int outer_radius) const {
  return TargetConfig(center_x_, center_y_, outer_radius, target_diameter_mm_, use_biathlon_scoring_);
}

// Ring radii from the innermost outward, in equal tenths truncated to whole pixels. A radius of 95
// gives 9 for the first, 47 for the fifth and 95 for the last. Below a radius of 10 the first
// entry is 0 and neighbours can be equal.
std::array<int, 10> TargetConfig::score_zones() const {
  std::array<int, 10> zones{};
  for (int i = 1; i <= 10; ++i) {
    // Multiplying as double avoids int overflow for a large radius.
    zones[i - 1] = static_cast<int>(static_cast<double>(outer_radius_) * i / 10.0);
  }
  return zones;
}

nlohmann::ordered_json TargetConfig::to_json() const {
  nlohmann::ordered_json j;
  j["center_x"] = center_x_;
  j["center_y"] = center_y_;
  j["outer_radius"] = outer_radius_;
  j["target_diameter_mm"] = target_diameter_mm_;
  j["use_biathlon_scoring"] = use_biathlon_scoring_;
  return j;
}

// A 640x360 frame gives centre (320, 180) and radius 90. If the shorter side is under 4 pixels the
// radius becomes 0 and the constructor throws.
TargetConfig create_default_config(int frame_width, int frame_height) {
  return TargetConfig(frame_width / 2, frame_height / 2, std::min(frame_width, frame_height) / 4);
}

TargetConfig move_target(const TargetConfig& config, std::string_view direction, int step) {
  // 64-bit sums let a step past the int limits reach truncate_to_int, which throws, instead of
  // overflowing here. Image rows grow downward, so "up" subtracts from y.
  long long x = config.center_x();
  long long y = config.center_y();
  if (direction == "up") {
    y -= step;
  } else if (direction == "down") {
    y += step;
  } else if (direction == "left") {
    x -= step;
  } else if (direction == "right") {
    x += step;
  } else {
    throw std::invalid_argument(
        fmt::format("Invalid direction: {}. Must be 'up', 'down', 'left', or 'right'", direction));
  }
  return config.with_center(truncate_to_int(static_cast<double>(x), "center_x"),
                            truncate_to_int(static_cast<double>(y), "center_y"));
}

// Truncation means the two actions do not undo each other: with factor 1.25, radius 90 grows to
// 112 and then shrinks to 89. Shrinking stops at 10, while growing has no floor of its own and
// relies on the constructor to refuse a radius of 0 or less.
TargetConfig resize_target(const TargetConfig& config, std::string_view action, double factor) {
  const double radius = config.outer_radius();
  if (action == "larger") {
    return config.with_outer_radius(truncate_to_int(radius * factor, "outer_radius"));
  }
  if (action == "smaller") {
    return config.with_outer_radius(std::max(10, truncate_to_int(radius / factor, "outer_radius")));
  }
  throw std::invalid_argument(fmt::format("Invalid action: {}. Must be 'larger' or 'smaller'", action));
}

}  // namespace quelzo::domain
