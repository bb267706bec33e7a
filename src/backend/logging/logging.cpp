/*
 * Builds spdlog loggers that share one set of sinks and write each message with its control
 * characters escaped. The registry holds the current sinks: get_logger gives them to each logger
 * it creates, and setup_logging swaps them there and in the loggers spdlog already knows, under
 * the same mutex, so that no logger is created with the old set in between. Both kinds of sink
 * take their formatter from make_formatter, whose message flag runs the same escaping as
 * visible_text. A logger can be requested before setup_logging, as the registry starts with a
 * console sink.
 */
#include "quelzo/logging/logging.hpp"

#include <mutex>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace quelzo::logging {
namespace {

// spdlog's own level names are lower case and say "warning" as "warning"; the log form wants DEBUG/INFO/WARNING/ERROR.
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog copies a formatter together with its custom flags, so each flag has to be able to clone
  // itself.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }

 private:
  static std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
      case spdlog::level::debug: return "DEBUG";
      case spdlog::level::info: return "INFO";
      case spdlog::level::warn: return "WARNING";
      case spdlog::level::err: return "ERROR";
      case spdlog::level::critical: return "CRITICAL";
      default: return "";
    }
  }
};

template <class Buffer>
void append_visible(std::string_view text, Buffer& out) {
  static constexpr char HEX[] = "0123456789abcdef";
  const auto append = [&out](std::string_view part) { out.append(part.data(), part.data() + part.size()); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, a byte such as 0xc3 would be negative without this cast, pass the <
    // 0x20 test and index HEX out of range.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      append("\\n");
    } else if (byte == '\r') {
      append("\\r");
    } else if (byte == '\t') {
      append("\\t");
    } else if (byte < 0x20 || byte == 0x7f) {
      // Each half of the byte picks one digit: ESC, 0x1b, takes HEX[1] and HEX[11] and becomes
      // \x1b.
      const char escaped[] = {'\\', 'x', HEX[byte >> 4], HEX[byte & 0xf]};
      append(std::string_view(escaped, sizeof escaped));
    } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0 &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      // The C1 controls (U+0080 to U+009F) some terminals obey like ESC sequences.
      const auto code = static_cast<unsigned char>(text[++i]);
      const char escaped[] = {'\\', 'u', '0', '0', HEX[code >> 4], HEX[code & 0xf]};
      append(std::string_view(escaped, sizeof escaped));
    } else {
      out.push_back(text[i]);
    }
  }
}

// The message as visible_text renders it: messages carry client texts, and this is where every line is written.
class VisibleMessageFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    append_visible(std::string_view(msg.payload.data(), msg.payload.size()), dest);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<VisibleMessageFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter(bool time_of_day_only) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // Flags must be added before set_pattern, which looks them up while it compiles the pattern.
  formatter->add_flag<LevelNameFlag>('*');
  formatter->add_flag<VisibleMessageFlag>('&');
  formatter->set_pattern(time_of_day_only ? "%H:%M:%S - %n - %* - %&" : "%Y-%m-%d %H:%M:%S.%e - %n - %* - %&");
  return formatter;
}

spdlog::sink_ptr make_console_sink(bool time_of_day_only) {
  auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  // Loggers hand DEBUG messages to all their sinks; this level is what keeps them off the console.
  console->set_level(spdlog::level::info);
  console->set_formatter(make_formatter(time_of_day_only));
  return console;
}

struct Registry {
  std::mutex mutex;
  std::vector<spdlog::sink_ptr> sinks{make_console_sink(false)};
};

// Built on first use, so a logger requested during the initialisation of another file's globals
// still finds its sinks.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::string visible_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_visible(text, out);
  return out;
}

Logger get_logger(const std::string& component) {
  auto& reg = registry();
  // The lookup and the registration share one lock, or two threads could both miss a new component
  // and the second register_logger would throw on the duplicate name.
  std::lock_guard lock(reg.mutex);
  if (auto existing = spdlog::get(component)) return existing;
  auto logger = std::make_shared<spdlog::logger>(component, reg.sinks.begin(), reg.sinks.end());
  // A new spdlog logger starts at INFO, which would drop DEBUG messages before the file sink sees
  // them.
  logger->set_level(spdlog::level::debug);
  // DEBUG lines do not trigger a flush themselves; they may stay buffered until a higher message
  // or flush_all.
  logger->flush_on(spdlog::level::info);
  spdlog::register_logger(logger);
  return logger;
}

void setup_logging(const LogSetup& setup) {
  // The new sinks are complete before anything is replaced, so if opening the file throws, the
  // loggers keep the ones they had.
  std::vector<spdlog::sink_ptr> sinks;
  if (setup.console) sinks.push_back(make_console_sink(setup.console_time_of_day_only));
  if (setup.file) {
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(setup.file->string(), setup.max_file_bytes,
                                                                      setup.max_old_files);
    file->set_level(spdlog::level::debug);
    file->set_formatter(make_formatter(false));
    sinks.push_back(file);
  }
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.sinks = sinks;
  spdlog::apply_all([&](const Logger& logger) { logger->sinks() = sinks; });
}

void flush_all() {
  spdlog::apply_all([](const Logger& logger) { logger->flush(); });
}

}  // namespace quelzo::logging
