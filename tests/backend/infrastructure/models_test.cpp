// Rows to kernel entities and back.
#include "quelzo/infrastructure/models/models.hpp"

#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "quelzo/domain_kernel/errors.hpp"

namespace quelzo::infrastructure {
namespace {
using namespace models;
namespace dk = quelzo::domain_kernel;
using namespace std::chrono;

// Each test turns a domain entity into its row with from_domain, a row into an entity with
// to_domain, or both, and checks what survives the trip. Row structs keep enums as lower-case text
// and missing values as null, so much of the checking is on strings and std::nullopt. The last
// test takes its rows from a database instead of building them in memory. Times are offsets from
// this one fixed instant, which keeps comparisons exact.
const Timestamp T0 = sys_days{2024y / June / 1} + 10h;

// The entity reports a missing score as 0, the row as null. from_domain writes null for the 0 of
// this open match, and to_domain turns null into 0 again, so the round trip gives an equal entity.
TEST(MatchModelConversion, ScoreZeroIsStoredAsNullAndReadBackAsZero) {
  const dk::Match open(dk::Uuid::generate(), dk::GameType::MAX_POINTS_SHOTS, {.nb_rounds = 3, .created_at = T0});
  const auto row = MatchModel::from_domain(open);
  EXPECT_EQ(row.final_score, std::nullopt);
  EXPECT_EQ(row.status, "idle");
  EXPECT_EQ(row.sync_status, "local_only");
  EXPECT_EQ(row.game_type, "max_points_shots");
  EXPECT_EQ(row.mode, "solo");
  EXPECT_EQ(row.nb_rounds, 3);
  EXPECT_EQ(row.created_at, T0);
  EXPECT_EQ(row.multi_match_id, std::nullopt);
  const dk::Match back = row.to_domain();
  EXPECT_EQ(back.final_score(), 0);
  EXPECT_EQ(back.status(), dk::MatchStatus::IN_PROGRESS);
  EXPECT_EQ(back, open);
}

TEST(MatchModelConversion, StatusFollowsCompletionUnlessADesktopStatusIsGiven) {
  const dk::Match done = dk::Match(dk::Uuid::generate(), dk::GameType::FIRST_TO_50,
                                   {.mode = dk::MatchMode::MULTIPLAYER_LOCAL, .is_challenge = true, .created_at = T0})
                             .with_completion(50, 1310, T0 + 1h);
  const auto row = MatchModel::from_domain(done, SyncStatus::PENDING_SYNC);
  EXPECT_EQ(row.status, "finished");
  EXPECT_EQ(row.final_score, 50);
  EXPECT_EQ(row.final_time, 1310);
  EXPECT_TRUE(row.is_challenge);
  EXPECT_EQ(row.mode, "multiplayer_local");
  EXPECT_EQ(row.sync_status, "pending_sync");
  // Completion is read from the status text "finished". A match read back can therefore be
  // completed and still have no completion time, so code must not infer one from the other.
  const dk::Match back = row.to_domain();
  EXPECT_TRUE(back.is_completed());
  EXPECT_EQ(back.completed_at(), std::nullopt) << "not stored";
  EXPECT_EQ(back.final_time(), 1310);

  // A status passed in wins over the derived one: this match is completed, yet the row does not
  // say "finished".
  EXPECT_EQ(MatchModel::from_domain(done, SyncStatus::LOCAL_ONLY, DesktopMatchStatus::AWAITING_NEXT_PLAYER).status,
            "awaiting_next_player");
  for (const char* status : {"idle", "configuring", "playing", "awaiting_next_player"}) {
    // The copy keeps score 50 and time 1310, so the status text alone makes the match count as in
    // progress.
    MatchModel playing = row;
    playing.status = status;
    EXPECT_EQ(playing.to_domain().status(), dk::MatchStatus::IN_PROGRESS) << status;
  }
}

TEST(MatchModelConversion, AnUnknownGameTypeOrModeCannotBecomeAnEntity) {
  MatchModel row = MatchModel::from_domain(dk::Match(dk::Uuid::generate(), dk::GameType::WARM_UP));
  row.game_type = "invented_by_a_client";
  EXPECT_THROW(row.to_domain(), dk::ValidationError);
  // The valid game type is put back first, so the second throw can come from the mode alone.
  row.game_type = "warm_up";
  row.mode = "team";
  EXPECT_THROW(row.to_domain(), dk::ValidationError);
}

TEST(RoundModelConversion, AMissingStartIsTheCreationTime) {
  // Filled by hand because from_domain writes a start time, and the fallback needs a row without
  // one.
  RoundModel row;
  row.id = new_id();
  row.match_id = new_id();
  row.round_number = 2;
  row.status = "completed";
  row.created_at = T0;
  row.ended_at = T0 + 5min;
  const dk::Round round = row.to_domain();
  EXPECT_EQ(round.started_at(), T0);
  EXPECT_EQ(round.status(), dk::RoundStatus::COMPLETED);
  EXPECT_EQ(round.ended_at(), T0 + 5min);
  // A stored start takes precedence: 10:01 is returned, although the row was created at 10:00.
  row.started_at = T0 + 1min;
  EXPECT_EQ(row.to_domain().started_at(), T0 + 1min);

  // This entity was made before the row got its 10:01 start. It carries the 10:00 fallback, which
  // from_domain now writes as a real start, so the original null does not come back.
  const auto back = RoundModel::from_domain(round, SyncStatus::SYNCED);
  EXPECT_EQ(back.id, row.id);
  EXPECT_EQ(back.round_number, 2);
  EXPECT_EQ(back.status, "completed");
  EXPECT_EQ(back.started_at, T0);
  EXPECT_EQ(back.sync_status, "synced");
}

TEST(ShotModelConversion, CoordinatesSplitAndAShotWithoutShooterGetsAnEmptyId) {
  const dk::Uuid shooter = dk::Uuid::generate();
  // Both coordinates are exact binary fractions, so they can be compared without a tolerance.
  const dk::Shot shot(dk::Uuid::generate(), {12.5, -3.25}, 8, {.shooter_id = shooter, .timestamp = T0});
  const auto row = ShotModel::from_domain(shot);
  EXPECT_EQ(row.shooter_id, shooter.to_string());
  EXPECT_EQ(row.coordinates_x, 12.5);
  EXPECT_EQ(row.coordinates_y, -3.25);
  EXPECT_EQ(row.best_frame_index, 0);
  EXPECT_EQ(row.to_domain(), shot);
  EXPECT_EQ(ShotModel::from_domain(dk::Shot(dk::Uuid::generate(), {0, 0}, 0)).shooter_id, "");
}

TEST(TrainingSessionModelConversion, KeepsTheEntityFieldsAndTakesTheRestFromTheArguments) {
  const dk::TrainingSession session(dk::Uuid::generate(), {.date_start = T0, .date_end = T0 + 2h});
  // The entity has no place for the target configuration, sync status or coach. They come in as
  // arguments, and to_domain drops them again, which is why the result still equals the session.
  const auto row = TrainingSessionModel::from_domain(session, R"({"center_x":1})", SyncStatus::SYNCED, "coach");
  EXPECT_EQ(row.target_config_json, R"({"center_x":1})");
  EXPECT_EQ(row.coach_id, "coach");
  EXPECT_EQ(row.sync_status, "synced");
  EXPECT_EQ(row.to_domain(), session);
  const auto defaults = TrainingSessionModel::from_domain(session);
  EXPECT_EQ(defaults.target_config_json, "{}");
  EXPECT_EQ(defaults.sync_status, "local_only");
  EXPECT_EQ(defaults.coach_id, std::nullopt);
}

TEST(ShotFrameModel, ToDictKeepsTheKeyOrder) {
  const ShotFrameModel frame{.id = "f", .shot_id = "s", .frame_index = 3, .x = 1.5, .y = 2.0, .confidence = 0.25, .area = 17};
  // The dumped text is compared because it shows the order of the keys. The ids of the frame and
  // its shot are left out of the dictionary.
  EXPECT_EQ(frame.to_dict().dump(), R"({"frame_index":3,"x":1.5,"y":2.0,"confidence":0.25,"area":17})");
}

class ConvertedRows : public testing::RepoTest {};

TEST_F(ConvertedRows, RowsReadFromTheFileBecomeEntities) {
  const auto c = chain();
  // Offsets 3 and 4 form a 3-4-5 triangle with the centre, hence the exact distance of 5.0 below.
  const auto stored = shots.create(c.round, c.user, 3, 4, 7);
  const dk::Shot shot = stored.to_domain();
  EXPECT_EQ(shot.id().to_string(), stored.id);
  EXPECT_EQ(shot.shooter_id()->to_string(), c.user);
  EXPECT_EQ(shot.coordinates().distance_from_center(), 5.0);
  EXPECT_EQ(sessions.get_by_id(c.session)->to_domain().shooter_id().to_string(), c.user);
  EXPECT_TRUE(sessions.get_by_id(c.session)->to_domain().is_active());
  EXPECT_EQ(matches.finish(c.match, 0)->to_domain().final_score(), 0);
  EXPECT_TRUE(rounds.get_by_id(c.round)->to_domain().is_active());
}

}  // namespace
}  // namespace quelzo::infrastructure
