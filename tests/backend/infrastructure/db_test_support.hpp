#pragma once
// A database in a fresh temporary directory, a few rows to hang records on, and a capture of one component's log.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "backend/infrastructure/local_db.hpp"
#include "backend/logging.hpp"
#include "support/temp_dir.hpp"

namespace quelzo::infrastructure::testing {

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

  // Messages at `level` (spdlog's names: "info", "warning", "error") that start with `prefix`, oldest first.
  std::vector<std::string> messages(const std::string& level, const std::string& prefix = "") const {
    std::vector<std::string> found;
    for (auto line : sink_->last_formatted()) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      const auto bar = line.find('|');
      if (bar == std::string::npos || line.substr(0, bar) != level) continue;
      std::string message = line.substr(bar + 1);
      if (message.rfind(prefix, 0) == 0) found.push_back(message);
    }
    return found;
  }
  // Every line as "level|message".
  std::vector<std::string> lines() const { return sink_->last_formatted(); }

 private:
  logging::Logger logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// A fresh database file per test, opened through the same code as the process-wide one.
class DbTest : public ::testing::Test {
 protected:
  DbTest() : db_path_(dir_.path() / "data" / "quelzo.db"), database_(LocalDatabase::open(db_path_)) {}

  DbSession session() { return database_->session(); }

  // A raw connection of its own, for looking at the file as it is.
  SQLite::Database raw() { return SQLite::Database(db_path_, SQLite::OPEN_READWRITE); }

  int count_rows(const std::string& table) {
    auto db = raw();
    return db.execAndGet("SELECT COUNT(*) FROM " + table).getInt();
  }

  support::TempDir dir_;
  std::filesystem::path db_path_;
  std::shared_ptr<LocalDatabase> database_;
};

}  // namespace quelzo::infrastructure::testing

#include "backend/infrastructure/repositories/local_user_repository.hpp"
#include "backend/infrastructure/repositories/match_repository.hpp"
#include "backend/infrastructure/repositories/multi_match_repository.hpp"
#include "backend/infrastructure/repositories/round_repository.hpp"
#include "backend/infrastructure/repositories/shot_repository.hpp"
#include "backend/infrastructure/repositories/training_session_repository.hpp"

namespace quelzo::infrastructure::testing {

// A database with one open session and every repository on it, plus builders for the usual chain of records.
class RepoTest : public DbTest {
 protected:
  struct Chain {
    std::string user, session, match, round;
  };

  // A profile with a session holding a match with one round.
  Chain chain(const std::string& name = "Shooter") {
    Chain c;
    c.user = users.create(name).id;
    c.session = sessions.create(c.user, "{}").id;
    c.match = matches.create(c.session, "max_points_shots").id;
    c.round = rounds.create(c.match).id;
    return c;
  }

  DbSession db = session();
  repositories::LocalUserRepository users{db};
  repositories::TrainingSessionRepository sessions{db};
  repositories::MultiMatchRepository multi_matches{db};
  repositories::MatchRepository matches{db};
  repositories::RoundRepository rounds{db};
  repositories::ShotRepository shots{db};
};

}  // namespace quelzo::infrastructure::testing
