// The backend referees the games on the real binary, a simulated shot every 0.6 s and no page: rounds close by
// themselves, turns wait in hand-over, and nothing stored ever exceeds what its rule allows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "route_calls.hpp"

namespace quelzo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The live game as the backend sees it now; what it has stored is read through rounds_of, so a
// test can hold one against the other.
json game(BackendProcess& backend) { return call(backend, "GET", "/api/game"); }

// Asks for the game again at each poll and gives up after 30 s. A round of five shots, one every
// 0.6 s, takes about 3 s, so the limit leaves ample room.
bool reaches(BackendProcess& backend, const std::string& state) {
  return within(30s, [&] { return game(backend)["state"] == state; });
}

// Reads the stored match by its id, so it still answers once the match has ended and the live game
// is idle again.
json rounds_of(BackendProcess& backend, const std::string& match_id) {
  return call(backend, "GET", "/api/matches/" + match_id)["rounds"];
}

TEST(Referee, ATwoRoundSeriesMatchClosesEachRoundAtItsFifthShotWithoutAHand) {
  BackendProcess backend(STEADY_SHOTS);
  start_shooting(backend);
  const std::string shooter = call(backend, "POST", "/api/users", R"({"name": "Ada"})")["user"]["id"];
  call(backend, "POST", "/api/training/start", json({{"shooter_id", shooter}}).dump());
  // A training session alone opens no game; the state leaves idle only with the match.
  EXPECT_EQ(game(backend)["state"], "idle");
  const std::string match =
      call(backend, "POST", "/api/match/start", R"({"game_type": "max_points_shots", "nb_rounds": 2})")["match_id"];
  ASSERT_TRUE(reaches(backend, "round_over"));
  // Over by the rules: completing it by hand is refused and stores nothing.
  EXPECT_EQ(call(backend, "POST", "/api/round/complete")["message"], "No active round");
  // At one shot every 0.6 s this pause spans at least two shots; if they were stored in round 1,
  // its count below would be 7 instead of 5.
  std::this_thread::sleep_for(1500ms);  // shots after the round's end are stored nowhere
  EXPECT_EQ(call(backend, "POST", "/api/round/next")["round_number"], 2);
  ASSERT_TRUE(reaches(backend, "finished"));
  // Taken before the match is ended, because ending it puts the game back to idle. The shot count
  // is that of round 2 alone, while match_score covers both rounds.
  const json state = game(backend);
  EXPECT_EQ(state["shots_counted"], 5);
  EXPECT_EQ(state["round_number"], 2);
  const json ended = call(backend, "POST", "/api/match/end");
  const json rounds = rounds_of(backend, match);
  ASSERT_EQ(rounds.size(), 2u);
  int total = 0;
  // Five shots are worth at most 50 points. The sum of both rounds must equal the score the end
  // request returns and the one the live game showed.
  for (const auto& round : rounds) {
    EXPECT_EQ(round["status"], "completed");
    EXPECT_EQ(round["shots"].size(), 5u);
    EXPECT_LE(round["stats"]["total_score"].get<int>(), 50);
    total += round["stats"]["total_score"].get<int>();
  }
  EXPECT_EQ(ended["final_score"], total);
  EXPECT_EQ(state["match_score"], total);
  EXPECT_EQ(game(backend)["state"], "idle");
}

TEST(Referee, FirstTo50StoresTheBackendsTimeOverTheOneABodyGives) {
  BackendProcess backend(STEADY_SHOTS);
  start_shooting(backend);
  const std::string shooter = call(backend, "POST", "/api/users", R"({"name": "Bo"})")["user"]["id"];
  call(backend, "POST", "/api/training/start", json({{"shooter_id", shooter}}).dump());
  call(backend, "POST", "/api/match/start", R"({"game_type": "first_to_50"})");
  ASSERT_TRUE(reaches(backend, "finished"));
  const json state = game(backend);
  // Must stop the test here when the key is missing: reading an absent key of a const json is
  // undefined behaviour.
  ASSERT_TRUE(state.contains("final_time")) << state.dump();
  // The last shot may carry the score past the goal, for example from 47 to 55, so 50 is a
  // minimum.
  EXPECT_GE(state["round_score"].get<int>(), 50);
  const json ended = call(backend, "POST", "/api/match/end", R"({"final_time": 1})");
  EXPECT_EQ(ended["final_time"], state["final_time"]);
  // Rules out the equality above holding merely because both times are the 1 sent in the body.
  EXPECT_GT(ended["final_time"].get<int>(), 1);
}

TEST(Referee, ThreePlayersPassThroughHandOverAfterEachFifthShotAndNothingIsStoredMeanwhile) {
  BackendProcess backend(STEADY_SHOTS);
  start_shooting(backend);
  std::vector<std::string> players;
  for (const char* name : {"Ada", "Bob", "Cy"})
    players.push_back(call(backend, "POST", "/api/users", json({{"name", name}}).dump())["user"]["id"]);
  const json started = call(backend, "POST", "/api/multi/start",
                            json({{"player_ids", players}, {"game_type", "max_points_shots"}}).dump());
  ASSERT_EQ(started["status"], "ok") << started.dump();
  // The first player holds the turn from the start, so only later passes switch. The states
  // awaited are hand_over, hand_over, finished.
  for (std::size_t i = 0; i < players.size(); ++i) {
    if (i > 0) {
      // A player already handed a turn, or a stranger, is refused; the next one takes the rifle.
      EXPECT_EQ(call(backend, "POST", "/api/multi/switch-player", json({{"player_id", "nobody"}}).dump())["message"],
                "Failed to switch player");
      EXPECT_EQ(call(backend, "POST", "/api/multi/switch-player", json({{"player_id", players[0]}}).dump())["status"],
                "error");
      EXPECT_EQ(call(backend, "POST", "/api/multi/switch-player", json({{"player_id", players[i]}}).dump())["status"],
                "ok");
    }
    // This relies on the accepted switch having already left hand_over when it answers; otherwise
    // the previous turn's state would end the wait at once.
    ASSERT_TRUE(reaches(backend, i + 1 < players.size() ? "hand_over" : "finished")) << i;
    // During the hand-over the active player is still the one who has just shot, until the next
    // switch.
    EXPECT_EQ(game(backend)["active_player"], players[i]);
    std::this_thread::sleep_for(1500ms);  // shots during the hand-over count for nobody
  }
  const json state = game(backend);
  const json ended = call(backend, "POST", "/api/multi/end", json::object().dump());
  EXPECT_EQ(ended["winner_id"], state["winner_id"]);
  // Each player has a match of their own. Exactly 5 stored shots means that none was lost and none
  // from a pause was added.
  for (const auto& player : players) {
    const std::string match = started["player_data"][player]["match_id"];
    int stored = 0;
    const json rounds = rounds_of(backend, match);
    for (const auto& round : rounds) stored += static_cast<int>(round["shots"].size());
    EXPECT_EQ(stored, 5) << player;
  }
}

}  // namespace
}  // namespace quelzo::e2e
