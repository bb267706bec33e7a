// Game calls the rules refuse, on the real binary: each answers why and leaves every row, the live series, the
// rifle settings and the game as they were.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "route_calls.hpp"

namespace quelzo::e2e {
namespace {

using nlohmann::json;

// The game without the backend's clock, which moves on by itself.
json game_without_clock(json game) {
  game.erase("now");
  game.erase("time_left_s");
  return game;
}

// Everything a refused call must leave as it was.
json picture(BackendProcess& backend, const std::vector<std::string>& profiles) {
  json sessions = json::object();
  for (const auto& id : profiles) sessions[id] = call(backend, "GET", "/api/history/sessions?shooter_id=" + id);
  const json status = call(backend, "GET", "/api/status");
  return {{"users", call(backend, "GET", "/api/users")},
          {"sessions", sessions},
          {"match", call(backend, "GET", "/api/match/status")},
          {"game", game_without_clock(call(backend, "GET", "/api/game"))},
          {"shots", status["shots"]},
          {"rifle", call(backend, "GET", "/api/rifle/calibration/status")}};
}

TEST(RefusedCalls, WriteNoRowAndChangeNoLiveState) {
  BackendProcess backend;
  ASSERT_TRUE(backend.wait_ready()) << backend.err();
  const std::string ada = call(backend, "POST", "/api/users", R"({"name": "Ada"})")["user"]["id"];
  const std::string bob = call(backend, "POST", "/api/users", R"({"name": "Bob"})")["user"]["id"];
  call(backend, "PUT", "/api/users/" + bob, R"({"rifle_offset_x": 4})");
  call(backend, "POST", "/api/training/start", json({{"shooter_id", ada}}).dump());
  call(backend, "POST", "/api/match/start", R"({"game_type": "max_points_shots"})");

  const struct {
    std::string method, path, body, message;
  } refused[]{
      {"POST", "/api/multi/start", json({{"player_ids", {ada, "stranger"}}, {"game_type", "warm_up"}}).dump(),
       "Player not found: stranger"},
      {"POST", "/api/multi/switch-player", json({{"player_id", bob}}).dump(), "Failed to switch player"},
      {"POST", "/api/round/next", "", "Round 1 is still running"},
      {"DELETE", "/api/users/" + ada, "", "This shooter is in a session in progress: end it first"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.method + " " + r.path + " " + r.body);
    const json before = picture(backend, {ada, bob});
    const json answer = call(backend, r.method, r.path, r.body);
    EXPECT_EQ(answer["status"], "error");
    EXPECT_EQ(answer["message"], r.message);
    EXPECT_EQ(picture(backend, {ada, bob}), before);
  }
}

}  // namespace
}  // namespace quelzo::e2e
