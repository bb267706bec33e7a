// Files written by earlier versions: the missing columns are added with their defaults, every row stays, and a
// second start changes nothing.
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quelzo/infrastructure/repositories/local_user_repository.hpp"
#include "quelzo/infrastructure/repositories/match_repository.hpp"
#include "quelzo/infrastructure/repositories/round_repository.hpp"
#include "quelzo/infrastructure/repositories/shot_repository.hpp"
#include "quelzo/infrastructure/repositories/training_session_repository.hpp"
#include "db_test_support.hpp"
#include "support/temp_dir.hpp"

namespace quelzo::infrastructure {
namespace {
namespace fs = std::filesystem;
using namespace repositories;
using ::testing::ElementsAre;
using testing::LogCapture;
using testing::INFO;

// Writes a database file with an older schema and a few rows, opens it with `LocalDatabase::open`,
// and checks what the migration added, logged and left alone. The fixture's helpers reach the file
// through their own SQLite connections, so the schema is inspected without going through the code
// under test. Each test must write its file before opening it, because an open of a missing file
// creates a complete new schema with nothing to migrate. Captured log messages show which columns
// were added and in what order.
constexpr const char* USER = "11111111-1111-4111-8111-111111111111";
// These ids are spelled out again in the INSERT statements of the schema below, because a raw
// string cannot refer to constants; change both together.
constexpr const char* SESSION = "22222222-2222-4222-8222-222222222222";
constexpr const char* MATCH = "33333333-3333-4333-8333-333333333333";
constexpr const char* ROUND = "44444444-4444-4444-8444-444444444444";
// The first shot is one minute older than the second and is the only one with a stored frame,
// which the order and frame checks rely on.
constexpr const char* SHOT_A = "55555555-5555-4555-8555-555555555555";
constexpr const char* SHOT_B = "66666666-6666-4666-8666-666666666666";

// The schema before the multi-player games, the rifle settings, the cloud link, the sync states and the best frame;
// without the multi_matches table.
constexpr const char* EARLIER_SCHEMA = R"(
CREATE TABLE local_users (id VARCHAR(36) NOT NULL, name VARCHAR(100) NOT NULL, avatar_color VARCHAR(7) NOT NULL,
  remote_user_id VARCHAR(36), created_at DATETIME NOT NULL, PRIMARY KEY (id), UNIQUE (remote_user_id));
CREATE TABLE training_sessions (id VARCHAR(36) NOT NULL, shooter_id VARCHAR(36) NOT NULL, coach_id VARCHAR(36),
  date_start DATETIME NOT NULL, date_end DATETIME, target_config_json TEXT NOT NULL, created_at DATETIME NOT NULL,
  PRIMARY KEY (id), FOREIGN KEY(shooter_id) REFERENCES local_users (id), FOREIGN KEY(coach_id) REFERENCES local_users (id));
CREATE TABLE matches (id VARCHAR(36) NOT NULL, training_session_id VARCHAR(36) NOT NULL, game_type VARCHAR(50) NOT NULL,
  mode VARCHAR(50) NOT NULL, nb_rounds INTEGER NOT NULL, status VARCHAR(50) NOT NULL, final_score INTEGER,
  final_time INTEGER, is_challenge BOOLEAN NOT NULL, sync_status VARCHAR(50) NOT NULL, created_at DATETIME NOT NULL,
  PRIMARY KEY (id), FOREIGN KEY(training_session_id) REFERENCES training_sessions (id) ON DELETE CASCADE);
CREATE TABLE rounds (id VARCHAR(36) NOT NULL, match_id VARCHAR(36) NOT NULL, round_number INTEGER NOT NULL,
  status VARCHAR(50) NOT NULL, started_at DATETIME, ended_at DATETIME, created_at DATETIME NOT NULL, PRIMARY KEY (id),
  CONSTRAINT uq_match_round_number UNIQUE (match_id, round_number),
  FOREIGN KEY(match_id) REFERENCES matches (id) ON DELETE CASCADE);
CREATE TABLE shots (id VARCHAR(36) NOT NULL, round_id VARCHAR(36) NOT NULL, shooter_id VARCHAR(36) NOT NULL,
  coordinates_x FLOAT NOT NULL, coordinates_y FLOAT NOT NULL, points INTEGER NOT NULL, timestamp DATETIME NOT NULL,
  created_at DATETIME NOT NULL, PRIMARY KEY (id), FOREIGN KEY(round_id) REFERENCES rounds (id) ON DELETE CASCADE,
  FOREIGN KEY(shooter_id) REFERENCES local_users (id));
CREATE TABLE shot_frames (id VARCHAR(36) NOT NULL, shot_id VARCHAR(36) NOT NULL, frame_index INTEGER NOT NULL,
  x FLOAT NOT NULL, y FLOAT NOT NULL, confidence FLOAT NOT NULL, area INTEGER NOT NULL, PRIMARY KEY (id),
  FOREIGN KEY(shot_id) REFERENCES shots (id) ON DELETE CASCADE);
INSERT INTO local_users VALUES ('11111111-1111-4111-8111-111111111111', 'Old Timer', '#112233', NULL,
  '2023-05-01 10:00:00.000000');
INSERT INTO training_sessions VALUES ('22222222-2222-4222-8222-222222222222', '11111111-1111-4111-8111-111111111111',
  NULL, '2023-05-01 10:01:00.000000', '2023-05-01 11:00:00.000000', '{}', '2023-05-01 10:01:00.000000');
INSERT INTO matches VALUES ('33333333-3333-4333-8333-333333333333', '22222222-2222-4222-8222-222222222222',
  'max_points_shots', 'solo', 1, 'finished', 17, NULL, 0, 'local_only', '2023-05-01 10:02:00.000000');
INSERT INTO rounds VALUES ('44444444-4444-4444-8444-444444444444', '33333333-3333-4333-8333-333333333333', 1,
  'completed', NULL, '2023-05-01 10:10:00.000000', '2023-05-01 10:02:30.000000');
INSERT INTO shots VALUES ('55555555-5555-4555-8555-555555555555', '44444444-4444-4444-8444-444444444444',
  '11111111-1111-4111-8111-111111111111', 300.5, 200.25, 9, '2023-05-01 10:03:00.000000', '2023-05-01 10:03:00.000000');
INSERT INTO shots VALUES ('66666666-6666-4666-8666-666666666666', '44444444-4444-4444-8444-444444444444',
  '11111111-1111-4111-8111-111111111111', 310.0, 190.0, 8, '2023-05-01 10:04:00.000000', '2023-05-01 10:04:00.000000');
INSERT INTO shot_frames VALUES ('77777777-7777-4777-8777-777777777777', '55555555-5555-4555-8555-555555555555', 0,
  300.0, 200.0, 0.9, 40);
)";

class Migration : public ::testing::Test {
 protected:
  void write_earlier_file(const char* schema) {
    // The database lies in a subdirectory of the temporary directory, and SQLite creates a missing
    // file but not a missing directory.
    fs::create_directories(path_.parent_path());
    // The connection is local, so it is closed when the helper returns and before the migration
    // opens the same file.
    SQLite::Database db(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(schema);
  }
  std::string schema_text() {
    SQLite::Database db(path_, SQLite::OPEN_READONLY);
    // The indexes SQLite makes for PRIMARY KEY and UNIQUE have a null `sql`, and joining a null
    // would turn the whole row into null; IFNULL keeps their names in the text. Sorting by name
    // makes two dumps comparable.
    SQLite::Statement q(db, "SELECT type || ' ' || name || ' ' || IFNULL(sql, '') FROM sqlite_master ORDER BY name");
    std::string all;
    while (q.executeStep()) all += q.getColumn(0).getString() + "\n";
    return all;
  }
  // `default_value` holds the SQL text of the default, so a string keeps its quotes, as in
  // 'local_only'. No value means that no default was declared, not that the default is empty.
  struct AddedColumn {
    std::string type;
    bool not_null;
    std::optional<std::string> default_value;
  };
  AddedColumn column(const std::string& table, const std::string& name) {
    SQLite::Database db(path_, SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT type, \"notnull\", dflt_value FROM pragma_table_info(?) WHERE name = ?");
    q.bind(1, table);
    q.bind(2, name);
    // A missing column ends the test with its name in the message, instead of a read from a
    // statement without a row.
    if (!q.executeStep()) throw std::runtime_error(table + "." + name + " is missing");
    return {q.getColumn(0).getString(), q.getColumn(1).getInt() == 1,
            q.getColumn(2).isNull() ? std::nullopt : std::optional(q.getColumn(2).getString())};
  }

  // Must stay declared before `path_`, whose initializer reads it; members are initialized in the
  // order of their declaration.
  support::TempDir dir_;
  fs::path path_ = dir_.path() / "quelzo" / "quelzo.db";
};

TEST_F(Migration, AnEarlierFileGainsEveryColumnWithItsDefaultAndKeepsEveryRow) {
  write_earlier_file(EARLIER_SCHEMA);
  std::shared_ptr<LocalDatabase> database;
  {
    // The capture lives only in this block, so messages logged by the checks further down are not
    // part of it.
    LogCapture log("infrastructure.local_db");
    database = LocalDatabase::open(path_);
    // All 16 messages are expected in exactly this order, so a new migration step needs its own
    // entry at its own place.
    EXPECT_THAT(log.messages(INFO, "Migration:"),
                ElementsAre("Migration: Adding sync_status to training_sessions", "Migration: Adding sync_status to rounds",
                            "Migration: Adding sync_status to shots", "Migration: Adding multi_match_id to matches",
                            "Migration: Adding player_id to matches", "Migration: Adding player_position to matches",
                            "Migration: Adding cloud_email to local_users",
                            "Migration: Adding cloud_refresh_token to local_users",
                            "Migration: Adding is_biathlete to local_users",
                            "Migration: Adding rifle_offset_x to local_users",
                            "Migration: Adding rifle_offset_y to local_users",
                            "Migration: Adding laser_cooldown_ms to local_users",
                            "Migration: Adding best_frame_index to shots",
                            "Migration: Adding target_center_x to shots", "Migration: Adding target_center_y to shots",
                            "Migration: Adding target_radius to shots"));
  }

  // The added columns as the migrations define them: no NOT NULL, the given defaults.
  struct Expected {
    const char* table;
    const char* column;
    const char* type;
    std::optional<std::string> default_value;
  };
  // A sample of the added columns, covering text, integer, boolean and real types, with and
  // without a default.
  for (const Expected& e : std::vector<Expected>{{"training_sessions", "sync_status", "VARCHAR(50)", "'local_only'"},
                                                  {"shots", "best_frame_index", "INTEGER", "0"},
                                                  {"local_users", "is_biathlete", "BOOLEAN", "0"},
                                                  {"local_users", "rifle_offset_x", "REAL", "0.0"},
                                                  {"local_users", "laser_cooldown_ms", "INTEGER", std::nullopt},
                                                  {"matches", "multi_match_id", "VARCHAR(36)", std::nullopt}}) {
    const AddedColumn c = column(e.table, e.column);
    EXPECT_EQ(c.type, e.type) << e.column;
    // Rows that already exist have no value for a new column, and SQLite refuses to add a NOT NULL
    // column without a default other than null.
    EXPECT_FALSE(c.not_null) << e.column;
    EXPECT_EQ(c.default_value, e.default_value) << e.column;
  }

  DbSession db = database->session();
  const auto user = LocalUserRepository(db).get_by_id(USER);
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->name, "Old Timer");
  EXPECT_EQ(user->avatar_color, "#112233");
  // The row was written before the column existed, so what is read here is the column's default: 0
  // is read as false.
  EXPECT_FALSE(user->is_biathlete);
  EXPECT_EQ(user->rifle_offset_x, 0.0);
  EXPECT_EQ(user->rifle_offset_y, 0.0);
  // Added without a default, so the old row reads null, which stays distinct from a cooldown of 0.
  EXPECT_EQ(user->laser_cooldown_ms, std::nullopt);
  EXPECT_FALSE(user->has_cloud_link());
  EXPECT_EQ(user->cloud_email, std::nullopt);

  // Sessions, rounds and shots gain this column in the migration; matches had it already, which is
  // why no message names it for them.
  EXPECT_EQ(TrainingSessionRepository(db).get_by_id(SESSION)->sync_status, "local_only");
  const auto match = MatchRepository(db).get_by_id(MATCH);
  EXPECT_EQ(match->final_score, 17);
  EXPECT_EQ(match->multi_match_id, std::nullopt);
  EXPECT_EQ(match->player_id, std::nullopt);
  const auto round = RoundRepository(db).get_by_id(ROUND);
  EXPECT_EQ(round->sync_status, "local_only");
  // The old row has a null `started_at` and was created at 10:02:30. The domain object falls back
  // to that time, while the stored record is not asked for one.
  EXPECT_EQ(round->to_domain().started_at(), round->created_at) << "a round without start starts at its creation";

  ShotRepository shots(db);
  const auto stored = shots.get_all(ROUND);
  ASSERT_EQ(stored.size(), 2u);
  // Oldest first: 10:03 before 10:04.
  EXPECT_EQ(stored[0].id, SHOT_A);
  EXPECT_EQ(stored[1].id, SHOT_B);
  for (const auto& shot : stored) {
    EXPECT_EQ(shot.best_frame_index, 0);
    EXPECT_EQ(shot.target_radius, std::nullopt) << "scored before its target was kept";
    EXPECT_EQ(shot.sync_status, "local_only");
  }
  EXPECT_EQ(stored[0].frames.size(), 1u);
  EXPECT_EQ(stored[0].coordinates_x, 300.5);
  // 9 + 8 = 17, which also equals the final score stored with the match.
  EXPECT_EQ(shots.get_round_stats(ROUND).total_score, 17);

  // The migrated file takes new records like a fresh one.
  const auto added = shots.create(ROUND, USER, 1.0, 2.0, 10, std::nullopt, {{1, 2, 0.5, 3}, {2, 3, 0.6, 4}}, 1);
  // Writes a shot with two frames and a best frame index of 1, so the insert has to work with
  // columns that were added a moment ago.
  EXPECT_EQ(added.frames.size(), 2u);
  // Only the named field is set in the update; the value returned shows that the added column can
  // be written as well as read.
  EXPECT_TRUE(LocalUserRepository(db).update(USER, {.is_biathlete = true}).value().is_biathlete);
}

TEST_F(Migration, ASecondStartChangesNothing) {
  write_earlier_file(EARLIER_SCHEMA);
  // The returned pointer is dropped at once: only the effect on the file matters here.
  LocalDatabase::open(path_);
  const std::string after_first = schema_text();
  // Starts after the first open, so the 16 messages of the real migration are not captured and any
  // message found belongs to the second start.
  LogCapture log("infrastructure.local_db");
  LocalDatabase::open(path_);
  EXPECT_TRUE(log.messages(INFO, "Migration:").empty());
  // Compares the full text of the schema, which would also show a change that was made without a
  // log message.
  EXPECT_EQ(schema_text(), after_first);
}

// Four threads open the same unmigrated file at once. Checking for a column and adding it must act
// as one step between them, since SQLite rejects a column name that already exists.
TEST_F(Migration, StartsRacingOnOneFileAddEachColumnOnce) {
  write_earlier_file(EARLIER_SCHEMA);
  LogCapture log("infrastructure.local_db");
  std::vector<std::thread> starts;
  // Shared by the four threads, hence atomic. They hold it by reference, so they must be joined
  // before it goes out of scope.
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i)
    starts.emplace_back([&] {
      // An exception that leaves a thread's function ends the whole process, so it is caught and
      // counted, and the test can report it after the join.
      try {
        LocalDatabase::open(path_);
      } catch (const std::exception&) {
        ++failures;
      }
    });
  for (auto& t : starts) t.join();
  EXPECT_EQ(failures, 0);
  // 16 messages over all four starts together, not 16 for each: whichever start adds a column, the
  // others find it in place.
  EXPECT_EQ(log.messages(INFO, "Migration:").size(), 16u);
  // The starts that had nothing left to add must still complete their own initialization.
  EXPECT_EQ(log.messages(INFO, "Database initialized successfully").size(), 4u);
}

TEST_F(Migration, OnlyTheMissingColumnIsAdded) {
  // A file of the version just before the best frame: only shots.best_frame_index is missing.
  support::TempDir fresh;
  {
    const fs::path fresh_path = fresh.path() / "quelzo.db";
    // Opening an absent file gives the current schema, which is then cut back by one column. This
    // way the test follows the schema as it grows.
    LocalDatabase::open(fresh_path);
    SQLite::Database source(fresh_path, SQLite::OPEN_READWRITE);
    // The INSERT statements name no columns, so their values must match the current tables in
    // number and order; a new column needs a value here too. Parent rows come before the rows that
    // refer to them. The 3 in the shot is its best frame index, which the last statement drops
    // together with the column.
    source.exec(
        "INSERT INTO local_users VALUES ('u', 'n', '#000000', NULL, NULL, NULL, '2024-01-01 00:00:00.000000', 0, 0, 0, "
        "NULL);"
        "INSERT INTO training_sessions VALUES ('s', 'u', NULL, '2024-01-01 00:00:00.000000', NULL, '{}', 'local_only', "
        "'2024-01-01 00:00:00.000000');"
        "INSERT INTO matches VALUES ('m', 's', 'warm_up', 'solo', 1, 'idle', NULL, NULL, 0, 'local_only', "
        "'2024-01-01 00:00:00.000000', NULL, NULL, NULL);"
        "INSERT INTO rounds VALUES ('r', 'm', 1, 'in_progress', NULL, NULL, 'local_only', '2024-01-01 00:00:00.000000');"
        "INSERT INTO shots VALUES ('a', 'r', 'u', 1, 2, 7, '2024-01-01 00:00:01.000000', 'local_only', "
        "'2024-01-01 00:00:01.000000', 3, NULL, NULL, NULL);"
        "ALTER TABLE shots DROP COLUMN best_frame_index;");
  }
  fs::create_directories(path_.parent_path());
  // Only the main database file is copied, so this has to come after the block above has closed
  // `source`; SQLite may keep unfinished changes in files beside it.
  fs::copy_file(fresh.path() / "quelzo.db", path_);
  LogCapture log("infrastructure.local_db");
  auto database = LocalDatabase::open(path_);
  // Exactly one message: each column is checked by itself, and one missing column does not cause
  // the others to be added again.
  EXPECT_THAT(log.messages(INFO, "Migration:"), ElementsAre("Migration: Adding best_frame_index to shots"));
  DbSession db = database->session();
  // The shot had 3 before the column was dropped, so reading 0 shows the default of a newly added
  // column and not a value that survived.
  EXPECT_EQ(ShotRepository(db).get_by_id("a")->best_frame_index, 0);
}

}  // namespace
}  // namespace quelzo::infrastructure
