/*
 * Swaps a named logger's sinks for one in-memory sink and puts the old ones back on destruction,
 * so a test can read what was logged in between. Messages reach the sink under the base sink's
 * mutex, which lines() also takes before copying; the prefix count is atomic and is read without
 * it. The text queries work on a copy of the kept lines, so a message past the cap can show up
 * only in the prefix count.
 */
#pragma once
// Replaces the sinks of one named logger for the life of the object and keeps what it logs.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "backend/logging.hpp"

namespace quelzo::state_test {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

// Keeps the first `max_kept` lines and counts every line that starts with `counted_prefix`.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  CaptureSink(std::size_t max_kept, std::string counted_prefix)
      : max_kept_(max_kept), counted_prefix_(std::move(counted_prefix)) {}

  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t counted() const { return counted_.load(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    // Runs before the cap is checked, so matches go on counting once lines_ is full. An empty
    // prefix counts nothing; the comparison alone would match every line.
    if (!counted_prefix_.empty() && text.substr(0, counted_prefix_.size()) == counted_prefix_) ++counted_;
    if (lines_.size() < max_kept_) lines_.push_back({msg.level, std::string(text)});
  }
  void flush_() override {}

 private:
  const std::size_t max_kept_;
  const std::string counted_prefix_;
  std::vector<LogLine> lines_;
  std::atomic<std::size_t> counted_{0};
};

class LogCapture {
 public:
  explicit LogCapture(const std::string& component, std::size_t max_kept = 10'000, std::string counted_prefix = {})
      : logger_(logging::get_logger(component)),
        sink_(std::make_shared<CaptureSink>(max_kept, std::move(counted_prefix))) {
    // Copied before the swap, since the destructor assigns this list back.
    saved_ = logger_->sinks();
    logger_->sinks() = {sink_};
  }
  ~LogCapture() { logger_->sinks() = saved_; }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() { return sink_->lines(); }
  std::size_t counted() const { return sink_->counted(); }
  // Matches the level and the whole text, not a part of it, among the kept lines.
  std::size_t count(spdlog::level::level_enum level, std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : sink_->lines()) n += (line.level == level && line.text == text) ? 1 : 0;
    return n;
  }
  bool contains(spdlog::level::level_enum level, std::string_view text) { return count(level, text) > 0; }

 private:
  logging::Logger logger_;
  std::shared_ptr<CaptureSink> sink_;
  std::vector<spdlog::sink_ptr> saved_;
};

}  // namespace quelzo::state_test
