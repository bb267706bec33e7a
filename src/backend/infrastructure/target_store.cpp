/*
 * Saves and loads the target's geometry as JSON and supplies a default when no usable file exists.
 * Loading goes through three stages: reading the bytes, checking each field, and building a
 * TargetConfig, which applies its own rules. A failure in any of them is logged and becomes
 * nullopt, whereas saving reports failures by throwing. load_or_create_target_config() turns
 * nullopt into a default sized from one camera frame.
 */
#include "quelzo/infrastructure/target_store.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "quelzo/logging/logging.hpp"

namespace quelzo::infrastructure {
using domain::TargetConfig;

namespace {

// The logger is looked up once, on first use, and the handle is handed out after that.
logging::Logger log() {
  static const logging::Logger logger = logging::get_logger("infrastructure.target_store");
  return logger;
}

// Truncates toward zero; values that no pixel coordinate can hold are refused rather than wrapped.
int truncate_to_int(double value, std::string_view what) {
  const double t = std::trunc(value);
  // The range is tested before the cast because converting a double that does not fit into int is
  // undefined. NaN and infinity survive trunc() and are caught by isfinite().
  if (!std::isfinite(t) || t < static_cast<double>(std::numeric_limits<int>::min()) ||
      t > static_cast<double>(std::numeric_limits<int>::max())) {
    throw std::out_of_range(fmt::format("{} out of range: {}", what, value));
  }
  return static_cast<int>(t);
}

struct FileCloser {
  // A deleter cannot report a failed close, which is why save_target_config() closes the file
  // itself.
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
  // Whole numbers are compared as 64-bit integers, without a detour through double. Unsigned ones
  // are handled apart, so that a value above the signed 64-bit range is refused instead of turning
  // negative.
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
  // A fractional value is cut, not rounded: 120.9 becomes 120 and -3.7 becomes -3.
  return truncate_to_int(value.get<double>(), key);
}

}  // namespace

// Throws system_error when permission is denied, with the code kept for the caller, and a plain
// runtime_error for other failures.
void save_target_config(const TargetConfig& config, const std::filesystem::path& filepath) {
  const std::string name = filepath.string();
  const std::string text = config.to_json().dump(2);
  // Cleared so that a leftover value from an earlier call is not taken for this one's cause; if it
  // is still 0 after a failure, last_error() reports an I/O error.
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
      // Closing can still report a write error. release() gave up ownership before the call, so
      // the deleter does not close the file a second time.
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

// Returns nullopt for a missing file as well as for a broken one; the log tells them apart, with
// absence at debug level because a first start has no file yet.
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
    // fread() returns 0 both at the end of the file and on an error; ferror() separates them, so a
    // partly read file is not parsed.
    if (std::ferror(file.get())) {
      const auto ec = last_error();
      log()->error("Failed to read configuration file {}: {}", name, ec.message());
      return std::nullopt;
    }
  }

  int center_x = 0;
  int center_y = 0;
  int outer_radius = 0;
  // These two initial values stay in force when their keys are absent. The three fields above are
  // required, and integer_field() throws without them.
  double diameter = domain::DEFAULT_TARGET_DIAMETER_MM;
  bool biathlon = true;
  // Syntax errors, wrong types and numbers out of range all end in the one handler below.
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
  // Kept apart from parsing so that the log distinguishes a malformed file from well-formed values
  // that TargetConfig rejects.
  try {
    TargetConfig config(center_x, center_y, outer_radius, diameter, biathlon);
    log()->info("Loaded valid target configuration from {}", name);
    return config;
  } catch (const std::invalid_argument& e) {
    log()->error("Invalid configuration in {}: {}", name, e.what());
    return std::nullopt;
  }
}

// The default is returned but not written to filepath, so a later start computes it again unless
// something saves it. An existing but invalid file is left as it is.
TargetConfig load_or_create_target_config(application::FrameProvider& camera, const std::filesystem::path& filepath) {
  if (auto loaded = load_target_config(filepath)) return *loaded;
  log()->info("Creating default target configuration");
  cv::Mat frame;
  // An exception from the camera is treated like an empty frame, so both end in
  // TargetStartupError.
  try {
    frame = camera.get_frame();
  } catch (const std::exception& e) {
    log()->debug("Frame source failed: {}", e.what());
  }
  if (frame.empty() || frame.cols <= 0 || frame.rows <= 0) {
    log()->error("Failed to get frame from camera");
    throw domain::TargetStartupError();
  }
  auto config = domain::create_default_config(frame.cols, frame.rows);
  log()->info("Target config: center=({},{}), radius={}", config.center_x(), config.center_y(),
              config.outer_radius());
  return config;
}

}  // namespace quelzo::infrastructure
