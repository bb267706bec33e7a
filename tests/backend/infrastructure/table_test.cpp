// Rows written and read through their table's description: every member lands in its own column and comes back
// unchanged, and a null reads as a new row has the member.
#include "quelzo/infrastructure/models/tables.hpp"

#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "quelzo/infrastructure/repositories/detail.hpp"

namespace quelzo::infrastructure {
namespace {
using namespace models;
using namespace std::chrono;
namespace detail = repositories::detail;

const Timestamp T0 = sys_days{2024y / June / 1} + 10h + 123456us;

class TableRows : public testing::DbTest {
 protected:
  // Written without foreign keys (the raw connection leaves them off), so that each table stands on its own.
  template <typename Row>
  Row write_and_read(const Table<Row>& table, const Row& row) {
    auto db = raw();
    detail::RowInsert(db, table)(row);
    SQLite::Statement query(db, select_sql(table) + " WHERE id = ?");
    query.bind(1, row.id);
    auto read = detail::read_first(table, query);
    EXPECT_FALSE(query.executeStep()) << "one row";
    return read.value();
  }

  // The row of the table from a SELECT of literal values, in column order.
  template <typename Row>
  Row read_values(const Table<Row>& table, const std::string& values) {
    auto db = raw();
    SQLite::Statement query(db, "SELECT " + values);
    return detail::read_first(table, query).value();
  }
};

// Every member differs from its default and from every other member of its type, so a column mapped to the wrong
// member or left out shows.
TEST_F(TableRows, EveryMemberComesBackFromItsOwnColumn) {
  LocalUserModel user;
  user.id = "u1";
  user.name = "Ann";
  user.avatar_color = "#112233";
  user.remote_user_id = "remote";
  user.cloud_email = "ann@example.org";
  user.cloud_refresh_token = "enc:v1:abc";
  user.created_at = T0;
  user.is_biathlete = true;
  user.rifle_offset_x = 1.5;
  user.rifle_offset_y = -2.25;
  user.laser_cooldown_ms = 250;
  EXPECT_EQ(write_and_read(LOCAL_USERS, user), user);

  TrainingSessionModel session;
  session.id = "s1";
  session.shooter_id = "u1";
  session.coach_id = "u2";
  session.date_start = T0;
  session.date_end = T0 + 1h;
  session.target_config_json = R"({"center_x":320})";
  session.sync_status = "synced";
  session.created_at = T0 + 1s;
  EXPECT_EQ(write_and_read(TRAINING_SESSIONS, session), session);

  MultiMatchModel multi;
  multi.id = "mm1";
  multi.game_type = "first_to_50";
  multi.nb_rounds = 3;
  multi.player_order_json = R"(["u1","u2"])";
  multi.winner_id = "u2";
  multi.created_at = T0;
  EXPECT_EQ(write_and_read(MULTI_MATCHES, multi), multi);

  MatchModel match;
  match.id = "m1";
  match.training_session_id = "s1";
  match.game_type = "first_to_50";
  match.mode = "multiplayer_local";
  match.nb_rounds = 4;
  match.status = "finished";
  match.final_score = 50;
  match.final_time = 1310;
  match.is_challenge = true;
  match.sync_status = "pending_sync";
  match.created_at = T0;
  match.multi_match_id = "mm1";
  match.player_id = "u2";
  match.player_position = 2;
  EXPECT_EQ(write_and_read(MATCHES, match), match);

  RoundModel round;
  round.id = "r1";
  round.match_id = "m1";
  round.round_number = 2;
  round.status = "completed";
  round.started_at = T0;
  round.ended_at = T0 + 5min;
  round.sync_status = "synced";
  round.created_at = T0 - 1s;
  EXPECT_EQ(write_and_read(ROUNDS, round), round);

  ShotModel shot;
  shot.id = "sh1";
  shot.round_id = "r1";
  shot.shooter_id = "u1";
  shot.coordinates_x = 300.5;
  shot.coordinates_y = 200.25;
  shot.points = 9;
  shot.timestamp = T0 + 2s;
  shot.sync_status = "syncing";
  shot.created_at = T0 + 3s;
  shot.best_frame_index = 3;
  shot.target_center_x = 320;
  shot.target_center_y = 131;
  shot.target_radius = 28;
  EXPECT_EQ(write_and_read(SHOTS, shot), shot);

  ShotFrameModel frame;
  frame.id = "f1";
  frame.shot_id = "sh1";
  frame.frame_index = 4;
  frame.x = 301.0;
  frame.y = 199.5;
  frame.confidence = 0.75;
  frame.area = 42;
  EXPECT_EQ(write_and_read(SHOT_FRAMES, frame), frame);
}

TEST_F(TableRows, ANullReadsAsANewRowHasTheMemberAndZeroStaysZero) {
  // Columns added by a migration carry no NOT NULL: a null there is the row class's default.
  const ShotModel shot = read_values(SHOTS, "'a', 'r', 'u', 1.5, 2.5, 7, '2024-01-01 00:00:00', NULL, "
                                            "'2024-01-01 00:00:01', NULL, NULL, NULL, NULL");
  EXPECT_EQ(shot.sync_status, "local_only");
  EXPECT_EQ(shot.best_frame_index, 0);
  EXPECT_EQ(shot.points, 7);

  const LocalUserModel user = read_values(LOCAL_USERS, "'u', 'n', '#000000', NULL, NULL, NULL, "
                                                       "'2024-01-01 00:00:00', NULL, NULL, NULL, NULL");
  EXPECT_EQ(user.remote_user_id, std::nullopt);
  EXPECT_EQ(user.cloud_refresh_token, std::nullopt);
  EXPECT_FALSE(user.is_biathlete);
  EXPECT_EQ(user.rifle_offset_x, 0.0);
  EXPECT_EQ(user.laser_cooldown_ms, std::nullopt);

  // Zeros and empty texts are values, not nulls.
  const LocalUserModel zeros = read_values(LOCAL_USERS, "'u', '', '#000000', '', NULL, NULL, "
                                                        "'2024-01-01 00:00:00', 0, 0.0, 0, 0");
  EXPECT_EQ(zeros.name, "");
  EXPECT_EQ(zeros.remote_user_id, "");
  EXPECT_EQ(zeros.laser_cooldown_ms, 0);
  EXPECT_EQ(zeros.rifle_offset_y, 0.0);

  const MatchModel match = read_values(MATCHES, "'m', 's', 'warm_up', 'solo', 1, 'idle', 0, NULL, 0, 'local_only', "
                                                "'2024-01-01 00:00:00', NULL, NULL, 0");
  EXPECT_EQ(match.final_score, 0);
  EXPECT_EQ(match.final_time, std::nullopt);
  EXPECT_EQ(match.player_position, 0);
}

}  // namespace
}  // namespace quelzo::infrastructure
