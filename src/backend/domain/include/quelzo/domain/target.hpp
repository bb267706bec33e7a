#pragma once
// The target's place in the camera image.
#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quelzo/domain/detector_settings.hpp"

namespace quelzo::domain {

// The two kinds of printed target; also what marker localisation reports.
enum class TargetType { BIATHLON, LEISURE };

// "biathlon" or "loisir".
std::string_view to_string(TargetType type);
// Absent for any other text.
std::optional<TargetType> target_type_from_string(std::string_view text);

inline constexpr double DEFAULT_TARGET_DIAMETER_MM = 115.0;
inline constexpr const char* TARGET_CONFIG_FILENAME = "target_config.json";

// Where the target sits in the image, in pixels. Immutable: fields are read through accessors and every
// construction, including the `with_…` copies, refuses a radius <= 0 with std::invalid_argument
// "outer_radius must be positive, got {outer_radius}".
class TargetConfig {
 public:
  TargetConfig(int center_x, int center_y, int outer_radius,
               double target_diameter_mm = DEFAULT_TARGET_DIAMETER_MM, bool use_biathlon_scoring = true);

  int center_x() const { return center_x_; }
  int center_y() const { return center_y_; }
  int outer_radius() const { return outer_radius_; }
  double target_diameter_mm() const { return target_diameter_mm_; }
  bool use_biathlon_scoring() const { return use_biathlon_scoring_; }

  TargetConfig with_center(int center_x, int center_y) const;
  TargetConfig with_outer_radius(int outer_radius) const;

  // Radii of the ten equal rings of the simple scoring, innermost first: outer_radius * i / 10, truncated.
  std::array<int, 10> score_zones() const;

  // The five keys of the file, in the file's order.
  nlohmann::ordered_json to_json() const;

  bool operator==(const TargetConfig&) const = default;

 private:
  int center_x_;
  int center_y_;
  int outer_radius_;
  double target_diameter_mm_;
  bool use_biathlon_scoring_;
};

// Centre in the middle of the frame (integer division), radius min(width, height) / 4, default diameter and
// biathlon scoring.
TargetConfig create_default_config(int frame_width, int frame_height);

// "up", "down", "left" or "right" by `step` pixels; any other direction throws std::invalid_argument
// "Invalid direction: {direction}. Must be 'up', 'down', 'left', or 'right'".
TargetConfig move_target(const TargetConfig& config, std::string_view direction,
                         int step = domain::TARGET_MOVE_STEP_PIXELS);

// "larger": radius * factor; "smaller": max(10, radius / factor), both truncated. Any other action throws
// std::invalid_argument "Invalid action: {action}. Must be 'larger' or 'smaller'".
TargetConfig resize_target(const TargetConfig& config, std::string_view action,
                           double factor = domain::TARGET_RESIZE_FACTOR);

// No stored configuration and no camera frame to build a default from.
class TargetStartupError : public std::runtime_error {
 public:
  TargetStartupError() : std::runtime_error("Failed to get frame from camera") {}
};

}  // namespace quelzo::domain
