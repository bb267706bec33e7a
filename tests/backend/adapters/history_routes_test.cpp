// The history group over records in a temporary database.
#include <gtest/gtest.h>

#include "quelzo/infrastructure/repositories/local_user_repository.hpp"
#include "quelzo/infrastructure/repositories/match_repository.hpp"
#include "quelzo/infrastructure/repositories/round_repository.hpp"
#include "quelzo/infrastructure/repositories/shot_repository.hpp"
#include "quelzo/infrastructure/repositories/training_session_repository.hpp"
#include "route_group_fixture.hpp"

namespace quelzo::adapters {
namespace {
using nlohmann::ordered_json;
using testing::BadRequest;
using testing::LONG_ID;
using testing::PATH_ID;
using testing::QUOTED_ID;
namespace repo = infrastructure::repositories;

// Tests store records through these repositories and read them back over the routes, so each
// expected answer can be worked out from what was stored.
class HistoryRoutes : public testing::RouteGroups {
 protected:
  HistoryRoutes() : db(database->session()) {}

  // Sessions started one second apart, oldest first.
  std::vector<std::string> store_sessions(const std::string& shooter, int count) {
    std::vector<std::string> ids;
    // Sessions are created without a chosen start time, so this statement overwrites date_start
    // afterwards to make the order predictable.
    SQLite::Statement move(db.connection(), "UPDATE training_sessions SET date_start = ? WHERE id = ?");
    for (int i = 0; i < count; ++i) {
      ids.push_back(repo::TrainingSessionRepository(db).create(shooter, "{}").id);
      // SQLite refuses new bindings on a statement that has been stepped until it is reset; on the
      // first pass the reset changes nothing.
      move.reset();
      // Index 59 gives 10:00:59 and index 60 gives 10:01:00; the minutes stay valid for up to 3600
      // sessions.
      move.bind(1, fmt::format("2026-01-01 10:{:02}:{:02}.000000", i / 60, i % 60));
      move.bind(2, ids.back());
      move.exec();
    }
    return ids;
  }

  // Must stay above the repositories: members are initialised in declaration order, and each
  // repository is built from this session.
  infrastructure::DbSession db;
  repo::LocalUserRepository users{db};
  repo::MatchRepository matches{db};
  repo::RoundRepository rounds{db};
  repo::ShotRepository shots{db};
};

TEST_F(HistoryRoutes, SessionPagesNewestFirstWithTheirCounts) {
  const auto shooter = users.create("Ada").id;
  const auto other = users.create("Bob").id;
  // Sixty sessions are more than the 50 that a request without a limit returns, so the first page
  // has to be cut.
  const auto ids = store_sessions(shooter, 60);
  // The newest session: two matches of two rounds with 3, 5, 0 and 1 shots.
  for (const auto& counts : std::vector<std::pair<int, int>>{{3, 5}, {0, 1}}) {
    const auto match = matches.create(ids.back(), "max_points_shots", "solo", 2);
    for (int round_number : {1, 2}) {
      const auto round = rounds.create(match.id, round_number);
      // Round 1 takes the first number of the pair and round 2 the second, which adds up to 3 + 5
      // + 0 + 1 = 9 shots for the session.
      for (int i = 0; i < (round_number == 1 ? counts.first : counts.second); ++i) shots.create(round.id, shooter, 1, 2, 3);
    }
  }
  // This session keeps the start time it got on creation, which has to be later than the fixed
  // times above for it to sort first.
  const auto other_session = repo::TrainingSessionRepository(db).create(other, "{}").id;
  // A profile gone from a file of an earlier version, whose sessions stayed: a connection without the foreign-key
  // rules removes it.
  SQLite::Database(database->path(), SQLite::OPEN_READWRITE).exec("DELETE FROM local_users WHERE id = '" + other + "'");

  const auto page = get("/api/history/sessions").body;
  EXPECT_EQ(page["status"], "ok");
  EXPECT_EQ(page["message"], "ok");
  // 61 sessions are stored, so count is the size of the returned page and not the total.
  EXPECT_EQ(page["count"], 50);
  ASSERT_EQ(page["sessions"].size(), 50u);
  // The newest is the one just created for the profile that is gone.
  EXPECT_EQ(page["sessions"][0]["id"], other_session);
  // A session whose profile is gone is still listed, with a null name.
  EXPECT_EQ(page["sessions"][0]["shooter_name"], nullptr);
  const auto& newest = page["sessions"][1];
  // Comparing the dumped text checks key order and value types too. The stored start "2026-01-01
  // 10:00:59.000000" comes out with a T and without the fraction.
  EXPECT_EQ(newest.dump(), ordered_json({{"id", ids.back()},
                                         {"shooter_id", shooter},
                                         {"shooter_name", "Ada"},
                                         {"started_at", "2026-01-01T10:00:59"},
                                         {"ended_at", nullptr},
                                         {"match_count", 2},
                                         {"total_shots", 9}})
                               .dump());

  struct Case {
    std::string query;
    std::size_t count;
    std::string first;
  };
  // Newest first, position 0 is the other shooter's session and position k is ids[60 - k], so
  // offset 51 starts at ids[9] and leaves 10. Filtered to one shooter there are 60, and offset 50
  // reaches the same ids[9]. An empty shooter_id does not filter, and an offset at or past the end
  // gives an empty page.
  const std::vector<Case> cases{
      {"?offset=51", 10, ids[9]},
      {"?shooter_id=" + shooter + "&offset=50", 10, ids[9]},
      {"?shooter_id=" + shooter + "&limit=1", 1, ids.back()},
      {"?shooter_id=&limit=200", 61, other_session},
      {"?offset=61", 0, ""},
      {"?offset=99999999999", 0, ""},
      {"?shooter_id=nobody", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto body = get("/api/history/sessions" + c.query).body;
    EXPECT_EQ(body["count"], c.count);
    ASSERT_EQ(body["sessions"].size(), c.count);
    // An empty page has no element 0 to compare.
    if (c.count) { EXPECT_EQ(body["sessions"][0]["id"], c.first); }
  }
}

TEST_F(HistoryRoutes, MatchesRoundsShotsAndFrames) {
  const auto shooter = users.create("Ada").id;
  const auto session = repo::TrainingSessionRepository(db).create(shooter, "{}").id;
  const auto match = matches.create(session, "first_to_50", "solo", 2).id;
  // The final score and time are given here and come back unchanged; they are not computed from
  // the shots stored below.
  matches.finish(match, 17, 4512);
  const auto round = rounds.create(match, 1).id;
  // This round stays without shots, to show that it is still listed, with zero count and score.
  rounds.create(match, 2);
  // Each frame is x, y, confidence and area, and its index is its place in the list. The 2 after
  // the list is the best frame, and the target is centre x, centre y and outer radius.
  const auto framed = shots.create(round, shooter, 10.5, 20.25, 10, std::nullopt,
                                   {{1, 2, 0.5, 3}, {4, 5, 0.75, 6}, {7, 8, 1.0, 9}, {10, 11, 0.25, 12}}, 2,
                                   application::ShotTarget{320, 131, 28});
  // Stored without frames or target. Its 7 points and the 10 above make the round's total_score of
  // 17.
  const auto bare = shots.create(round, shooter, 1, 2, 7);

  const auto listed = get("/api/history/sessions/" + session + "/matches").body;
  ASSERT_EQ(listed["matches"].size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : listed["matches"][0].items()) keys.push_back(key);
  // The whole list is compared, so a key that is added, dropped or moved fails the test.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "game_type", "mode", "nb_rounds", "status", "final_score",
                                            "final_time_cs", "created_at"}));
  EXPECT_EQ(listed["matches"][0]["final_time_cs"], 4512);
  EXPECT_EQ(listed["matches"][0]["final_score"], 17);
  EXPECT_EQ(listed["matches"][0]["status"], "finished");

  EXPECT_EQ(get("/api/history/matches/" + match + "/rounds").body.dump(),
            R"({"status":"ok","message":"ok","rounds":[{"id":")" + round +
                R"(","round_number":1,"status":"in_progress","shot_count":2,"total_score":17},{"id":")" +
                rounds.get_latest(match)->id + R"(","round_number":2,"status":"in_progress","shot_count":0,"total_score":0}]})");

  const auto plain = get("/api/history/rounds/" + round + "/shots").body["shots"];
  ASSERT_EQ(plain.size(), 2u);
  // Frames are left out unless the request asks for them.
  EXPECT_FALSE(plain[0].contains("frames"));
  EXPECT_EQ(plain[0]["x"], 10.5);
  EXPECT_EQ(plain[0]["best_frame_index"], 2);
  // The target it was scored against; a shot stored without one draws against today's.
  EXPECT_EQ(plain[0]["target"].dump(), R"({"center_x":320,"center_y":131,"outer_radius":28})");
  EXPECT_EQ(plain[1]["target"], nullptr);
  const auto with_frames = get("/api/history/rounds/" + round + "/shots?include_frames=true").body["shots"];
  ASSERT_EQ(with_frames[0]["frames"].size(), 4u);
  EXPECT_EQ(with_frames[0]["frames"][1].dump(), R"({"frame_index":1,"x":4.0,"y":5.0,"confidence":0.75,"area":6})");
  // Even when frames are asked for, a shot that has none gets no "frames" key, whereas the frames
  // route below answers with an empty array.
  EXPECT_FALSE(with_frames[1].contains("frames"));

  const auto frames = get("/api/history/shots/" + framed.id + "/frames").body;
  EXPECT_EQ(frames["shot_id"], framed.id);
  EXPECT_EQ(frames["best_frame_index"], 2);
  EXPECT_EQ(frames["frame_count"], 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(frames["frames"][i]["frame_index"], i);
  EXPECT_EQ(get("/api/history/shots/" + bare.id + "/frames").body.dump(),
            R"({"status":"ok","message":"ok","shot_id":")" + bare.id + R"(","best_frame_index":0,"frames":[],"frame_count":0})");

  for (const auto& path : {"/api/history/sessions/nothing/matches", "/api/history/matches/nothing/rounds",
                           "/api/history/rounds/nothing/shots"}) {
    const auto body = get(path).body;
    EXPECT_EQ(body["status"], "ok") << path;
    // back() is the last value of the answer, so this relies on the list being its last key.
    EXPECT_TRUE(body.back().empty()) << path;
  }
}

TEST_F(HistoryRoutes, BadInputIsRefusedAndChangesNothing) {
  const auto shooter = users.create("Ada").id;
  store_sessions(shooter, 3);
  // An offset too large for 64 bits is refused, while the 99999999999 of the paging test fits and
  // only gives an empty page. The rows with a status and text expect an unknown shot to be
  // answered with 200 and a message that repeats the id as it was sent.
  std::vector<BadRequest> table{
      {"GET", "/api/history/sessions?limit=0"},
      {"GET", "/api/history/sessions?limit=201"},
      {"GET", "/api/history/sessions?limit=ten"},
      {"GET", "/api/history/sessions?limit=1.5"},
      {"GET", "/api/history/sessions?offset=-1"},
      {"GET", "/api/history/sessions?offset=%27%3B"},
      {"GET", "/api/history/sessions?offset=99999999999999999999999"},
      {"GET", "/api/history/rounds/r/shots?include_frames=maybe"},
      {"GET", "/api/history/shots/nothing/frames", std::nullopt, 200, "Shot nothing not found"},
      {"GET", "/api/history/shots/" + QUOTED_ID + "/frames", std::nullopt, 200,
       "Shot \"'; DROP TABLE local_users;-- not found"},
      {"GET", "/api/history/shots/" + LONG_ID + "/frames", std::nullopt, 200, "Shot " + LONG_ID + " not found"},
      {"GET", "/api/history/shots/" + PATH_ID + "/frames", std::nullopt, 200, "Shot ../../etc/passwd not found"},
  };
  expect_refused_without_change(table);
  for (const auto& path : {"/api/history/sessions?shooter_id=" + QUOTED_ID, "/api/history/sessions/" + QUOTED_ID + "/matches",
                           "/api/history/sessions/" + PATH_ID + "/matches",
                           "/api/history/matches/" + LONG_ID + "/rounds", "/api/history/rounds/" + QUOTED_ID + "/shots"}) {
    const auto body = get(path).body;
    EXPECT_EQ(body["status"], "ok") << path;
    // The sessions answer has a count, the others are judged by their last value, the list. An odd
    // id is looked up like any other and matches nothing.
    EXPECT_TRUE(body.contains("count") ? body["count"] == 0 : body.back().empty()) << path;
  }
}

}  // namespace
}  // namespace quelzo::adapters
