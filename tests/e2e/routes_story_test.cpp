// Stories a user lives through on the real backend: calibrating a rifle on the simulated range, and keeping
// profiles with their history.
#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "route_calls.hpp"
#include "support/fake_online_service.hpp"
#include "quelzo/infrastructure/local_db.hpp"
#include "quelzo/infrastructure/repositories/match_repository.hpp"
#include "quelzo/infrastructure/repositories/round_repository.hpp"
#include "quelzo/infrastructure/repositories/shot_repository.hpp"
#include "quelzo/infrastructure/repositories/training_session_repository.hpp"

namespace quelzo::e2e {
namespace {
using nlohmann::json;
namespace repo = infrastructure::repositories;

// Every 6 s: a group of five around (301, 121) half a second apart, a shot far outside it 2 s later, one inside
// it and one 0.07 s after that. The validation cooldown (1.2 s, of the wall clock) then always lies between the
// last two and the gaps before them, however slowly a loaded machine or a sanitizer runs the simulator's frames.
const char* CALIBRATION_RANGE = R"({
  "seed": 5, "loop": true, "frames": 1260,
  "pulses": [
    {"time": 0.3, "x": 300, "y": 120}, {"time": 0.8, "x": 302, "y": 121}, {"time": 1.3, "x": 301, "y": 123},
    {"time": 1.8, "x": 299, "y": 122}, {"time": 2.3, "x": 303, "y": 120},
    {"time": 4.3, "x": 500, "y": 300},
    {"time": 5.0, "x": 301, "y": 121}, {"time": 5.07, "x": 300, "y": 122}
  ]
})";
// For stories that write their shots straight into the database or need none: with no pulses, the
// simulator adds nothing to the rows and counts they check.
const char* NO_SHOTS = R"({"pulses": [], "frames": 100, "loop": false})";

// The calls build on one another: collect shots, analyze them, select five, compute the offset,
// set the box, reset, validate, stop. The profile starts with an offset of (4, -3), which the
// computed one replaces; the shots after the stop then show that the new one is in use.
TEST(RouteStories, ARifleIsCalibratedValidatedAndItsOffsetStaysForTheShotsAfter) {
  BackendProcess backend(CALIBRATION_RANGE);
  ASSERT_TRUE(backend.wait_ready()) << backend.err();
  const std::string shooter = call(backend, "POST", "/api/users", R"({"name": "Ada", "is_biathlete": true})")["user"]["id"];
  // The offset is not zero and differs on each axis, so the status read below can tell the
  // profile's values from defaults or swapped axes. 1200 ms is the 1.2 s cooldown that the timing
  // of the range is laid out around.
  call(backend, "PUT", "/api/users/" + shooter, R"({"rifle_offset_x": 4, "rifle_offset_y": -3, "laser_cooldown_ms": 1200})");

  // Collecting, from the profile's settings.
  EXPECT_EQ(call(backend, "POST", "/api/rifle/calibration/start", R"({"user_id": ")" + shooter + R"("})")["message"],
            "Rifle calibration started");
  auto status = call(backend, "GET", "/api/rifle/calibration/status");
  EXPECT_EQ(status["active"], true);
  EXPECT_EQ(status["current_offset"], json({{"x", 4.0}, {"y", -3.0}}));
  // One pass of the range fires eight shots, one of them far away at (500, 300). Seven in a row
  // hold that one at most once, so at least six lie in the group and a tight five can be found
  // wherever in the pass the collecting began.
  ASSERT_TRUE(backend.within_frames(20 * FPS, [&] { return call(backend, "GET", "/api/rifle/calibration/status")["shot_count"] >= 7; }));

  // The tightest five, their offset and their box.
  const auto analysis = call(backend, "POST", "/api/rifle/calibration/analyze");
  ASSERT_EQ(analysis["status"], "ok") << analysis.dump();
  ASSERT_EQ(analysis["selected_indices"].size(), 5u);
  status = call(backend, "GET", "/api/rifle/calibration/status");
  // The indices point into the shot list, so the status is read again after the analysis. Shots
  // may still arrive in between, which does no harm as long as they are added behind the earlier
  // ones. The group spans x 299 to 303 and y 120 to 123, so a tolerance of 4 admits it and fails
  // on the shot at (500, 300).
  for (const int index : analysis["selected_indices"]) {
    EXPECT_NEAR(status["shots"][index]["x"].get<int>(), 301, 4);
    EXPECT_NEAR(status["shots"][index]["y"].get<int>(), 121, 4);
  }
  // The selection has to be set before the automatic offset is asked for, since that is computed
  // from the selected shots and its message counts them.
  call(backend, "POST", "/api/rifle/calibration/set-selected-indices",
       json({{"indices", analysis["selected_indices"]}}).dump());
  const auto target = call(backend, "GET", "/api/status")["target_config"];
  double sum_x = 0, sum_y = 0;
  for (const int index : analysis["selected_indices"]) {
    sum_x += status["shots"][index]["x"].get<int>();
    sum_y += status["shots"][index]["y"].get<int>();
  }
  const auto automatic = call(backend, "POST", "/api/rifle/calibration/auto");
  EXPECT_EQ(automatic["message"], "Offset computed from 5 selected shots");
  // The offset is the target's centre minus the mean of the five shots, rounded. For the group's y
  // values 120, 121, 123, 122 and 120 the mean is 606 / 5 = 121.2; with a centre at 133 that gives
  // 11.8, so 12. A fifth of a whole number never ends in .5, so the way ties are rounded does not
  // matter. The old (4, -3) is no part of the sum: it is replaced, not added to.
  const double offset_x = std::nearbyint(target["center_x"].get<int>() - sum_x / 5);
  const double offset_y = std::nearbyint(target["center_y"].get<int>() - sum_y / 5);
  EXPECT_EQ(automatic["offset"], json({{"x", offset_x}, {"y", offset_y}}));
  EXPECT_EQ(call(backend, "POST", "/api/rifle/calibration/set-box", json({{"box", analysis["suggested_box"]}}).dump())["message"],
            "Box set");
  // Kept here for the bounds checks below, because the backend answers null for the box once the
  // calibration is stopped.
  const auto box = analysis["suggested_box"];

  // Validating: the shot outside the box and the one inside the cooldown do not count.
  call(backend, "POST", "/api/rifle/calibration/reset");
  // The reset comes first because the collected list may hold the shot at (500, 300), which would
  // fail the bounds checks below if it were still there. The box has to outlive the reset, or no
  // shot could be rejected for lying outside it.
  call(backend, "POST", "/api/rifle/calibration/set-validation-mode", R"({"enabled": true})");
  const fs::path log_file = backend.log_dir() / "backend.log";
  // Rejected shots are not in the status list, so the log is where both reasons can be seen. The
  // wait lasts until each has occurred at least once, in either order; on failure the first 4000
  // characters of the log are printed.
  EXPECT_TRUE(backend.within_frames(20 * FPS, [&] {
    const auto log = BackendProcess::read_file(log_file);
    return log.find("Validation shot rejected (outside box)") != std::string::npos &&
           log.find("Validation shot rejected (cooldown)") != std::string::npos;
  })) << BackendProcess::read_file(log_file).substr(0, 4000);
  status = call(backend, "GET", "/api/rifle/calibration/status");
  // Without at least one accepted shot the loop below would check nothing and still pass. The
  // range keeps looping, so the exact number is left open.
  EXPECT_GE(status["shot_count"].get<int>(), 1);
  for (const auto& shot : status["shots"]) {
    EXPECT_GE(shot["x"].get<int>(), box["x"].get<int>());
    EXPECT_LE(shot["x"].get<int>(), box["x"].get<int>() + box["width"].get<int>());
    EXPECT_GE(shot["y"].get<int>(), box["y"].get<int>());
    EXPECT_LE(shot["y"].get<int>(), box["y"].get<int>() + box["height"].get<int>());
  }

  // Stopped: the offset stays, and the shots that follow are adjusted by it.
  EXPECT_EQ(call(backend, "POST", "/api/rifle/calibration/stop")["message"], "Rifle calibration stopped");
  status = call(backend, "GET", "/api/rifle/calibration/status");
  EXPECT_EQ(status["active"], false);
  EXPECT_EQ(status["current_offset"], json({{"x", offset_x}, {"y", offset_y}}));
  EXPECT_EQ(call(backend, "GET", "/api/rifle/calibration/box")["box"], nullptr);
  json shots;
  // The lambda stores the list it polled, so the checks below run on the very answer that ended
  // the wait and not on a later one.
  ASSERT_TRUE(backend.within_frames(20 * FPS, [&] { return !(shots = call(backend, "GET", "/api/status")["shots"]).empty(); }));
  for (const auto& shot : shots) {
    SCOPED_TRACE(shot.dump());
    EXPECT_EQ(shot["is_adjusted"], true);
    // The offset is already rounded to a whole number, so the cast loses nothing. A shot detected
    // at x 301 with an offset of 21 must be reported at 322, with the detected position kept
    // beside it.
    EXPECT_EQ(shot["position"]["x"], shot["detected_position"]["x"].get<int>() + static_cast<int>(offset_x));
    EXPECT_EQ(shot["position"]["y"], shot["detected_position"]["y"].get<int>() + static_cast<int>(offset_y));
  }
}

// Round 1 is closed by its own call, while round 2 is still running when the match ends, so both
// ways of closing a round are covered. The scores are then followed from the live statistics
// through the stored shots to the match, the session and the leaderboard.
TEST(RouteStories, ASoloTrainingOfTwoRoundsIsStoredScoredAndRanked) {
  BackendProcess backend(STEADY_SHOTS);
  ASSERT_TRUE(backend.wait_ready()) << backend.err();
  ASSERT_EQ(call(backend, "POST", "/api/aruco/apply")["status"], "ok");
  call(backend, "POST", "/api/calibrate");  // set-up done: shooting
  const std::string shooter = call(backend, "POST", "/api/users", R"({"name": "Ada"})")["user"]["id"];
  const std::string session = call(backend, "POST", "/api/training/start", R"({"shooter_id": ")" + shooter + R"("})")["session_id"];
  const auto started = call(backend, "POST", "/api/match/start", R"({"game_type": "max_points_shots", "nb_rounds": 2})");
  ASSERT_EQ(started["status"], "ok") << started.dump();
  EXPECT_EQ(started["round_number"], 1);
  const std::string match = started["match_id"];

  // The statistics can be null, and reading a count out of null would throw and end the test, so
  // that case counts as no shots and the wait goes on.
  const auto shots_in_round = [&] {
    const auto stats = call(backend, "GET", "/api/match/status")["round_stats"];
    return stats.is_null() ? 0 : stats["count"].get<int>();
  };
  ASSERT_TRUE(backend.within_frames(20 * FPS, [&] { return shots_in_round() >= 2; }));
  const auto first = call(backend, "POST", "/api/round/complete");
  ASSERT_EQ(first["status"], "ok") << first.dump();
  // Shots keep coming about every 0.6 s, so a third may land between the poll and the completion.
  // The count in this answer is therefore the one compared with the stored round further down.
  EXPECT_GE(first["stats"]["count"].get<int>(), 2);
  // A completed round leaves the match running without a round until the next one is asked for.
  // Asking while a round still runs is refused, so the completion has to come first.
  EXPECT_EQ(call(backend, "GET", "/api/match/status")["has_round"], false);
  EXPECT_EQ(call(backend, "POST", "/api/round/next")["round_number"], 2);
  ASSERT_TRUE(backend.within_frames(20 * FPS, [&] { return shots_in_round() >= 1; }));
  const auto ended = call(backend, "POST", "/api/match/end", "{}");
  ASSERT_EQ(ended["status"], "ok") << ended.dump();
  EXPECT_EQ(ended["final_time"], nullptr);
  // The refusal comes as a message under status 200, which call() insists on; the same holds for
  // the other refusals in these stories.
  EXPECT_EQ(call(backend, "POST", "/api/round/next")["message"], "No active match");

  // The stored rounds and shots, their frames, and the final score as their sum.
  const auto rounds = call(backend, "GET", "/api/history/matches/" + match + "/rounds")["rounds"];
  ASSERT_EQ(rounds.size(), 2u);
  int total = 0;
  int stored_shots = 0;
  // The total is added up shot by shot, independently of the backend's own sums. With three shots
  // in the first round and one in the second, at 10 points each, the final score has to be 40.
  for (const auto& round : rounds) {
    const auto shots = call(backend, "GET", "/api/history/rounds/" + round["id"].get<std::string>() + "/shots?include_frames=true")["shots"];
    EXPECT_EQ(shots.size(), round["shot_count"].get<std::size_t>());
    for (const auto& shot : shots) {
      SCOPED_TRACE(shot.dump());
      total += shot["points"].get<int>();
      ++stored_shots;
      EXPECT_EQ(shot["points"], 10);  // on the centre of the disc
      ASSERT_TRUE(shot.contains("frames"));
      const auto frames = call(backend, "GET", "/api/history/shots/" + shot["id"].get<std::string>() + "/frames");
      EXPECT_EQ(frames["frame_count"], shot["frames"].size());
      // The index counts from 0, so it has to stay below the number of frames.
      EXPECT_LT(frames["best_frame_index"].get<int>(), frames["frame_count"].get<int>());
    }
  }
  // The rounds are listed in playing order, so the first one must match what its completion
  // reported: no shot was lost or added between the live round and its stored row.
  EXPECT_EQ(rounds[0]["shot_count"], first["stats"]["count"]);
  EXPECT_EQ(rounds[0]["total_score"], first["stats"]["total_score"]);
  EXPECT_EQ(ended["final_score"], total);
  const auto details = call(backend, "GET", "/api/matches/" + match);
  EXPECT_EQ(details["final_score"], total);
  EXPECT_EQ(details["status"], "finished");
  const auto page = call(backend, "GET", "/api/history/sessions?shooter_id=" + shooter);
  ASSERT_EQ(page["count"], 1);
  EXPECT_EQ(page["sessions"][0]["id"], session);
  EXPECT_EQ(page["sessions"][0]["match_count"], 1);
  // The training session is still open here, so its match and shot counts must be right before it
  // ends; it is closed in the last line.
  EXPECT_EQ(page["sessions"][0]["total_shots"], stored_shots);
  EXPECT_EQ(call(backend, "GET", "/api/shooter/" + shooter + "/matches")["matches"][0]["id"], match);
  const auto board = call(backend, "GET", "/api/leaderboard/max_points_shots");
  EXPECT_EQ(board["game_type"], "max_points_shots");
  ASSERT_EQ(board["leaderboard"].size(), 1u);
  EXPECT_EQ(board["leaderboard"][0]["shooter_id"], shooter);
  EXPECT_EQ(board["leaderboard"][0]["best_score"], total);
  EXPECT_EQ(call(backend, "POST", "/api/training/end")["session_id"], session);
}

// Each player has a match of their own, found under their id in player_data. The story shows that
// shots go to the player whose turn it is, and that the results come from the stored shots and not
// from the scores the caller sends.
TEST(RouteStories, ThreeProfilesPlayAMultiPlayerGameWithAWinner) {
  BackendProcess backend(STEADY_SHOTS);
  ASSERT_TRUE(backend.wait_ready()) << backend.err();
  ASSERT_EQ(call(backend, "POST", "/api/aruco/apply")["status"], "ok");
  call(backend, "POST", "/api/calibrate");
  std::vector<std::string> players;
  for (const char* name : {"Ada", "Bob", "Cy"})
    players.push_back(call(backend, "POST", "/api/users", json({{"name", name}}).dump())["user"]["id"]);
  const auto started = call(backend, "POST", "/api/multi/start",
                            json({{"player_ids", players}, {"game_type", "max_points_shots"}}).dump());
  ASSERT_EQ(started["status"], "ok") << started.dump();
  EXPECT_EQ(call(backend, "GET", "/api/match/status")["is_multi_mode"], true);

  // Each player in turn until a shot of theirs is stored in their own match.
  json results = json::object();
  for (std::size_t i = 0; i < players.size(); ++i) {
    const std::string& player = players[i];
    // The first player is already up once the game starts, so switching begins with the second.
    if (i > 0) { EXPECT_EQ(call(backend, "POST", "/api/multi/switch-player", json({{"player_id", player}}).dump())["player_id"], player); }
    const std::string match = started["player_data"][player]["match_id"];
    int points = 0;
    // This polls the stored history and not the live statistics, since a shot can be live before
    // its row is written. The round may also be missing or empty at first, and both cases mean
    // wait.
    ASSERT_TRUE(backend.within_frames(20 * FPS, [&] {
      const auto rounds = call(backend, "GET", "/api/history/matches/" + match + "/rounds")["rounds"];
      if (rounds.empty() || rounds[0]["shot_count"] == 0) return false;
      points = rounds[0]["total_score"];
      return true;
    })) << player;
    // A player with 10 stored points is sent in with 110, so a backend that trusted the body would
    // fail the comparison below.
    results[player] = {{"final_score", points + 100}};  // a body the rules overrule
  }
  const auto ended = call(backend, "POST", "/api/multi/end", json({{"player_results", results}}).dump());
  ASSERT_EQ(ended["status"], "ok") << ended.dump();
  EXPECT_EQ(ended["matches_ended"], 3);
  // Each player's result is what their stored shots score; the best wins, the earliest on a tie.
  std::string winner;
  int best = -1;
  for (const auto& p : ended["players"]) {
    const std::string match = started["player_data"][p["player_id"].get<std::string>()]["match_id"];
    int stored = 0;
    const auto rounds = call(backend, "GET", "/api/history/matches/" + match + "/rounds")["rounds"];
    // Read again after the end, because another shot may have been stored between the poll above
    // and the switch to the next player, which would leave the earlier points out of date.
    for (const auto& round : rounds) stored += round["total_score"].get<int>();
    EXPECT_EQ(p["final_score"], stored);
    results[p["player_id"].get<std::string>()]["final_score"] = stored;
    // Starting from -1 lets a score of 0 win, and the strict comparison keeps the earlier player
    // on a tie: 10, 20, 20 makes the second player the winner. The order is that of the players in
    // the answer.
    if (stored > best) best = stored, winner = p["player_id"];
  }
  EXPECT_EQ(ended["winner_id"], winner);
  EXPECT_EQ(call(backend, "GET", "/api/match/status")["is_multi_mode"], false);
  for (const auto& player : players) {
    const auto history = call(backend, "GET", "/api/shooter/" + player + "/matches")["matches"];
    ASSERT_EQ(history.size(), 1u) << player;
    EXPECT_EQ(history[0]["status"], "finished");
    EXPECT_EQ(history[0]["final_score"], results[player]["final_score"]);
  }
}

TEST(RouteStories, ARoundIsRecordedListedAndDeleted) {
  BackendProcess backend(STEADY_SHOTS);
  ASSERT_TRUE(backend.wait_ready()) << backend.err();
  const std::string shooter = call(backend, "POST", "/api/users", R"({"name": "Ada"})")["user"]["id"];
  EXPECT_EQ(call(backend, "POST", "/api/recording/enable")["message"], "Recording enabled");
  call(backend, "POST", "/api/training/start", R"({"shooter_id": ")" + shooter + R"("})");
  const std::string match = call(backend, "POST", "/api/match/start", R"({"game_type": "warm_up"})")["match_id"];
  // The match must be running first. Starting the recording gives round 1 without a separate call
  // for a round.
  const auto round = call(backend, "POST", "/api/recording/start-round");
  ASSERT_EQ(round["started"], true) << round.dump();
  EXPECT_EQ(round["round_number"], 1);
  ASSERT_TRUE(backend.within_frames(10 * FPS, [&] { return call(backend, "GET", "/api/recording/status")["frame_count"] > 100; }));
  // No call stops the recording: ending the match has to do it, and the next line checks that.
  EXPECT_EQ(call(backend, "POST", "/api/match/end")["match_id"], match);
  EXPECT_EQ(call(backend, "GET", "/api/recording/status")["is_recording"], false);
  const auto listed = call(backend, "GET", "/api/recordings")["recordings"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["match_id"], match);
  // Recordings are addressed by their match's id. Deleting the same one again is answered with a
  // message, not with an error status.
  EXPECT_EQ(call(backend, "DELETE", "/api/recordings/" + match)["message"], "Recording deleted");
  EXPECT_TRUE(call(backend, "GET", "/api/recordings")["recordings"].empty());
  EXPECT_EQ(call(backend, "DELETE", "/api/recordings/" + match)["message"], "Recording not found");
}

// A stop signal during POST /api/shutdown: one shutdown, every shot handed to storage stored, the match being
// recorded finalised.
TEST(RouteStories, ShuttingDownTwiceEndsOnceWithEveryShotStoredAndTheRecordingFinalised) {
  BackendProcess backend(STEADY_SHOTS);
  ASSERT_TRUE(backend.wait_ready()) << backend.err();
  ASSERT_EQ(call(backend, "POST", "/api/aruco/apply")["status"], "ok");
  call(backend, "POST", "/api/calibrate");
  const std::string shooter = call(backend, "POST", "/api/users", R"({"name": "Ada"})")["user"]["id"];
  call(backend, "POST", "/api/recording/enable");
  call(backend, "POST", "/api/training/start", R"({"shooter_id": ")" + shooter + R"("})");
  const std::string match = call(backend, "POST", "/api/match/start", R"({"game_type": "warm_up"})")["match_id"];
  ASSERT_EQ(call(backend, "POST", "/api/recording/start-round")["started"], true);
  ASSERT_TRUE(within(20s, [&] {
    const auto stats = call(backend, "GET", "/api/match/status")["round_stats"];
    return !stats.is_null() && stats["count"].get<int>() >= 2;
  }));

  // No check stands between the request and the signal, so that SIGTERM follows the answer as
  // closely as possible, while the process is still winding down. The answer is tested for
  // existence before its body is read.
  auto answer = backend.client().Post("/api/shutdown");
  backend.signal(SIGTERM);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"status":"ok","message":"Shutting down..."})");
  const auto status = backend.wait_exit(15s);
  ASSERT_TRUE(status) << backend.err();
  // Exit code 0 shows that the process ended by its own shutdown and was not killed by the signal;
  // the single log line below shows that the second request did not start another one.
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(count_lines_with(backend.err(), "Shutting down..."), 1u) << backend.err();

  // Every shot of the round that reached the live state is stored: the log says each, the database holds each.
  const std::string log = BackendProcess::read_file(backend.log_dir() / "backend.log");
  // Shooting begins with the set-up, before there is a match, so earlier live shots have no round
  // to be stored in and are cut off here. If the match's line is missing, substr throws and the
  // test fails.
  const std::string in_round = log.substr(log.find("Match started: " + match));
  const std::size_t persisted = count_lines_with(log, "Persisted shot: ");
  EXPECT_GE(persisted, count_lines_with(in_round, "[SHOT_LIFECYCLE] add_shot"));
  const fs::path data = backend.home().parent_path() / "data" / "quelzo";
  // Opened only after the backend has exited, so what is read is what the shutdown left on disk.
  auto database = infrastructure::LocalDatabase::open(data / "quelzo.db");
  auto db = database->session();
  const auto round = repo::RoundRepository(db).get_current(match);
  ASSERT_TRUE(round);
  // The stored lines are counted over the whole log but the rows in this one round, so equality
  // also shows that no shot was stored anywhere else.
  EXPECT_EQ(static_cast<std::size_t>(repo::ShotRepository(db).count(round->id)), persisted);
  EXPECT_EQ(count_lines_with(log, "Failed to persist shot"), 0u);

  EXPECT_TRUE(fs::exists(data / "recordings" / match / "match_metadata.json"));
}

TEST(RouteStories, AProfileIsLinkedActivatedAndUsesTheOnlineServiceUntilUnlinked) {
  // Both service addresses lead to this one fake. It is declared before the backend and so
  // destroyed after it, which keeps it answering for as long as the backend runs.
  support::FakeOnlineService cloud({{"acc-ada", "ada@example.org", "secret"}});
  BackendProcess backend(NO_SHOTS, {{"QUELZO_BACKEND_URL", cloud.url()}, {"QUELZO_OAUTH_URL", cloud.url()}});
  ASSERT_TRUE(backend.wait_ready(30s, false)) << backend.err();
  EXPECT_EQ(call(backend, "GET", "/api/auth/status")["backend_configured"], true);

  const auto login = call(backend, "POST", "/api/rizizodad/login", R"({"email": "ada@example.org", "password": "secret"})");
  ASSERT_EQ(login["success"], true) << login.dump();
  const std::string ada = call(backend, "POST", "/api/users", R"({"name": "Ada"})")["user"]["id"];
  // The login comes before the profile exists and hands back credentials; the link call is what
  // ties them to the profile. The email changes its key on the way, from email to cloud_email.
  json link = login["credentials"];
  const auto linked = call(backend, "POST", "/api/users/" + ada + "/link-cloud",
                           json({{"remote_user_id", link["remote_user_id"]}, {"cloud_email", link["email"]},
                                 {"access_token", link["access_token"]}}).dump());
  EXPECT_EQ(linked["user"]["has_cloud_link"], true);
  EXPECT_EQ(linked["user"]["cloud_refresh_token"], nullptr);

  // The front end never sees the token, so it activates with the profile's id alone.
  const auto activated = call(backend, "POST", "/api/profile/activate", json({{"profile_id", ada}}).dump());
  EXPECT_EQ(activated["connected"], true) << activated.dump();
  EXPECT_EQ(activated["email"], "ada@example.org");
  EXPECT_EQ(call(backend, "GET", "/api/auth/status")["active_profile_id"], ada);

  // The proxy routes pass the service's answers and failures through.
  EXPECT_EQ(call(backend, "GET", "/api/challenges/today")["id"], "challenge-today");
  EXPECT_EQ(call(backend, "GET", "/api/challenges/can-play/first_to_50")["can_play"], true);
  EXPECT_EQ(call(backend, "GET", "/api/challenges/can-play/a%2Fb")["game_type"], "a/b");  // one segment, passed on
  EXPECT_EQ(call(backend, "GET", "/api/leaderboards/first_to_50/weekly")["period"], "weekly");
  EXPECT_EQ(call(backend, "GET", "/api/leaderboards/first_to_50/yearly")["message"], "Invalid period");
  EXPECT_EQ(call(backend, "POST", "/api/challenges/validate", R"({"match_id": "none", "final_score": 3})")["message"],
            "Match non trouvé");
  // A failure of the service still reaches the front end as status 200 with a message, here
  // carrying the service's own code. Each injection is cleared before the next, so that the two
  // cannot mix.
  cloud.inject("GET /api/challenges/today", {.status = 503});
  EXPECT_EQ(call(backend, "GET", "/api/challenges/today")["message"], "Erreur serveur (503)");
  cloud.clear_injections();
  cloud.inject("GET /api/challenges/today", {.status = 401});
  EXPECT_EQ(call(backend, "GET", "/api/challenges/today")["message"], "Session expirée - veuillez re-lier votre compte");
  cloud.clear_injections();
  // The last request seen is the one answered with 401. It carries the token stored at linking,
  // although the activation sent nothing but the profile's id.
  EXPECT_EQ(cloud.requests("GET /api/challenges/today").back().header("Authorization"), "Bearer " + link["access_token"].get<std::string>());

  // Unlinked: no longer active, and the proxy refuses without asking the service.
  EXPECT_EQ(call(backend, "POST", "/api/users/" + ada + "/unlink-cloud")["user"]["has_cloud_link"], false);
  EXPECT_EQ(call(backend, "GET", "/api/auth/status")["active_profile_id"], nullptr);
  // Counted after the unlinking and compared after the refused call: an equal number proves that
  // the service was not asked, which the message alone would not.
  const auto asked = cloud.requests("GET /api/challenges/today").size();
  EXPECT_EQ(call(backend, "GET", "/api/challenges/today")["message"],
            "Non connecté au cloud - RizizOdad requis pour les challenges");
  EXPECT_EQ(cloud.requests("GET /api/challenges/today").size(), asked);
  EXPECT_EQ(call(backend, "DELETE", "/api/users/" + ada)["message"], "User deleted");
}

TEST(RouteStories, ProfilesAreKeptWithTheirHistoryAndDeletedWithIt) {
  BackendProcess backend(NO_SHOTS);
  ASSERT_TRUE(backend.wait_ready(30s, false)) << backend.err();
  const std::string ada = call(backend, "POST", "/api/users", R"({"name": "Ada"})")["user"]["id"];
  const std::string bob = call(backend, "POST", "/api/users", R"({"name": "Bob", "avatar_color": "#10B981"})")["user"]["id"];

  // Their past sessions, as earlier matches left them in the backend's database: Ada 12 sessions of one match of
  // two rounds (three shots, the first with four frames, then one shot), Bob one.
  auto database = infrastructure::LocalDatabase::open(backend.home().parent_path() / "data" / "quelzo" / "quelzo.db");
  std::string last_shot;  // the last one stored: Bob's
  {
    auto db = database->session();
    // Ada's sessions are written first and Bob's last, and the newest-first listing below depends
    // on that order.
    for (const auto& [shooter, sessions] : std::vector<std::pair<std::string, int>>{{ada, 12}, {bob, 1}}) {
      for (int s = 0; s < sessions; ++s) {
        const auto session = repo::TrainingSessionRepository(db).create(shooter, "{}");
        const auto match = repo::MatchRepository(db).create(session.id, "max_points_shots", "solo", 2);
        const auto first = repo::RoundRepository(db).create(match.id, 1);
        const auto second = repo::RoundRepository(db).create(match.id, 2);
        repo::ShotRepository shots(db);
        // The last argument is the index of the best of the four frames, counted from 0, which the
        // history must give back as best_frame_index 1. The other shots are stored without frames.
        last_shot = shots.create(first.id, shooter, 301, 120, 10, std::nullopt,
                                {{300, 119, 0.5, 40}, {301, 120, 0.9, 60}, {301, 121, 0.7, 50}, {302, 121, 0.2, 20}}, 1)
                       .id;
        shots.create(first.id, shooter, 310, 125, 8);
        shots.create(first.id, shooter, 290, 140, 6);
        shots.create(second.id, shooter, 305, 118, 9);
        // The score is given by hand and has to agree with the shots above: 10 + 8 + 6 = 24 in the
        // first round and 9 in the second make 33.
        repo::MatchRepository(db).finish(match.id, 33);
        repo::TrainingSessionRepository(db).end_session(session.id);
      }
    }
    db.close();
  }

  // Browsing Ada's history page by page, down to a shot's frames.
  auto page = call(backend, "GET", "/api/history/sessions?shooter_id=" + ada + "&limit=5&offset=10");
  // Ada has 12 sessions, so skipping 10 leaves 2. The count is that of the page, not of all
  // sessions: the next request finds 13 and reports 5.
  EXPECT_EQ(page["count"], 2);
  page = call(backend, "GET", "/api/history/sessions?limit=5");
  ASSERT_EQ(page["count"], 5);
  EXPECT_EQ(page["sessions"][0]["shooter_name"], "Bob");
  // A reference into page, so it must not be used once page is assigned again further down.
  const auto& session = page["sessions"][1];
  EXPECT_EQ(session["shooter_name"], "Ada");
  EXPECT_EQ(session["match_count"], 1);
  EXPECT_EQ(session["total_shots"], 4);
  EXPECT_NE(session["ended_at"], nullptr);
  const auto matches = call(backend, "GET", "/api/history/sessions/" + session["id"].get<std::string>() + "/matches");
  ASSERT_EQ(matches["matches"].size(), 1u);
  EXPECT_EQ(matches["matches"][0]["final_score"], 33);
  const auto rounds =
      call(backend, "GET", "/api/history/matches/" + matches["matches"][0]["id"].get<std::string>() + "/rounds");
  ASSERT_EQ(rounds["rounds"].size(), 2u);
  EXPECT_EQ(rounds["rounds"][0]["shot_count"], 3);
  EXPECT_EQ(rounds["rounds"][0]["total_score"], 24);
  const auto shots = call(backend, "GET",
                          "/api/history/rounds/" + rounds["rounds"][0]["id"].get<std::string>() + "/shots?include_frames=true");
  ASSERT_EQ(shots["shots"].size(), 3u);
  EXPECT_EQ(shots["shots"][0]["frames"].size(), 4u);
  // A shot stored without frames has no such key at all, even when frames are asked for.
  EXPECT_FALSE(shots["shots"][1].contains("frames"));
  const auto frames = call(backend, "GET", "/api/history/shots/" + shots["shots"][0]["id"].get<std::string>() + "/frames");
  EXPECT_EQ(frames["frame_count"], 4);
  EXPECT_EQ(frames["best_frame_index"], 1);

  // The profile changes, is linked and unlinked; its statistics follow the stored matches.
  auto user = call(backend, "PUT", "/api/users/" + ada, R"({"name": "Ada L.", "is_biathlete": true, "rifle_offset_x": 2.5})")["user"];
  EXPECT_EQ(user["name"], "Ada L.");
  // The fraction must survive: an offset set by hand is not rounded as the automatic one is.
  EXPECT_EQ(user["rifle_offset_x"], 2.5);
  const auto stats = call(backend, "GET", "/api/users/" + ada + "/stats");
  EXPECT_EQ(stats["total_matches"], 12);
  EXPECT_EQ(stats["finished_matches"], 12);
  EXPECT_EQ(stats["total_score"], 12 * 33);
  EXPECT_EQ(stats["best_scores"], json({{"max_points_shots", 33}}));
  // Twelve matches count towards the totals, while the recent list stops at ten.
  EXPECT_EQ(stats["recent_matches"].size(), 10u);
  user = call(backend, "POST", "/api/users/" + ada + "/link-cloud",
              R"({"remote_user_id": "cloud-ada", "cloud_email": "ada@example.org", "access_token": "tok-123"})")["user"];
  EXPECT_EQ(user["has_cloud_link"], true);
  EXPECT_EQ(user["cloud_refresh_token"], nullptr);
  EXPECT_EQ(call(backend, "GET", "/api/users").dump().find("tok-123"), std::string::npos);
  // The token differs from Ada's, so it is the remote id that may not belong to two profiles. The
  // message gives her name as changed above.
  EXPECT_EQ(call(backend, "POST", "/api/users/" + bob + "/link-cloud",
                 R"({"remote_user_id": "cloud-ada", "access_token": "x"})")["message"],
            "Ce compte cloud est déjà lié au profil 'Ada L.'");
  EXPECT_EQ(call(backend, "POST", "/api/users/" + ada + "/unlink-cloud")["user"]["has_cloud_link"], false);

  // Deleted with everything it had; Bob keeps his.
  EXPECT_EQ(call(backend, "DELETE", "/api/users/" + ada)["message"], "User deleted");
  EXPECT_EQ(call(backend, "GET", "/api/users/" + ada)["message"], "User not found");
  EXPECT_EQ(call(backend, "GET", "/api/history/sessions?shooter_id=" + ada)["count"], 0);
  // Bob's last shot still answers, so the deletion took Ada's rows and left those of others. Of
  // the 13 sessions, his one must remain.
  EXPECT_EQ(call(backend, "GET", "/api/history/shots/" + last_shot + "/frames")["status"], "ok");
  page = call(backend, "GET", "/api/history/sessions");
  EXPECT_EQ(page["count"], 1);
  EXPECT_EQ(page["sessions"][0]["shooter_id"], bob);
  const auto users = call(backend, "GET", "/api/users")["users"];
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0]["name"], "Bob");
}

}  // namespace
}  // namespace quelzo::e2e
