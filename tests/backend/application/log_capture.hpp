#pragma once
// Collects the lines one component logs while the capture lives. Attach before the component's threads start and
// let the capture end after they stopped: a logger's sink list is not guarded.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "backend/logging.hpp"

namespace quelzo::testing {

class LogCapture {
 public:
  explicit LogCapture(const std::string& component)
      : logger_(logging::get_logger(component)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10000)) {
    sink_->set_pattern("%l|%v");
    sink_->set_level(spdlog::level::trace);
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "level|message" for every line, oldest first; levels as spdlog names them (debug, info, warning, error).
  std::vector<std::string> lines() const { return sink_->last_formatted(); }

  // Lines at `level` ("debug", "info", "warning", "error") whose message starts with `prefix`.
  std::vector<std::string> messages(const std::string& level, const std::string& prefix = "") const {
    std::vector<std::string> found;
    for (auto line : lines()) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      const auto bar = line.find('|');
      if (bar == std::string::npos || line.substr(0, bar) != level) continue;
      std::string message = line.substr(bar + 1);
      if (message.rfind(prefix, 0) == 0) found.push_back(message);
    }
    return found;
  }

  std::size_t count(const std::string& level, const std::string& prefix = "") const {
    return messages(level, prefix).size();
  }

 private:
  logging::Logger logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace quelzo::testing
