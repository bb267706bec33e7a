#pragma once
// One named logger per component, all sharing the sinks set up by the entry point. Every line shows its message
// through visible_text, so that client texts inside messages need no escaping of their own.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace quelzo::logging {

using Logger = std::shared_ptr<spdlog::logger>;

// `text` as a log line shows it: line ends, tabs and the other control characters (NUL, ESC, DEL, the C1 range)
// written as \n, \r, \t, \xHH or \u00HH, so that no text starts a line of its own or drives a terminal. Other
// text, UTF-8 included, stays as it is.
std::string visible_text(std::string_view text);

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
