// The match group over a match service on a temporary database.
#include <gtest/gtest.h>

#include "quelzo/adapters/routes/match_routes.hpp"
#include "quelzo/adapters/routes/multi_routes.hpp"
#include "quelzo/infrastructure/match_store.hpp"
#include "quelzo/infrastructure/recording_files.hpp"
#include "route_group_fixture.hpp"

namespace quelzo::adapters {
namespace {
using nlohmann::ordered_json;
using testing::BadRequest;
using testing::LONG_ID;
using testing::LONG_TEXT;
using testing::QUOTED_ID;

// Puts the solo and the multi-player routes on one router over the same core, match service and
// profiles, so a test can set state directly and read its effect through either group.
class MatchRoutes : public testing::RouteGroups {
 protected:
  MatchRoutes() {
    // The last entry is the pointer to a recording service; these tests run without one, while
    // RecordedMatchRoutes below passes its own.
    routes::setup_match_routes(app.router(), core, {matches, profiles, history, nullptr});
    routes::setup_multi_routes(app.router(), core, matches, profiles);
  }
  ~MatchRoutes() override { served.reset(); }
};

// Follows one session from start to end: two rounds with shots of 9 and 8, then 5, and the
// refusals met on the way.
TEST_F(MatchRoutes, ASessionOfOneMatchWithTwoRounds) {
  const auto shooter = profiles.create("Ada", "#000000", true);
  // Sets only the horizontal offset, so the check after the start also shows that a missing
  // vertical offset becomes 0.0.
  profiles.update(shooter.id, {.rifle_offset_x = 2.0});
  // Different values are loaded beforehand, so the expected 2.0 and 0.0 can come only from the
  // training start replacing them with the shooter's own.
  core.calibration().set_rifle_settings(domain::RifleSettings{9, 9, std::nullopt});
  const auto session = post("/api/training/start", R"({"shooter_id": ")" + shooter.id + R"("})").body;
  EXPECT_EQ(session["message"], "Training session started");
  EXPECT_EQ(core.state().get_state()->rifle_settings, (domain::RifleSettings{2.0, 0.0, std::nullopt}));
  EXPECT_EQ(get("/api/rifle/calibration/status").body["user_id"], shooter.id);

  EXPECT_EQ(post("/api/match/start", R"({"game_type": "max_points_shots", "mode": "solo", "nb_rounds": 2})").body["round_number"], 1);
  // The third argument is the points: the stats below add up to 9 + 8 = 17.
  matches.persist_shot(1, 2, 9);
  matches.persist_shot(1, 2, 8);
  // Comparing the dumped text fixes the key order and number format as well as the values: 17 / 2
  // is written as 8.5.
  EXPECT_EQ(post("/api/round/complete").body["stats"].dump(),
            R"({"count":2,"total_score":17,"average_score":8.5,"best_shot":9,"worst_shot":8})");
  // Between two rounds there is no running round and no stats, yet the number and id of the
  // completed one are still reported.
  const auto status = get("/api/match/status").body;
  EXPECT_EQ(status["has_round"], false);
  EXPECT_EQ(status["round_number"], 1);
  EXPECT_EQ(status["round_stats"], nullptr);
  EXPECT_FALSE(status["round_id"].is_null());
  EXPECT_EQ(post("/api/round/next").body["round_number"], 2);
  matches.persist_shot(1, 2, 5);
  // The round its rule ends still runs: refused, and its live shots stay.
  core.shots().add_shot({{1, 1}, {1, 1}, 5, 1.0, false});
  EXPECT_EQ(post("/api/round/next").body["message"], "Round 2 is still running");
  EXPECT_EQ(core.state().get_state()->shots->size(), 1u);
  // Completing round 2 changes the reason for refusal: the next request no longer fails on a
  // running round but on the limit of two.
  post("/api/round/complete");
  EXPECT_EQ(post("/api/round/next").body["message"], "Max rounds reached or no active match");
  const auto ended = post("/api/match/end").body;
  // The end request carries no score, so the total comes from the persisted shots of both rounds:
  // 9 + 8 + 5 = 22. The live shot added to the state is not part of it.
  EXPECT_EQ(ended["final_score"], 22);
  EXPECT_EQ(ended["final_time"], nullptr);
  EXPECT_EQ(get("/api/matches/" + ended["match_id"].get<std::string>()).body["final_score"], 22);
  EXPECT_EQ(get("/api/leaderboard/max_points_shots").body["leaderboard"][0]["best_score"], 22);
  // Ending the session also takes the shooter's rifle settings and calibration user out of the
  // shared state.
  EXPECT_EQ(post("/api/training/end").body["session_id"], session["session_id"]);
  EXPECT_FALSE(core.state().get_state()->rifle_settings);
  EXPECT_EQ(get("/api/rifle/calibration/status").body["user_id"], nullptr);
}

TEST_F(MatchRoutes, BadInputIsRefusedAndChangesNothing) {
  const auto shooter = profiles.create("Ada", "#000000", true);
  std::vector<BadRequest> table;
  // Both start routes need a JSON object as body, so each is tried with no body, with an array and
  // with text that is not JSON.
  for (const char* path : {"/api/training/start", "/api/match/start"}) {
    table.push_back({"POST", path, std::nullopt});
    table.push_back({"POST", path, "[]"});
    table.push_back({"POST", path, "nope"});
  }
  // Rows with 200 and a text expect a refusal reported in the message; the shorter rows rely on
  // the defaults of BadRequest. Among the numbers, 2147483648 is one more than a 32-bit signed
  // integer can hold, and the twenty-digit limit does not fit in 64 bits either.
  const std::vector<BadRequest> rows{
      {"POST", "/api/training/start", "{}", 200, "shooter_id is required"},
      {"POST", "/api/training/start", R"({"shooter_id": 3})"},
      {"POST", "/api/training/start", R"({"shooter_id": "x", "coach_id": []})"},
      {"POST", "/api/match/start", R"({"mode": "SOLO"})", 200, "game_type is required"},
      {"POST", "/api/match/start", R"({"game_type": "warm_up", "nb_rounds": "two"})"},
      {"POST", "/api/match/start", R"({"game_type": "warm_up", "nb_rounds": 2147483648})"},
      {"POST", "/api/match/start", R"({"game_type": "warm_up", "nb_rounds": 1e12})"},
      {"POST", "/api/match/start", R"({"game_type": "warm_up", "is_challenge": "yes"})"},
      {"POST", "/api/match/end", "[1]"},
      {"POST", "/api/match/end", R"({"final_time": "fast"})"},
      {"POST", "/api/match/end", R"({"final_time": -5})"},
      {"POST", "/api/match/end", "{}", 200, "No active match"},
      {"POST", "/api/training/end", std::nullopt, 200, "No active training session"},
      {"POST", "/api/round/complete", std::nullopt, 200, "No active round"},
      {"GET", "/api/matches/" + QUOTED_ID, std::nullopt, 200, "Match not found"},
      {"GET", "/api/matches/" + LONG_ID, std::nullopt, 200, "Match not found"},
      {"GET", "/api/shooter/x/matches?limit=ten"},
      {"GET", "/api/shooter/x/matches?limit=99999999999999999999"},
      {"GET", "/api/leaderboard/warm_up?is_challenge=perhaps"},
      {"GET", "/api/leaderboard/warm_up?nb_rounds=1.5"},
  };
  table.insert(table.end(), rows.begin(), rows.end());
  expect_refused_without_change(table);

  // A start with no session still clears the live shots, and leaves no row.
  const std::string before = db_picture();
  EXPECT_EQ(post("/api/match/start", R"({"game_type": "warm_up", "mode": ")" + LONG_TEXT + R"("})").body["message"],
            "No active training session. Call start_training_session first.");
  EXPECT_EQ(db_picture(), before);
  // An unknown shooter: the database refuses the session, and none stays open.
  EXPECT_EQ(post("/api/training/start", R"({"shooter_id": ")" + shooter.id + R"("})").body["status"], "ok");
  const auto unknown = post("/api/training/start", R"({"shooter_id": "no-such-profile"})").body;
  EXPECT_EQ(unknown["status"], "error");
  EXPECT_EQ(get("/api/match/status").body["has_training_session"], false);
}

// The three profiles differ on purpose: Ada has offsets, Bob has no settings and Cy has only a
// cooldown, so each switch must leave a different rifle state.
TEST_F(MatchRoutes, AGameOfThreePlayersWithAWinner) {
  const auto ada = profiles.create("Ada", "#000000", true);
  profiles.update(ada.id, {.rifle_offset_x = 3.0, .rifle_offset_y = -1.0});
  const auto bob = profiles.create("Bob", "#000000", true);
  const auto cy = profiles.create("Cy", "#000000", true);
  profiles.update(cy.id, {.laser_cooldown_ms = std::optional<int>(400)});
  const std::string ids = R"([")" + ada.id + R"(", ")" + bob.id + R"(", ")" + cy.id + R"("])";

  // This live shot must survive the refused one-player start and disappear with the accepted one.
  core.shots().add_shot({{1, 1}, {1, 1}, 5, 1.0, false});
  EXPECT_EQ(post("/api/multi/start", R"({"player_ids": [")" + ada.id + R"("], "game_type": "warm_up"})").body["message"],
            "At least 2 player_ids required");
  EXPECT_EQ(core.state().get_state()->shots->size(), 1u);
  const auto started = post("/api/multi/start", R"({"player_ids": )" + ids + R"(, "game_type": "max_points_shots"})").body;
  ASSERT_EQ(started["message"], "Multi-game started") << started.dump();
  // Positions count from 1 and follow the order of player_ids, so Ada is 1 and Cy is 3.
  EXPECT_EQ(started["player_data"][ada.id]["position"], 1);
  EXPECT_EQ(started["player_data"][cy.id]["position"], 3);
  EXPECT_TRUE(core.state().get_state()->shots->empty());
  // The first player in the list is the one to shoot first, so Ada's offsets are loaded by the
  // start itself.
  EXPECT_EQ(core.state().get_state()->rifle_settings, (domain::RifleSettings{3.0, -1.0, std::nullopt}));
  matches.persist_shot_multi(1, 1, 7);

  // The switch takes the target under next_player_id or player_id, and need not follow the list:
  // it goes from Ada straight to Cy, past Bob.
  EXPECT_EQ(post("/api/multi/switch-player", R"({"next_player_id": ")" + cy.id + R"("})").body["player_id"], cy.id);
  // A profile with only a cooldown still gives settings, with both offsets at zero. The 400 ms of
  // the profile become 400 × 1,000,000 = 400,000,000 ns here.
  EXPECT_EQ(core.state().get_state()->rifle_settings, (domain::RifleSettings{0.0, 0.0, 400'000'000}));
  matches.persist_shot_multi(1, 1, 9);
  EXPECT_EQ(post("/api/multi/switch-player", R"({"player_id": ")" + bob.id + R"("})").body["message"], "Player switched");
  // Bob has neither offsets nor a cooldown, so Cy's settings must be removed rather than carried
  // over to him.
  EXPECT_FALSE(core.state().get_state()->rifle_settings);
  core.shots().add_shot({{1, 1}, {1, 1}, 5, 1.0, false});
  EXPECT_EQ(post("/api/multi/switch-player", R"({"player_id": "stranger"})").body["message"], "Failed to switch player");
  EXPECT_EQ(core.state().get_state()->shots->size(), 1u);  // a refused switch leaves Bob's series

  // The posted scores agree with the persisted shots, 7 for Ada, 0 for Bob and 9 for Cy, so Cy is
  // the winner by either count. One match per player is ended, hence three.
  const auto ended = post("/api/multi/end", R"({"player_results": {")" + ada.id + R"(": {"final_score": 7}, ")" + bob.id +
                                                R"(": {"final_score": 0}, ")" + cy.id + R"(": {"final_score": 9}}})")
                         .body;
  EXPECT_EQ(ended["message"], "Multi-game ended");
  EXPECT_EQ(ended["matches_ended"], 3);
  EXPECT_EQ(ended["winner_id"], cy.id);
  EXPECT_EQ(post("/api/multi/end", "{}").body["message"], "Not in multi-mode");
  EXPECT_EQ(post("/api/multi/switch-player", R"({"player_id": ")" + ada.id + R"("})").body["message"],
            "Failed to switch player");
  EXPECT_FALSE(core.state().get_state()->rifle_settings);  // refused: Ada's settings are not loaded

  // No game is running for these rows, so the messages also show the order of checks. A bad
  // player_results is reported before the missing game, and a missing game_type before the unknown
  // profiles "a" and "b"; an empty but valid end request gets as far as "Not in multi-mode".
  const std::vector<BadRequest> table{
      {"POST", "/api/multi/start", std::nullopt},
      {"POST", "/api/multi/start", "[]"},
      {"POST", "/api/multi/start", R"({"player_ids": "a,b", "game_type": "warm_up"})", 200, "At least 2 player_ids required"},
      {"POST", "/api/multi/start", R"({"player_ids": ["a", 2], "game_type": "warm_up"})", 200,
       "player_ids must be a list of profile ids"},
      {"POST", "/api/multi/start", R"({"player_ids": ["a", "b"]})", 200, "game_type is required"},
      {"POST", "/api/multi/start", R"({"player_ids": ["a", "b"], "game_type": "warm_up", "nb_rounds": "x"})"},
      {"POST", "/api/multi/switch-player", std::nullopt},
      {"POST", "/api/multi/switch-player", "{}", 200, "player_id or next_player_id is required"},
      {"POST", "/api/multi/switch-player", R"({"player_id": 4})"},
      {"POST", "/api/multi/end", std::nullopt},
      {"POST", "/api/multi/end", R"({"player_results": []})", 200, "player_results must be an object"},
      {"POST", "/api/multi/end", R"({"player_results": {"a": {"final_score": "ten"}}})", 200,
       "Invalid final_score for player a: Input should be a valid integer"},
      {"POST", "/api/multi/end", R"({"player_results": {"a": {"final_score": 1, "final_time": -3}}})", 200,
       "Invalid final_time for player a: Input should be greater than or equal to 0"},
      {"POST", "/api/multi/end", "{}", 200, "Not in multi-mode"},
      {"POST", "/api/multi/start", R"({"player_ids": [")" + ada.id + R"(", "stranger"], "game_type": "warm_up"})", 200,
       "Player not found: stranger"},
  };
  expect_refused_without_change(table);

  // A game running: a second start, a refused switch and a round cut short change nothing.
  post("/api/multi/start", R"({"player_ids": )" + ids + R"(, "game_type": "max_points_shots"})");
  core.shots().add_shot({{1, 1}, {1, 1}, 5, 1.0, false});
  drain_events();
  expect_refused_without_change({
      {"POST", "/api/multi/start", R"({"player_ids": )" + ids + R"(, "game_type": "warm_up"})", 200,
       "A multi-player game is already running: end it first"},
      {"POST", "/api/multi/switch-player", R"({"player_id": "stranger"})", 200, "Failed to switch player"},
  });
}

// A match recorded round by round, as the recording routes drive the service.
class RecordedMatchRoutes : public testing::RouteGroups {
 protected:
  // The comma expression creates the directory first and then yields its path, so the folder
  // exists before the recording ports are built. The temporary directory belongs to the base class
  // and is therefore ready by then.
  RecordedMatchRoutes()
      : recording(infrastructure::recording_ports(
            (std::filesystem::create_directories(tmp.path() / "recordings"), tmp.path() / "recordings"))) {
    recording.enable();
    routes::setup_match_routes(app.router(), core, {matches, profiles, history, &recording});
  }
  // This body runs before the members are destroyed. The routes keep a pointer to the recording
  // member, so served has to be released while that member still exists.
  ~RecordedMatchRoutes() override { served.reset(); }

  // Plays a two-round match for a fresh shooter and returns its id, leaving the training session
  // open for the caller. No recording is stopped here explicitly: that is left to the round and
  // match routes, which is what the tests observe.
  std::string play_match(bool record_rounds, bool end_while_recording) {
    const auto shooter = profiles.create("Ada", "#000000", true);
    post("/api/training/start", R"({"shooter_id": ")" + shooter.id + R"("})");
    const std::string match_id = post("/api/match/start", R"({"game_type": "max_points_shots", "nb_rounds": 2})").body["match_id"];
    for (int round = 1; round <= 2; ++round) {
      // Starting the match already opens round 1, so only round 2 has to be asked for.
      if (round == 2) post("/api/round/next");
      if (record_rounds) {
        EXPECT_TRUE(recording.start_round_recording(match_id, round, 64, 48));
        // cv::Mat takes rows before columns, so 48 and 64 match the width of 64 and height of 48
        // given to the recording above.
        for (int i = 0; i < 3; ++i) recording.record_frame(cv::Mat(48, 64, CV_8UC3, cv::Scalar(i, i, i)));
      }
      // With end_while_recording set, round 2 is left running and the match end below has to close
      // it.
      if (round == 1 || !end_while_recording) post("/api/round/complete");
    }
    EXPECT_EQ(post("/api/match/end").body["message"], "Match ended");
    return match_id;
  }

  application::RecordingService recording;
};

TEST_F(RecordedMatchRoutes, AMatchWithRecordedRoundsIsListedHoweverItsLastRoundEnded) {
  // Both passes share one recording service and one folder, so the second pass also shows that the
  // newest match is listed first.
  for (const bool end_while_recording : {true, false}) {
    SCOPED_TRACE(end_while_recording ? "ended while its last round was recorded" : "last round completed first");
    const std::string match_id = play_match(true, end_while_recording);
    const auto listed = recording.list_recordings();
    // An assertion that stops the test, because front() on an empty list would be undefined.
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.front()["match_id"], match_id);
    EXPECT_EQ(listed.front()["total_rounds"], 2);
    EXPECT_FALSE(recording.is_recording());
    // play_match leaves its session open; ending it lets the next pass start from none.
    post("/api/training/end");
  }
}

// The recording service is enabled and both rounds are completed, but no round recording is
// started, so playing a match is not enough to have it listed.
TEST_F(RecordedMatchRoutes, AMatchWithoutARecordedRoundIsNotListed) {
  play_match(false, false);
  EXPECT_TRUE(recording.list_recordings().empty());
}

}  // namespace
}  // namespace quelzo::adapters
