#pragma once
// One named logger per component, all sharing the sinks set up by the entry point.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

namespace quelzo::logging {

using Logger = std::shared_ptr<spdlog::logger>;

// The logger of a component; created on first use with the process's current sinks.
Logger get_logger(const std::string& component);

// Past this size the log file becomes <name>.1.<ext> (the older ones move up, the oldest goes), so the logs of a
// long run or a flood of requests never hold more than (1 + LOG_OLD_FILES) times it.
inline constexpr std::size_t LOG_FILE_MAX_BYTES = 10u << 20;
inline constexpr std::size_t LOG_OLD_FILES = 5;

struct LogSetup {
  std::optional<std::filesystem::path> file;  // DEBUG and above; appended, UTF-8, rotated
  bool console = true;                        // standard error, INFO and above
  bool console_time_of_day_only = false;      // the launcher's console shows only the time of day
  std::size_t max_file_bytes = LOG_FILE_MAX_BYTES;
  std::size_t max_old_files = LOG_OLD_FILES;
};

// Replaces the sinks of every logger, existing and future. Throws when the file cannot be opened.
void setup_logging(const LogSetup& setup);

// Flushes every logger (before a deliberate process exit).
void flush_all();

}  // namespace quelzo::logging
