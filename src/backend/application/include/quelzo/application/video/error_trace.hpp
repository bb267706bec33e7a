#pragma once
// Logging a caught failure with its trace: the message at ERROR (one line), the trace at DEBUG, so the console shows
// one line per failure and the log file keeps the detail.
#include <string>

#include "quelzo/logging/logging.hpp"

namespace quelzo::application::video {

// Call from inside a catch block: the trace is that of the catch site, with the exception's type.
void log_error_with_trace(const logging::Logger& log, const std::string& message);

}  // namespace quelzo::application::video
