/*
 * Attaches a private sink to the logger of one named component and keeps a text copy of the
 * records that reach it, so that a test can check what was logged. The constructor adds the sink
 * and the destructor takes it out, which ties the capture to a scope. The queries search a
 * snapshot copied under a lock.
 */
#pragma once
// Collects what one component logs while the capture lives.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "backend/logging.hpp"

namespace quelzo::testing {

class LogCapture {
 public:
  explicit LogCapture(const std::string& component)
      : logger_(logging::get_logger(component)), sink_(std::make_shared<Sink>()) {
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    // Compares shared pointers, so other sinks on the same logger stay in place.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "LEVEL message" lines, level as spdlog names it (debug, info, warning, error).
  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  bool contains(const std::string& line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  bool any_starts_with(const std::string& prefix) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      // lines() does not take the base sink's own mutex, so the vector needs this second lock
      // against threads that log meanwhile.
      std::lock_guard lock(lines_mutex);
      const auto level = spdlog::level::to_string_view(msg.level);
      lines.push_back(std::string(level.data(), level.size()) + " " +
                      std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
  };

  logging::Logger logger_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace quelzo::testing
