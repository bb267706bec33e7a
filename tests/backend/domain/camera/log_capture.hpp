/*
 * Attaches a sink to the component's logger for the lifetime of a LogCapture object and stores
 * each message that passes the logger's level, as raw text without pattern. Readers receive
 * copies, so they can inspect them while logging goes on.
 */
#pragma once
// Collects what one component logs during a test.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "backend/logging.hpp"

namespace quelzo::camera_tests {

struct LogLine {
  spdlog::level::level_enum level;
  std::string message;
};

class LogCapture {
 public:
  explicit LogCapture(const std::string& component)
      : logger_(logging::get_logger(component)), sink_(std::make_shared<Sink>()) {
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    // Removes only its own sink, so others on the shared logger stay.
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  // A copy would share the sink, and its destructor would detach it from the original.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  std::vector<std::string> messages(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const auto& line : lines())
      if (line.level == level) out.push_back(line.message);
    return out;
  }
  bool contains(const std::string& message) const {
    // One snapshot serves both iterators; two calls to lines() would give iterators into different
    // vectors.
    const auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const LogLine& line) { return line.message == message; });
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      // The payload is only a view, valid during this call, so the text is copied.
      lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
    mutable std::mutex lines_mutex;
    std::vector<LogLine> lines;
  };

  logging::Logger logger_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace quelzo::camera_tests
