#pragma once
// A database in a fresh temporary directory, a few rows to hang records on, and a capture of one component's log.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "quelzo/infrastructure/local_db.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quelzo::infrastructure::testing {

using support::LogCapture;
inline constexpr auto INFO = spdlog::level::info;
inline constexpr auto WARN = spdlog::level::warn;
inline constexpr auto ERR = spdlog::level::err;

// A fresh database file per test, opened through the same code as the backend's.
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

#include "quelzo/infrastructure/repositories/local_user_repository.hpp"
#include "quelzo/infrastructure/repositories/match_repository.hpp"
#include "quelzo/infrastructure/repositories/multi_match_repository.hpp"
#include "quelzo/infrastructure/repositories/round_repository.hpp"
#include "quelzo/infrastructure/repositories/shot_repository.hpp"
#include "quelzo/infrastructure/repositories/training_session_repository.hpp"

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
