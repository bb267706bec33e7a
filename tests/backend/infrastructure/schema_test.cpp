// The tables as a fresh file holds them: columns, null rules, keys, cascades, the unique constraints, the indexes.
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db_test_support.hpp"

namespace quelzo::infrastructure {
namespace {
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using testing::DbTest;

struct Column {
  std::string name;
  std::string type;
  bool not_null;
  friend bool operator==(const Column&, const Column&) = default;
};
void PrintTo(const Column& c, std::ostream* os) { *os << c.name << " " << c.type << (c.not_null ? " NOT NULL" : ""); }

struct ForeignKey {
  std::string from;
  std::string table;
  std::string to;
  std::string on_delete;
  friend bool operator==(const ForeignKey&, const ForeignKey&) = default;
};
void PrintTo(const ForeignKey& k, std::ostream* os) {
  *os << k.from << " -> " << k.table << "(" << k.to << ") ON DELETE " << k.on_delete;
}

class Schema : public DbTest {
 protected:
  std::vector<Column> columns(const std::string& table) {
    auto db = raw();
    SQLite::Statement q(db, "SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?) ORDER BY cid");
    q.bind(1, table);
    std::vector<Column> found;
    while (q.executeStep()) {
      EXPECT_TRUE(q.getColumn(3).isNull()) << table << "." << q.getColumn(0).getString() << " has a DEFAULT";
      found.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getInt() == 1});
    }
    return found;
  }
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
    auto db = raw();
    SQLite::Statement list(db, "SELECT name FROM pragma_index_list(?) WHERE \"unique\" = ? AND origin != 'pk'");
    list.bind(1, table);
    list.bind(2, unique ? 1 : 0);
    std::map<std::string, std::vector<std::string>> found;
    while (list.executeStep()) {
      const std::string name = list.getColumn(0).getString();
      SQLite::Statement info(db, "SELECT name FROM pragma_index_info(?) ORDER BY seqno");
      info.bind(1, name);
      while (info.executeStep()) found[name].push_back(info.getColumn(0).getString());
    }
    return found;
  }
};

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
        {"best_frame_index", "INTEGER", true}}},
      {"shot_frames",
       {{"id", "VARCHAR(36)", true}, {"shot_id", "VARCHAR(36)", true}, {"frame_index", "INTEGER", true},
        {"x", "FLOAT", true}, {"y", "FLOAT", true}, {"confidence", "FLOAT", true}, {"area", "INTEGER", true}}},
  };
  for (const auto& [table, cols] : expected) EXPECT_EQ(columns(table), cols) << table;
}

TEST_F(Schema, ForeignKeysCascadeExactlyWhereOwnershipSaysSo) {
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
  ASSERT_EQ(unique_rounds.size(), 1u);
  EXPECT_THAT(unique_rounds.begin()->second, ElementsAre("match_id", "round_number"));
  auto unique_users = indexes("local_users", true);
  ASSERT_EQ(unique_users.size(), 1u);
  EXPECT_THAT(unique_users.begin()->second, ElementsAre("remote_user_id"));
  const auto shot_indexes = indexes("shots", false);
  EXPECT_EQ(shot_indexes.size(), 2u);
  EXPECT_THAT(shot_indexes.at("idx_shots_shooter_timestamp"), ElementsAre("shooter_id", "timestamp"));
  EXPECT_THAT(shot_indexes.at("idx_shots_round_timestamp"), ElementsAre("round_id", "timestamp"));
  auto db = raw();
  EXPECT_EQ(db.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'rounds'").getString().find(
                "CONSTRAINT uq_match_round_number UNIQUE (match_id, round_number)") != std::string::npos,
            true);
}

}  // namespace
}  // namespace quelzo::infrastructure
