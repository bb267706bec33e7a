// The match group over a match service on a temporary database.
#include <gtest/gtest.h>

#include "quelzo/adapters/routes/match_routes.hpp"
#include "quelzo/infrastructure/match_store.hpp"
#include "route_group_fixture.hpp"

namespace quelzo::adapters {
namespace {
using nlohmann::ordered_json;
using testing::BadRequest;
using testing::LONG_ID;
using testing::LONG_TEXT;
using testing::QUOTED_ID;

class MatchRoutes : public testing::RouteGroups {
 protected:
  MatchRoutes() : matches({.store = std::make_shared<infrastructure::DbMatchStore>(database)}) {
    routes::setup_match_routes(app.router(), core, {matches, profiles, history, nullptr});
  }
  ~MatchRoutes() override { served.reset(); }

  application::MatchService matches;
};

TEST_F(MatchRoutes, ASessionOfOneMatchWithTwoRounds) {
  const auto shooter = profiles.create("Ada", "#000000", true);
  profiles.update(shooter.id, {.rifle_offset_x = 2.0});
  core.calibration().set_rifle_settings(domain::RifleSettings{9, 9, std::nullopt});
  const auto session = post("/api/training/start", R"({"shooter_id": ")" + shooter.id + R"("})").body;
  EXPECT_EQ(session["message"], "Training session started");
  EXPECT_EQ(core.state().get_state()->rifle_settings, (domain::RifleSettings{2.0, 0.0, std::nullopt}));

  EXPECT_EQ(post("/api/match/start", R"({"game_type": "max_points_shots", "mode": "solo", "nb_rounds": 2})").body["round_number"], 1);
  matches.persist_shot(1, 2, 9);
  matches.persist_shot(1, 2, 8);
  EXPECT_EQ(post("/api/round/complete").body["stats"].dump(),
            R"({"count":2,"total_score":17,"average_score":8.5,"best_shot":9,"worst_shot":8})");
  const auto status = get("/api/match/status").body;
  EXPECT_EQ(status["has_round"], false);
  EXPECT_EQ(status["round_number"], 1);
  EXPECT_EQ(status["round_stats"], nullptr);
  EXPECT_FALSE(status["round_id"].is_null());
  EXPECT_EQ(post("/api/round/next").body["round_number"], 2);
  matches.persist_shot(1, 2, 5);
  EXPECT_EQ(post("/api/round/next").body["message"], "Max rounds reached or no active match");
  const auto ended = post("/api/match/end").body;
  EXPECT_EQ(ended["final_score"], 22);
  EXPECT_EQ(ended["final_time"], nullptr);
  EXPECT_EQ(get("/api/matches/" + ended["match_id"].get<std::string>()).body["final_score"], 22);
  EXPECT_EQ(get("/api/leaderboard/max_points_shots").body["leaderboard"][0]["best_score"], 22);
  EXPECT_EQ(post("/api/training/end").body["session_id"], session["session_id"]);
  EXPECT_FALSE(core.state().get_state()->rifle_settings);
}

TEST_F(MatchRoutes, BadInputIsRefusedAndChangesNothing) {
  const auto shooter = profiles.create("Ada", "#000000", true);
  std::vector<BadRequest> table;
  for (const char* path : {"/api/training/start", "/api/match/start"}) {
    table.push_back({"POST", path, std::nullopt});
    table.push_back({"POST", path, "[]"});
    table.push_back({"POST", path, "nope"});
  }
  const std::vector<BadRequest> rows{
      {"POST", "/api/training/start", "{}", 200, "shooter_id is required"},
      {"POST", "/api/training/start", R"({"shooter_id": 3})"},
      {"POST", "/api/training/start", R"({"shooter_id": "x", "coach_id": []})"},
      {"POST", "/api/match/start", R"({"mode": "SOLO"})", 200, "game_type is required"},
      {"POST", "/api/match/start", R"({"game_type": "warm_up", "nb_rounds": "two"})"},
      {"POST", "/api/match/start", R"({"game_type": "warm_up", "nb_rounds": 0})"},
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

}  // namespace
}  // namespace quelzo::adapters
