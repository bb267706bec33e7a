/*
 * Tests the shot repository on a database where a chain of parent rows already exists, since a
 * shot needs a round and a shooter. Candidates are parsed from JSON first and then stored as
 * frames together with their shot, all or nothing. The tests read back through the repository and
 * also count table rows directly, so that leftovers of a failed or deleted shot would show.
 */
#include "quelzo/infrastructure/repositories/shot_repository.hpp"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "quelzo/infrastructure/repositories/detail.hpp"

namespace quelzo::infrastructure {
namespace {
using namespace repositories;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

std::vector<int> frame_indexes(const models::ShotModel& shot) {
  std::vector<int> indexes;
  for (const auto& f : shot.frames) indexes.push_back(f.frame_index);
  return indexes;
}

std::vector<int> points_of(const std::vector<models::ShotModel>& list) {
  std::vector<int> points;
  for (const auto& s : list) points.push_back(s.points);
  return points;
}

class Shots : public testing::RepoTest {
 protected:
  // Runs before each test; the ids in c are the valid parents for the shots created below.
  void SetUp() override { c = chain(); }
  Chain c;
};

TEST_F(Shots, AShotIsStoredWithItsFramesInCandidateOrder) {
  const auto candidates = parse_frame_candidates(nlohmann::json::parse(R"([
      {"x": 10, "y": 20.5, "confidence": 0.75, "area": 40},
      {"x": 11, "y": 21, "area": 41},
      {"x": 12.25, "y": 22, "confidence": 0.5}
  ])"));
  // Five seconds in the past, so that the shot created later without a time is strictly newer than
  // this one.
  const Timestamp when = utc_now() - 5s;
  const auto shot = shots.create(c.round, c.user, 320.5, 180.25, 9, when, candidates, 2);
  EXPECT_EQ(shot.points, 9);
  EXPECT_EQ(shot.timestamp, when);
  EXPECT_EQ(shot.coordinates_x, 320.5);
  EXPECT_EQ(shot.best_frame_index, 2);
  EXPECT_EQ(shot.sync_status, "local_only");
  ASSERT_THAT(frame_indexes(shot), ElementsAre(0, 1, 2));
  EXPECT_EQ(shot.frames[0].confidence, 0.75);
  EXPECT_EQ(shot.frames[1].confidence, 0.0) << "a missing confidence is 0.0";
  EXPECT_EQ(shot.frames[2].area, 0) << "a missing area is 0";
  EXPECT_EQ(shot.frames[2].x, 12.25);
  for (const auto& frame : shot.frames) EXPECT_EQ(frame.shot_id, shot.id);
  EXPECT_EQ(shots.get_by_id(shot.id), shot);
  EXPECT_EQ(shots.get_frames(shot.id), shot.frames);
  EXPECT_FALSE(db.in_transaction());

  const auto plain = shots.create(c.round, c.user, 1, 2, 3);
  EXPECT_TRUE(plain.frames.empty());
  EXPECT_EQ(plain.best_frame_index, 0);
  EXPECT_LE(plain.timestamp, utc_now()) << "no time given: now";
  EXPECT_GT(plain.timestamp, when);
  EXPECT_EQ(shots.get_by_id("nope"), std::nullopt);
}

TEST_F(Shots, FramesComeBackInFrameIndexOrderWhateverTheInsertOrder) {
  const auto shot = shots.create(c.round, c.user, 1, 1, 5);
  {
    // Writes frames directly, because create numbers them by their position and could not store
    // them out of order. The inner scope ends the insert and its connection before the repository
    // reads.
    auto file = raw();
    detail::RowInsert insert(file, models::SHOT_FRAMES);
    for (int index : {2, 0, 3, 1}) {
      models::ShotFrameModel frame;
      frame.id = models::new_id();
      frame.shot_id = shot.id;
      frame.frame_index = index;
      insert(frame);
    }
  }
  EXPECT_THAT(frame_indexes(*shots.get_by_id(shot.id)), ElementsAre(0, 1, 2, 3));
  EXPECT_THAT(frame_indexes(shots.get_all(c.round)[0]), ElementsAre(0, 1, 2, 3));
}

TEST_F(Shots, ACandidateWithoutAPositionIsRefusedBeforeAnythingIsStored) {
  // One bad element refuses the whole list, as in the first case, where a good candidate precedes
  // it. Numbers in quotes aren't converted, and the top level must be an array of objects.
  for (const char* bad : {R"([{"x": 1, "y": 2}, {"y": 2}])", R"([{"x": 1}])", R"([{"x": "1", "y": 2}])",
                          R"([{"x": 1, "y": 2, "area": "big"}])", R"({"x": 1, "y": 2})", R"([3])"})
    EXPECT_THROW(parse_frame_candidates(nlohmann::json::parse(bad)), std::invalid_argument) << bad;
  // A default-constructed json is null, which stands for no candidates and is not an error.
  EXPECT_TRUE(parse_frame_candidates(nlohmann::json()).empty());
  EXPECT_EQ(shots.count(), 0);
}

TEST_F(Shots, AFrameThatFailsToStoreTakesTheWholeShotWithIt) {
  const double nan = std::numeric_limits<double>::quiet_NaN();  // SQLite stores NaN as NULL: the NOT NULL refuses it
  // Two valid frames precede the NaN one in the list, so the zero counts below also show that
  // nothing of them is kept.
  EXPECT_THROW(shots.create(c.round, c.user, 1, 1, 5, std::nullopt, {{1, 1, 0.5, 1}, {2, 2, 0.5, 1}, {nan, 3, 0.5, 1}}),
               SQLite::Exception);
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count_rows("shots"), 0);
  EXPECT_EQ(count_rows("shot_frames"), 0);
  EXPECT_EQ(shots.create(c.round, c.user, 1, 1, 5, std::nullopt, {{1, 1, 0.5, 1}}).frames.size(), 1u)
      << "the session goes on after the failure";
}

TEST_F(Shots, AShotForAMissingRoundOrShooterIsRefused) {
  EXPECT_THROW(shots.create("no-such-round", c.user, 1, 1, 5, std::nullopt, {{1, 1, 0.5, 1}}), SQLite::Exception);
  EXPECT_THROW(shots.create(c.round, "no-such-user", 1, 1, 5), SQLite::Exception);
  // The first entry is valid, yet it must not remain: a bulk insert succeeds or fails as a whole.
  EXPECT_THROW(shots.create_bulk({{c.round, c.user, 1, 1, 5}, {"no-such-round", c.user, 1, 1, 5}}),
               SQLite::Exception);
  EXPECT_EQ(count_rows("shots"), 0);
  EXPECT_EQ(count_rows("shot_frames"), 0);
}

TEST_F(Shots, ListsOrderByTimestampAndLimitNewestFirst) {
  // Points equal the offset in seconds, so the expected lists read as time order. The shots are
  // inserted as 3, 1, 4, 2 to keep insertion order from passing by accident.
  const Timestamp t0 = utc_now();
  const auto second = rounds.create(c.match, 2).id;
  shots.create(c.round, c.user, 0, 0, 3, t0 + 3s);
  shots.create(c.round, c.user, 0, 0, 1, t0 + 1s);
  shots.create(second, c.user, 0, 0, 4, t0 + 4s);
  shots.create(c.round, c.user, 0, 0, 2, t0 + 2s);
  EXPECT_THAT(points_of(shots.get_all(c.round)), ElementsAre(1, 2, 3));
  EXPECT_THAT(points_of(shots.get_by_shooter(c.user)), ElementsAre(4, 3, 2, 1));
  // A limit of 0 means no limit, not an empty list.
  EXPECT_THAT(points_of(shots.get_by_shooter(c.user, 0)), ElementsAre(4, 3, 2, 1));
  EXPECT_THAT(points_of(shots.get_by_shooter(c.user, 2)), ElementsAre(4, 3));
  EXPECT_EQ(shots.count(), 4);
  EXPECT_EQ(shots.count(c.round), 3);
  EXPECT_EQ(shots.count(std::nullopt, c.user), 4);
  // Both filters must hold at once: the round has a shot, but not by this shooter.
  EXPECT_EQ(shots.count(second, "someone-else"), 0);
}

TEST_F(Shots, RoundStatisticsAndScore) {
  // A round without shots gives zeros, with no null and no division by zero.
  EXPECT_EQ(shots.get_round_stats(c.round), (RoundStats{0, 0, 0.0, 0, 0}));
  EXPECT_EQ(shots.get_round_score(c.round), 0);
  for (int points : {10, 7, 4}) shots.create(c.round, c.user, 0, 0, points);
  const auto stats = shots.get_round_stats(c.round);
  // 10 + 7 + 4 = 21, and 21 / 3 shots = 7.0; the best is 10 and the worst 4.
  EXPECT_EQ(stats, (RoundStats{3, 21, 7.0, 10, 4}));
  // Comparing the dumped text fixes the key order, which an alphabetically sorted JSON object
  // would not keep, and the average as 7.0 and not 7.
  EXPECT_EQ(stats.to_dict().dump(),
            R"({"count":3,"total_score":21,"average_score":7.0,"best_shot":10,"worst_shot":4})");
  EXPECT_EQ(shots.get_round_score(c.round), 21);
  EXPECT_EQ(shots.get_round_stats("nope"), RoundStats{});
}

TEST_F(Shots, BulkInsertAndDeletions) {
  const Timestamp t0 = utc_now();
  const auto bulk = shots.create_bulk({{c.round, c.user, 1, 2, 5, t0}, {c.round, c.user, 3, 4, 6, std::nullopt}});
  ASSERT_EQ(bulk.size(), 2u);
  EXPECT_EQ(bulk[0].timestamp, t0);
  EXPECT_EQ(bulk[1].coordinates_y, 4.0);
  EXPECT_TRUE(shots.create_bulk({}).empty());

  const auto framed = shots.create(c.round, c.user, 0, 0, 1, std::nullopt, {{1, 1, 1, 1}, {2, 2, 1, 1}});
  EXPECT_TRUE(shots.remove(framed.id));
  // Removing the same id again reports false and doesn't throw.
  EXPECT_FALSE(shots.remove(framed.id));
  EXPECT_EQ(count_rows("shot_frames"), 0);

  shots.create(c.round, c.user, 0, 0, 1, std::nullopt, {{1, 1, 1, 1}});
  const auto other_round = rounds.create(c.match, 2).id;
  shots.create(other_round, c.user, 0, 0, 1, std::nullopt, {{1, 1, 1, 1}});
  // Three shots: the two from the bulk insert and the one just created, as the framed one is
  // already gone. The shot in the other round keeps its single frame, hence the counts of 1 below.
  EXPECT_EQ(shots.delete_by_round(c.round), 3);
  EXPECT_EQ(shots.delete_by_round(c.round), 0);
  EXPECT_EQ(shots.count(), 1);
  EXPECT_EQ(count_rows("shot_frames"), 1);
}

}  // namespace
}  // namespace quelzo::infrastructure
