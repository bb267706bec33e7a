#include "backend/domain/target.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "backend/domain/camera.hpp"
#include "backend/logging.hpp"

namespace quelzo::domain {
namespace {

logging::Logger log() {
  static const logging::Logger logger = logging::get_logger("domain.target");
  return logger;
}

int checked_radius(int outer_radius) {
  if (outer_radius <= 0) {
    throw std::invalid_argument(fmt::format("outer_radius must be positive, got {}", outer_radius));
  }
  return outer_radius;
}

// Truncates toward zero; values that no pixel coordinate can hold are refused rather than wrapped.
int truncate_to_int(double value, std::string_view what) {
  const double t = std::trunc(value);
  if (!std::isfinite(t) || t < static_cast<double>(std::numeric_limits<int>::min()) ||
      t > static_cast<double>(std::numeric_limits<int>::max())) {
    throw std::out_of_range(fmt::format("{} out of range: {}", what, value));
  }
  return static_cast<int>(t);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// errno of the failed call; some stdio failures leave it unset.
std::error_code last_error() {
  if (errno == 0) return std::make_error_code(std::errc::io_error);
  return {errno, std::generic_category()};
}

bool is_permission_error(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// A required or optional number of the file, truncated toward zero for the integer fields.
const nlohmann::json& number_field(const nlohmann::json& data, const char* key) {
  const auto& value = data.at(key);
  if (!value.is_number()) {
    throw std::invalid_argument(fmt::format("'{}' must be a number, got {}", key, value.dump()));
  }
  return value;
}

int integer_field(const nlohmann::json& data, const char* key) {
  if (!data.contains(key)) throw std::invalid_argument(fmt::format("missing required key '{}'", key));
  const auto& value = number_field(data, key);
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        throw std::out_of_range(fmt::format("{} out of range: {}", key, u));
      }
      return static_cast<int>(u);
    }
    const auto i = value.get<std::int64_t>();
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
      throw std::out_of_range(fmt::format("{} out of range: {}", key, i));
    }
    return static_cast<int>(i);
  }
  return truncate_to_int(value.get<double>(), key);
}

}  // namespace

std::string_view to_string(TargetType type) {
  return type == TargetType::BIATHLON ? "biathlon" : "loisir";
}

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

std::array<int, 10> TargetConfig::score_zones() const {
  std::array<int, 10> zones{};
  for (int i = 1; i <= 10; ++i) {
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

TargetConfig create_default_config(int frame_width, int frame_height) {
  return TargetConfig(frame_width / 2, frame_height / 2, std::min(frame_width, frame_height) / 4);
}

TargetConfig move_target(const TargetConfig& config, std::string_view direction, int step) {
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

void save_target_config(const TargetConfig& config, const std::filesystem::path& filepath) {
  const std::string name = filepath.string();
  const std::string text = config.to_json().dump(2);
  errno = 0;
  std::error_code ec;
  {
    File file(std::fopen(name.c_str(), "wb"));
    if (!file) {
      ec = last_error();
    } else if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() ||
               std::fflush(file.get()) != 0) {
      ec = last_error();
    } else if (std::fclose(file.release()) != 0) {
      ec = last_error();
    }
  }
  if (!ec) {
    log()->info("Target configuration saved to {}", name);
    return;
  }
  if (is_permission_error(ec)) {
    log()->error("Permission denied writing to {}: {}", name, ec.message());
    throw std::system_error(ec, name);
  }
  log()->error("Failed to write configuration file {}: {}", name, ec.message());
  throw std::runtime_error(fmt::format("Cannot save configuration to {}", name));
}

std::optional<TargetConfig> load_target_config(const std::filesystem::path& filepath) {
  const std::string name = filepath.string();
  std::string text;
  {
    errno = 0;
    File file(std::fopen(name.c_str(), "rb"));
    if (!file) {
      const auto ec = last_error();
      if (ec == std::errc::no_such_file_or_directory) {
        log()->debug("Configuration file {} not found", name);
      } else if (is_permission_error(ec)) {
        log()->error("Permission denied reading {}: {}", name, ec.message());
      } else {
        log()->error("Failed to read configuration file {}: {}", name, ec.message());
      }
      return std::nullopt;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, n);
    if (std::ferror(file.get())) {
      const auto ec = last_error();
      log()->error("Failed to read configuration file {}: {}", name, ec.message());
      return std::nullopt;
    }
  }

  int center_x = 0;
  int center_y = 0;
  int outer_radius = 0;
  double diameter = DEFAULT_TARGET_DIAMETER_MM;
  bool biathlon = true;
  try {
    const auto data = nlohmann::json::parse(text);
    if (!data.is_object()) {
      throw std::invalid_argument(fmt::format("expected a JSON object, got {}", data.type_name()));
    }
    center_x = integer_field(data, "center_x");
    center_y = integer_field(data, "center_y");
    outer_radius = integer_field(data, "outer_radius");
    if (data.contains("target_diameter_mm")) diameter = number_field(data, "target_diameter_mm").get<double>();
    if (data.contains("use_biathlon_scoring")) {
      const auto& flag = data.at("use_biathlon_scoring");
      if (!flag.is_boolean()) {
        throw std::invalid_argument(
            fmt::format("'use_biathlon_scoring' must be true or false, got {}", flag.dump()));
      }
      biathlon = flag.get<bool>();
    }
  } catch (const std::exception& e) {
    log()->error("Failed to parse configuration file {}: {}", name, e.what());
    return std::nullopt;
  }
  try {
    TargetConfig config(center_x, center_y, outer_radius, diameter, biathlon);
    log()->info("Loaded valid target configuration from {}", name);
    return config;
  } catch (const std::invalid_argument& e) {
    log()->error("Invalid configuration in {}: {}", name, e.what());
    return std::nullopt;
  }
}

TargetConfig load_or_create_target_config(FrameProvider& camera, const std::filesystem::path& filepath) {
  if (auto loaded = load_target_config(filepath)) return *loaded;
  log()->info("Creating default target configuration");
  cv::Mat frame;
  try {
    frame = camera.get_frame();
  } catch (const std::exception& e) {
    log()->debug("Frame source failed: {}", e.what());
  }
  if (frame.empty() || frame.cols <= 0 || frame.rows <= 0) {
    log()->error("Failed to get frame from camera");
    throw TargetStartupError();
  }
  auto config = create_default_config(frame.cols, frame.rows);
  log()->info("Target config: center=({},{}), radius={}", config.center_x(), config.center_y(),
              config.outer_radius());
  return config;
}

}  // namespace quelzo::domain
