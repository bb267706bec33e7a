#pragma once
// Collects what one named logger writes while the capture lives. Attach it before the component's threads start and
// let it end after they stopped: a logger's list of sinks is not guarded. Where the threads may outlive the capture,
// let the sink stay with the logger, switched off.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "quelzo/logging/logging.hpp"

namespace quelzo::support {

struct LogLine {
  spdlog::level::level_enum level;
  std::string message;
};

// "warning: message", as failure messages show a line.
inline std::ostream& operator<<(std::ostream& out, const LogLine& line) {
  const auto level = spdlog::level::to_string_view(line.level);
  return out << std::string_view(level.data(), level.size()) << ": " << line.message;
}

struct LogCaptureOptions {
  bool replace_sinks = false;        // the logger writes only here, not to the console, while the capture lives
  std::size_t max_kept = 10'000;     // later lines are dropped (but still counted)
  std::string counted_prefix = {};   // every message starting with it is counted, kept or not
  bool stay_attached = false;        // at the end the sink is switched off, not taken out: threads may still log
};

class LogCapture {
 public:
  explicit LogCapture(const std::string& component, LogCaptureOptions options = {})
      : logger_(logging::get_logger(component)),
        sink_(std::make_shared<Sink>(options.max_kept, std::move(options.counted_prefix))),
        replaced_(options.replace_sinks),
        stay_attached_(options.stay_attached) {
    // Putting the old sinks back would be the same unguarded change as taking this one out.
    if (replaced_ && stay_attached_) throw std::logic_error("a capture that stays attached cannot replace the sinks");
    if (replaced_) {
      saved_ = logger_->sinks();
      logger_->sinks() = {sink_};
    } else {
      logger_->sinks().push_back(sink_);
    }
  }
  ~LogCapture() {
    if (stay_attached_) {
      sink_->switch_off();
      return;
    }
    auto& sinks = logger_->sinks();
    if (replaced_)
      sinks = saved_;
    else
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every kept line, oldest first.
  std::vector<LogLine> lines() const { return sink_->lines(); }

  // The messages at `level` that start with `prefix`, oldest first.
  std::vector<std::string> messages(spdlog::level::level_enum level, std::string_view prefix = {}) const {
    std::vector<std::string> found;
    for (const auto& line : lines())
      if (line.level == level && std::string_view(line.message).starts_with(prefix)) found.push_back(line.message);
    return found;
  }

  // How often exactly this message was logged at `level`.
  std::size_t count(spdlog::level::level_enum level, std::string_view message) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const LogLine& line) { return line.level == level && line.message == message; }));
  }
  bool contains(spdlog::level::level_enum level, std::string_view message) const {
    return count(level, message) > 0;
  }
  // Exactly this message, at any level.
  bool contains(std::string_view message) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const LogLine& line) { return line.message == message; });
  }

  // How many messages at `level` start with `prefix`.
  std::size_t count_prefix(spdlog::level::level_enum level, std::string_view prefix) const {
    return messages(level, prefix).size();
  }

  // How many messages, at any level, contain `text` anywhere.
  std::size_t count_text(std::string_view text) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const LogLine& line) {
      return line.message.find(text) != std::string::npos;
    }));
  }
  bool contains_text(std::string_view text) const { return count_text(text) > 0; }

  // The messages that started with the counted prefix.
  std::size_t counted() const { return sink_->counted(); }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    Sink(std::size_t max_kept, std::string counted_prefix)
        : max_kept_(max_kept), counted_prefix_(std::move(counted_prefix)) {}

    std::vector<LogLine> lines() {
      std::lock_guard lock(mutex_);
      return lines_;
    }
    std::size_t counted() const { return counted_.load(); }

    // The logger asks the sink's level before it writes, so it stops here without touching its sink list.
    void switch_off() {
      set_level(spdlog::level::off);
      std::lock_guard lock(mutex_);
      lines_ = {};
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      const std::string_view text(msg.payload.data(), msg.payload.size());
      if (!counted_prefix_.empty() && text.starts_with(counted_prefix_)) ++counted_;
      if (lines_.size() < max_kept_) lines_.push_back({msg.level, std::string(text)});
    }
    void flush_() override {}

   private:
    const std::size_t max_kept_;
    const std::string counted_prefix_;
    std::vector<LogLine> lines_;
    std::atomic<std::size_t> counted_{0};
  };

  logging::Logger logger_;
  std::shared_ptr<Sink> sink_;
  bool replaced_;
  bool stay_attached_;
  std::vector<spdlog::sink_ptr> saved_;
};

}  // namespace quelzo::support
