// The tables as a fresh file holds them: columns, null rules, keys, cascades, the unique constraints, the indexes,
// and the very statements that created them.
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db_test_support.hpp"

namespace quelzo::infrastructure {
namespace {
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using testing::DbTest;

// One row of SQLite's table description, reduced to what the tests compare. The defaulted equality
// covers all three members, so comparing two vectors of these also checks the number and the order
// of the columns.
struct Column {
  std::string name;
  std::string type;
  bool not_null;
  friend bool operator==(const Column&, const Column&) = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Column. Without it a failed comparison would print raw bytes; with it {"id", "VARCHAR(36)",
// true} reads "id VARCHAR(36) NOT NULL".
void PrintTo(const Column& c, std::ostream* os) { *os << c.name << " " << c.type << (c.not_null ? " NOT NULL" : ""); }

// A single-column key seen from the child table: from is the child's column, table and to are the
// parent's side. SQLite reports a key declared without an ON DELETE clause as "NO ACTION", so
// on_delete holds that text and not an empty string.
struct ForeignKey {
  std::string from;
  std::string table;
  std::string to;
  std::string on_delete;
  friend bool operator==(const ForeignKey&, const ForeignKey&) = default;
};
// Same role as the printer for Column; a key of rounds reads "match_id -> matches(id) ON DELETE
// CASCADE".
void PrintTo(const ForeignKey& k, std::ostream* os) {
  *os << k.from << " -> " << k.table << "(" << k.to << ") ON DELETE " << k.on_delete;
}

// The schema a fresh file of this version gets, as sqlite_master holds it: every statement byte for byte, in the
// order it ran. Files already in use were created from these statements, so they must not drift.
constexpr const char* FRESH_SCHEMA = R"(table local_users on local_users
CREATE TABLE local_users (
	id VARCHAR(36) NOT NULL,
	name VARCHAR(100) NOT NULL,
	avatar_color VARCHAR(7) NOT NULL,
	remote_user_id VARCHAR(36),
	cloud_email VARCHAR(255),
	cloud_refresh_token TEXT,
	created_at DATETIME NOT NULL,
	is_biathlete BOOLEAN NOT NULL,
	rifle_offset_x FLOAT NOT NULL,
	rifle_offset_y FLOAT NOT NULL,
	laser_cooldown_ms INTEGER,
	PRIMARY KEY (id),
	UNIQUE (remote_user_id)
)
index sqlite_autoindex_local_users_1 on local_users
index sqlite_autoindex_local_users_2 on local_users
table training_sessions on training_sessions
CREATE TABLE training_sessions (
	id VARCHAR(36) NOT NULL,
	shooter_id VARCHAR(36) NOT NULL,
	coach_id VARCHAR(36),
	date_start DATETIME NOT NULL,
	date_end DATETIME,
	target_config_json TEXT NOT NULL,
	sync_status VARCHAR(50) NOT NULL,
	created_at DATETIME NOT NULL,
	PRIMARY KEY (id),
	FOREIGN KEY(shooter_id) REFERENCES local_users (id),
	FOREIGN KEY(coach_id) REFERENCES local_users (id)
)
index sqlite_autoindex_training_sessions_1 on training_sessions
table multi_matches on multi_matches
CREATE TABLE multi_matches (
	id VARCHAR(36) NOT NULL,
	game_type VARCHAR(50) NOT NULL,
	nb_rounds INTEGER NOT NULL,
	player_order_json TEXT NOT NULL,
	winner_id VARCHAR(36),
	created_at DATETIME NOT NULL,
	PRIMARY KEY (id),
	FOREIGN KEY(winner_id) REFERENCES local_users (id)
)
index sqlite_autoindex_multi_matches_1 on multi_matches
table matches on matches
CREATE TABLE matches (
	id VARCHAR(36) NOT NULL,
	training_session_id VARCHAR(36) NOT NULL,
	game_type VARCHAR(50) NOT NULL,
	mode VARCHAR(50) NOT NULL,
	nb_rounds INTEGER NOT NULL,
	status VARCHAR(50) NOT NULL,
	final_score INTEGER,
	final_time INTEGER,
	is_challenge BOOLEAN NOT NULL,
	sync_status VARCHAR(50) NOT NULL,
	created_at DATETIME NOT NULL,
	multi_match_id VARCHAR(36),
	player_id VARCHAR(36),
	player_position INTEGER,
	PRIMARY KEY (id),
	FOREIGN KEY(training_session_id) REFERENCES training_sessions (id) ON DELETE CASCADE,
	FOREIGN KEY(multi_match_id) REFERENCES multi_matches (id) ON DELETE CASCADE,
	FOREIGN KEY(player_id) REFERENCES local_users (id)
)
index sqlite_autoindex_matches_1 on matches
table rounds on rounds
CREATE TABLE rounds (
	id VARCHAR(36) NOT NULL,
	match_id VARCHAR(36) NOT NULL,
	round_number INTEGER NOT NULL,
	status VARCHAR(50) NOT NULL,
	started_at DATETIME,
	ended_at DATETIME,
	sync_status VARCHAR(50) NOT NULL,
	created_at DATETIME NOT NULL,
	PRIMARY KEY (id),
	CONSTRAINT uq_match_round_number UNIQUE (match_id, round_number),
	FOREIGN KEY(match_id) REFERENCES matches (id) ON DELETE CASCADE
)
index sqlite_autoindex_rounds_1 on rounds
index sqlite_autoindex_rounds_2 on rounds
table shots on shots
CREATE TABLE shots (
	id VARCHAR(36) NOT NULL,
	round_id VARCHAR(36) NOT NULL,
	shooter_id VARCHAR(36) NOT NULL,
	coordinates_x FLOAT NOT NULL,
	coordinates_y FLOAT NOT NULL,
	points INTEGER NOT NULL,
	timestamp DATETIME NOT NULL,
	sync_status VARCHAR(50) NOT NULL,
	created_at DATETIME NOT NULL,
	best_frame_index INTEGER NOT NULL,
	target_center_x INTEGER,
	target_center_y INTEGER,
	target_radius INTEGER,
	PRIMARY KEY (id),
	FOREIGN KEY(round_id) REFERENCES rounds (id) ON DELETE CASCADE,
	FOREIGN KEY(shooter_id) REFERENCES local_users (id)
)
index sqlite_autoindex_shots_1 on shots
index idx_shots_shooter_timestamp on shots
CREATE INDEX idx_shots_shooter_timestamp ON shots (shooter_id, timestamp)
index idx_shots_round_timestamp on shots
CREATE INDEX idx_shots_round_timestamp ON shots (round_id, timestamp)
table shot_frames on shot_frames
CREATE TABLE shot_frames (
	id VARCHAR(36) NOT NULL,
	shot_id VARCHAR(36) NOT NULL,
	frame_index INTEGER NOT NULL,
	x FLOAT NOT NULL,
	y FLOAT NOT NULL,
	confidence FLOAT NOT NULL,
	area INTEGER NOT NULL,
	PRIMARY KEY (id),
	FOREIGN KEY(shot_id) REFERENCES shots (id) ON DELETE CASCADE
)
index sqlite_autoindex_shot_frames_1 on shot_frames
index idx_shot_frames_shot_frame_index on shot_frames
CREATE INDEX idx_shot_frames_shot_frame_index ON shot_frames (shot_id, frame_index)
index idx_matches_training_session on matches
CREATE INDEX idx_matches_training_session ON matches (training_session_id, created_at)
)";

class Schema : public DbTest {
 protected:
  // Returns the columns in declaration order and, along the way, fails the running test for a
  // column that has a DEFAULT. An unknown table gives no rows and so an empty vector, which then
  // differs from the expected list.
  std::vector<Column> columns(const std::string& table) {
    auto db = raw();
    // notnull is an operator keyword in SQLite, hence the quotes. Sorting by cid gives the order
    // of the CREATE TABLE statement, which the element-by-element comparison relies on.
    SQLite::Statement q(db, "SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?) ORDER BY cid");
    q.bind(1, table);
    std::vector<Column> found;
    while (q.executeStep()) {
      // dflt_value is NULL when the column declares no DEFAULT. This has to be an EXPECT: the
      // ASSERT macros return without a value and don't compile in a function that returns a
      // vector.
      EXPECT_TRUE(q.getColumn(3).isNull()) << table << "." << q.getColumn(0).getString() << " has a DEFAULT";
      // The flag reflects an explicit NOT NULL. SQLite doesn't imply one for a text primary key,
      // so the id columns come out true only because their statements spell it out.
      found.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getInt() == 1});
    }
    return found;
  }
  // Returns the keys sorted by child column name, so expected lists must be alphabetical too. For
  // training_sessions that puts coach_id before shooter_id, although the CREATE statement declares
  // them the other way round.
  std::vector<ForeignKey> foreign_keys(const std::string& table) {
    auto db = raw();
    SQLite::Statement q(db, "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?) "
                            "ORDER BY \"from\"");
    q.bind(1, table);
    std::vector<ForeignKey> found;
    while (q.executeStep())
      found.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                       q.getColumn(3).getString()});
    return found;
  }
  // Unique indexes and named indexes of a table, each as its column list.
  std::map<std::string, std::vector<std::string>> indexes(const std::string& table, bool unique) {
    // Both statements below run on this one connection. SQLite lets the inner one step through an
    // index's columns while the outer one is still in the middle of its list.
    auto db = raw();
    // The index behind a primary key is unique as well, so without the origin filter it would turn
    // up among the unique constraints. With it, rounds keeps one of its two automatic indexes, the
    // one for (match_id, round_number).
    SQLite::Statement list(db, "SELECT name FROM pragma_index_list(?) WHERE \"unique\" = ? AND origin != 'pk'");
    list.bind(1, table);
    list.bind(2, unique ? 1 : 0);
    std::map<std::string, std::vector<std::string>> found;
    while (list.executeStep()) {
      const std::string name = list.getColumn(0).getString();
      // seqno is the position of a column within the index. The order matters: an index on
      // (shooter_id, timestamp) can find one shooter's shots already sorted by time, while the
      // reverse order could not.
      SQLite::Statement info(db, "SELECT name FROM pragma_index_info(?) ORDER BY seqno");
      info.bind(1, name);
      while (info.executeStep()) found[name].push_back(info.getColumn(0).getString());
    }
    return found;
  }
};

// A new, renamed, moved or retyped column in one of these tables has to be changed both here and
// in FRESH_SCHEMA. A table missing from the map goes unchecked in this test; the comparison of the
// full statements catches it.
TEST_F(Schema, ColumnsHaveTheirTypesAndNullRulesAndNoDefaults) {
  const std::map<std::string, std::vector<Column>> expected{
      {"local_users",
       {{"id", "VARCHAR(36)", true}, {"name", "VARCHAR(100)", true}, {"avatar_color", "VARCHAR(7)", true},
        {"remote_user_id", "VARCHAR(36)", false}, {"cloud_email", "VARCHAR(255)", false},
        {"cloud_refresh_token", "TEXT", false}, {"created_at", "DATETIME", true}, {"is_biathlete", "BOOLEAN", true},
        {"rifle_offset_x", "FLOAT", true}, {"rifle_offset_y", "FLOAT", true}, {"laser_cooldown_ms", "INTEGER", false}}},
      {"training_sessions",
       {{"id", "VARCHAR(36)", true}, {"shooter_id", "VARCHAR(36)", true}, {"coach_id", "VARCHAR(36)", false},
        {"date_start", "DATETIME", true}, {"date_end", "DATETIME", false}, {"target_config_json", "TEXT", true},
        {"sync_status", "VARCHAR(50)", true}, {"created_at", "DATETIME", true}}},
      {"multi_matches",
       {{"id", "VARCHAR(36)", true}, {"game_type", "VARCHAR(50)", true}, {"nb_rounds", "INTEGER", true},
        {"player_order_json", "TEXT", true}, {"winner_id", "VARCHAR(36)", false}, {"created_at", "DATETIME", true}}},
      {"matches",
       {{"id", "VARCHAR(36)", true}, {"training_session_id", "VARCHAR(36)", true}, {"game_type", "VARCHAR(50)", true},
        {"mode", "VARCHAR(50)", true}, {"nb_rounds", "INTEGER", true}, {"status", "VARCHAR(50)", true},
        {"final_score", "INTEGER", false}, {"final_time", "INTEGER", false}, {"is_challenge", "BOOLEAN", true},
        {"sync_status", "VARCHAR(50)", true}, {"created_at", "DATETIME", true},
        {"multi_match_id", "VARCHAR(36)", false}, {"player_id", "VARCHAR(36)", false},
        {"player_position", "INTEGER", false}}},
      {"rounds",
       {{"id", "VARCHAR(36)", true}, {"match_id", "VARCHAR(36)", true}, {"round_number", "INTEGER", true},
        {"status", "VARCHAR(50)", true}, {"started_at", "DATETIME", false}, {"ended_at", "DATETIME", false},
        {"sync_status", "VARCHAR(50)", true}, {"created_at", "DATETIME", true}}},
      {"shots",
       {{"id", "VARCHAR(36)", true}, {"round_id", "VARCHAR(36)", true}, {"shooter_id", "VARCHAR(36)", true},
        {"coordinates_x", "FLOAT", true}, {"coordinates_y", "FLOAT", true}, {"points", "INTEGER", true},
        {"timestamp", "DATETIME", true}, {"sync_status", "VARCHAR(50)", true}, {"created_at", "DATETIME", true},
        {"best_frame_index", "INTEGER", true},
        {"target_center_x", "INTEGER", false},
        {"target_center_y", "INTEGER", false},
        {"target_radius", "INTEGER", false}}},
      {"shot_frames",
       {{"id", "VARCHAR(36)", true}, {"shot_id", "VARCHAR(36)", true}, {"frame_index", "INTEGER", true},
        {"x", "FLOAT", true}, {"y", "FLOAT", true}, {"confidence", "FLOAT", true}, {"area", "INTEGER", true}}},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports all the tables that differ,
  // each with its name.
  for (const auto& [table, cols] : expected) EXPECT_EQ(columns(table), cols) << table;
}

// The cascades form a chain: a deleted training session takes its matches, their rounds, the shots
// and the shot frames with it, and a deleted multi match takes its matches. Keys to local_users
// don't cascade, so with foreign keys enforced a user who is still referenced can't be deleted.
TEST_F(Schema, ForeignKeysCascadeExactlyWhereOwnershipSaysSo) {
  // The empty list is a check as well: local_users must not refer to another table.
  const std::map<std::string, std::vector<ForeignKey>> expected{
      {"local_users", {}},
      {"training_sessions",
       {{"coach_id", "local_users", "id", "NO ACTION"}, {"shooter_id", "local_users", "id", "NO ACTION"}}},
      {"multi_matches", {{"winner_id", "local_users", "id", "NO ACTION"}}},
      {"matches",
       {{"multi_match_id", "multi_matches", "id", "CASCADE"}, {"player_id", "local_users", "id", "NO ACTION"},
        {"training_session_id", "training_sessions", "id", "CASCADE"}}},
      {"rounds", {{"match_id", "matches", "id", "CASCADE"}}},
      {"shots", {{"round_id", "rounds", "id", "CASCADE"}, {"shooter_id", "local_users", "id", "NO ACTION"}}},
      {"shot_frames", {{"shot_id", "shots", "id", "CASCADE"}}},
  };
  for (const auto& [table, keys] : expected) EXPECT_EQ(foreign_keys(table), keys) << table;
}

TEST_F(Schema, UniqueConstraintsAndShotIndexes) {
  auto unique_rounds = indexes("rounds", true);
  // ASSERT and not EXPECT, because the next line dereferences begin(), which is undefined on an
  // empty map.
  ASSERT_EQ(unique_rounds.size(), 1u);
  // The entry is taken by position because SQLite names the index behind a UNIQUE constraint
  // itself, as in sqlite_autoindex_rounds_2. The constraint's own name appears nowhere in the
  // index list.
  EXPECT_THAT(unique_rounds.begin()->second, ElementsAre("match_id", "round_number"));
  auto unique_users = indexes("local_users", true);
  ASSERT_EQ(unique_users.size(), 1u);
  // SQLite counts NULLs as distinct in a unique index, so any number of users may have no
  // remote_user_id, while two users can't share one.
  EXPECT_THAT(unique_users.begin()->second, ElementsAre("remote_user_id"));
  const auto shot_indexes = indexes("shots", false);
  EXPECT_EQ(shot_indexes.size(), 2u);
  // at() throws when the index is missing or renamed, and GoogleTest reports that as a failure of
  // this test. operator[] would not compile on the const map.
  EXPECT_THAT(shot_indexes.at("idx_shots_shooter_timestamp"), ElementsAre("shooter_id", "timestamp"));
  EXPECT_THAT(shot_indexes.at("idx_shots_round_timestamp"), ElementsAre("round_id", "timestamp"));
  auto db = raw();
  // The constraint name survives only in the stored CREATE text, so that text is searched for it.
  EXPECT_EQ(db.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'rounds'").getString().find(
                "CONSTRAINT uq_match_round_number UNIQUE (match_id, round_number)") != std::string::npos,
            true);
}

// Rebuilds the layout of FRESH_SCHEMA from sqlite_master and compares the two as one string, so
// whitespace counts too, including the tab before each column. An extra table or index also fails
// here.
TEST_F(Schema, AFreshFileGetsExactlyTheStatementsOfThisVersion) {
  auto db = raw();
  // Rows of a freshly built sqlite_master have ascending rowids in order of creation, so sorting
  // by rowid checks the order of the statements as well as their text.
  SQLite::Statement q(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid");
  std::string found;
  while (q.executeStep()) {
    found += q.getColumn(0).getString() + " " + q.getColumn(1).getString() + " on " + q.getColumn(2).getString();
    // Automatic indexes have no SQL of their own and hold NULL here, so they add just a heading
    // such as "index sqlite_autoindex_rounds_1 on rounds".
    if (!q.getColumn(3).isNull()) found += "\n" + q.getColumn(3).getString();
    // Every entry ends in a newline, the last one included, which is why the closing delimiter of
    // FRESH_SCHEMA stands on a line of its own.
    found += "\n";
  }
  EXPECT_EQ(found, FRESH_SCHEMA);
}

}  // namespace
}  // namespace quelzo::infrastructure
