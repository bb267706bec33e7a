// The profile group over profiles in a temporary database.
#include <gtest/gtest.h>

#include "quelzo/infrastructure/repositories/local_user_repository.hpp"
#include "quelzo/infrastructure/repositories/match_repository.hpp"
#include "quelzo/infrastructure/repositories/round_repository.hpp"
#include "quelzo/infrastructure/repositories/shot_repository.hpp"
#include "quelzo/infrastructure/repositories/training_session_repository.hpp"
#include "route_group_fixture.hpp"
#include "support/log_capture.hpp"

namespace quelzo::adapters {
namespace {
using nlohmann::ordered_json;
using testing::BadRequest;
using testing::LONG_ID;
using testing::PATH_ID;
using testing::QUOTED_ID;
namespace repo = infrastructure::repositories;

// Drives the profile routes with HTTP requests and checks the JSON they answer, the log lines they
// write and the rows they leave in the database. Profiles are made through the API, while finished
// and unfinished matches are written straight through the repositories by store_matches(), then
// read back through the stats route. Requests that name an unknown profile or break a business
// rule still answer HTTP 200, so the tests look at the status and message in the body. Where an
// answer could hide something, a test reads the stored profile or opens the SQLite file itself.
class UserRoutes : public testing::RouteGroups {
 protected:
  // Takes the id from the answer without looking at its status, so it suits only bodies the route
  // accepts. Tests of refused bodies send their requests directly.
  std::string create(const std::string& body) { return post("/api/users", body).body["user"]["id"].get<std::string>(); }

  // A session of the shooter with one match per (game type, status, score), each with a round of one shot.
  void store_matches(const std::string& shooter, const std::vector<std::tuple<std::string, std::string, int>>& matches) {
    auto db = database->session();
    // Every call opens one new session, so calling twice for the same shooter spreads the matches
    // over two sessions, and statistics have to gather both.
    const auto session = repo::TrainingSessionRepository(db).create(shooter, "{}");
    repo::MatchRepository match_repo(db);
    // The score is used twice: as the score of the single shot and as the final score handed to
    // finish(). One frame is stored with each shot, which is why a shooter with one match owns
    // exactly one row in shot_frames.
    for (const auto& [game_type, status, score] : matches) {
      const auto match = match_repo.create(session.id, game_type);
      const auto round = repo::RoundRepository(db).create(match.id);
      repo::ShotRepository(db).create(round.id, shooter, 1.0, 2.0, score, std::nullopt, {{1, 2, 0.5, 3}}, 0);
      // Only the text "finished" has an effect. With any other status, such as "idle", the match
      // stays as create() left it and its score lives in the shot alone.
      if (status == "finished") match_repo.finish(match.id, score);
    }
  }
};

// Follows one profile from creation to deletion, with a second one beside it to show that listing
// keeps both and that deletion takes only the one named.
TEST_F(UserRoutes, ProfilesAreCreatedReadUpdatedAndDeleted) {
  EXPECT_EQ(get("/api/users").body.dump(), R"({"users":[]})");
  const auto created = post("/api/users", R"({"name": "Ada"})").body;
  EXPECT_EQ(created["status"], "ok");
  EXPECT_EQ(created["message"], "User created");
  // ordered_json keeps the keys in the order they were sent, so the list gathered below checks the
  // order of the fields as well as their names.
  ordered_json user = created["user"];
  const std::string id = user["id"];
  // The length of a UUID in its usual text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : user.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "avatar_color", "remote_user_id", "cloud_email",
                                            "cloud_refresh_token", "has_cloud_link", "created_at", "is_biathlete",
                                            "rifle_offset_x", "rifle_offset_y", "laser_cooldown_ms"}));
  // Creation sent only a name, so these values are the defaults a new profile gets. The cooldown
  // is null rather than 0, which means no value is set.
  EXPECT_EQ(user["avatar_color"], "#3B82F6");
  EXPECT_EQ(user["is_biathlete"], false);
  EXPECT_EQ(user["rifle_offset_x"], 0.0);
  EXPECT_EQ(user["laser_cooldown_ms"], nullptr);
  EXPECT_EQ(user["has_cloud_link"], false);
  // Reading one profile answers the bare object, whereas creating and updating wrap it in "user"
  // next to a status and message.
  EXPECT_EQ(get("/api/users/" + id).body, user);

  create(R"({"name": "Bob", "avatar_color": "#112233", "is_biathlete": true})");
  const auto users = get("/api/users").body["users"];
  // Stops the test here on a wrong count, because the lines below index both entries.
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0]["name"], "Ada");
  EXPECT_EQ(users[1]["avatar_color"], "#112233");
  EXPECT_EQ(users[1]["is_biathlete"], true);

  // One PUT body and the profile expected after it. The vertical offset has no field because only
  // the first step sends it, so it must stay at -3 throughout.
  struct Step {
    std::string body;
    std::string name;
    double offset_x;
    ordered_json cooldown;
  };
  // The steps build on each other, so their order matters. A null name or offset leaves the stored
  // value alone, but a null cooldown clears it: 350 becomes null in the fourth step and stays null
  // after the empty body. An empty name is accepted here, although creation refuses one.
  const std::vector<Step> steps{
      {R"({"rifle_offset_x": 12.5, "rifle_offset_y": -3, "laser_cooldown_ms": 350, "is_biathlete": true})", "Ada", 12.5, 350},
      {R"({"rifle_offset_x": null, "name": null})", "Ada", 12.5, 350},
      {R"({"name": ""})", "", 12.5, 350},
      {R"({"laser_cooldown_ms": null})", "", 12.5, nullptr},
      {R"({})", "", 12.5, nullptr},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.body);
    const auto updated = send("PUT", "/api/users/" + id, step.body).body;
    EXPECT_EQ(updated["message"], "User updated");
    EXPECT_EQ(updated["user"]["name"], step.name);
    EXPECT_EQ(updated["user"]["rifle_offset_x"], step.offset_x);
    EXPECT_EQ(updated["user"]["rifle_offset_y"], -3.0);
    EXPECT_EQ(updated["user"]["laser_cooldown_ms"], step.cooldown);
    // A fresh read must equal the PUT answer, which shows that the answer describes what was
    // stored and not just what was sent.
    EXPECT_EQ(get("/api/users/" + id).body, updated["user"]);
  }

  EXPECT_EQ(send("DELETE", "/api/users/" + id).body.dump(), R"({"status":"ok","message":"User deleted"})");
  EXPECT_EQ(get("/api/users/" + id).body.dump(), R"({"status":"error","message":"User not found"})");
  EXPECT_EQ(get("/api/users").body["users"].size(), 1u);
}

// Client texts with line breaks and tabs must not split a log line, yet must be stored as they
// came.
TEST_F(UserRoutes, LogLinesShowClientTextsWithoutBreakingLines) {
  support::LogCapture log("adapters.routes.user_routes");
  // In the raw string \n is a JSON escape, so the parsed name holds a real line break.
  const std::string id = create(R"({"name": "Ada\nINFO - forged"})");
  post("/api/users/" + id + "/link-cloud", R"({"remote_user_id": "r\r1", "cloud_email": "a\tb", "access_token": "t"})");
  // Compares each captured info message in its visible form. The expected lines therefore spell a
  // line break as two characters, a backslash and an n.
  const auto written = [&](const std::string& line) {
    for (const auto& message : log.messages(spdlog::level::info))
      if (logging::visible_text(message) == line) return true;
    return false;
  };
  EXPECT_TRUE(written("Created local user: " + id + " (Ada\\nINFO - forged)"));
  EXPECT_TRUE(written("Linked local user " + id + " to cloud account r\\r1 (a\\tb)"));
  // Only the log form is altered; the profile still returns the real line break.
  EXPECT_EQ(get("/api/users/" + id).body["name"], "Ada\nINFO - forged");
}

// Both shooters get the same set of rows, so each table counted below holds two rows before the
// deletion and must hold one after it.
TEST_F(UserRoutes, DeletingAProfileTakesAllItsData) {
  const std::string gone = create(R"({"name": "Gone"})");
  const std::string kept = create(R"({"name": "Kept"})");
  store_matches(gone, {{"max_points_shots", "finished", 9}});
  store_matches(kept, {{"max_points_shots", "finished", 7}});
  EXPECT_EQ(send("DELETE", "/api/users/" + gone).body["status"], "ok");
  // A separate read-only connection counts the rows in the tables themselves, since rows left
  // behind without an owner would not show up in the routes.
  SQLite::Database raw(database->path(), SQLite::OPEN_READONLY);
  EXPECT_EQ(raw.execAndGet("SELECT COUNT(*) FROM local_users").getInt(), 1);
  EXPECT_EQ(raw.execAndGet("SELECT COUNT(*) FROM training_sessions").getInt(), 1);
  EXPECT_EQ(raw.execAndGet("SELECT COUNT(*) FROM matches").getInt(), 1);
  EXPECT_EQ(raw.execAndGet("SELECT COUNT(*) FROM shots").getInt(), 1);
  EXPECT_EQ(raw.execAndGet("SELECT COUNT(*) FROM shot_frames").getInt(), 1);
  // The counts cannot tell whose rows are left. A total of 7, not 9, proves they belong to the
  // kept profile.
  EXPECT_EQ(get("/api/users/" + kept + "/stats").body["total_score"], 7);
}

// Covers both ways of being in progress, a training session of one shooter and a game of several,
// and shows that each blocks deletion only until it ends.
TEST_F(UserRoutes, TheShooterOfASessionInProgressIsNotDeletedUntilItEnds) {
  const std::string solo = create(R"({"name": "Solo"})");
  const std::string ada = create(R"({"name": "Ada"})");
  const std::string bob = create(R"({"name": "Bob"})");
  matches.start_training_session(solo, std::nullopt);
  matches.start_match("max_points_shots");
  // The game starts while the solo session is still open, so both refusals can be checked at once.
  // Bob is second in the list, which shows that not only the first player is protected.
  matches.start_multi_game({ada, bob}, "max_points_shots");
  expect_refused_without_change({
      {"DELETE", "/api/users/" + solo, std::nullopt, 200, "This shooter is in a session in progress: end it first"},
      {"DELETE", "/api/users/" + bob, std::nullopt, 200, "This shooter is in a session in progress: end it first"},
  });

  // Ending the game frees Bob while the solo session still runs; Solo can be deleted only after
  // that session ends too.
  matches.end_multi_game({});
  EXPECT_EQ(send("DELETE", "/api/users/" + bob).body["status"], "ok");
  matches.end_training_session();
  EXPECT_EQ(send("DELETE", "/api/users/" + solo).body["status"], "ok");
}

// The access token sent when linking is stored as the profile's refresh token, but answers show
// null for it and only has_cloud_link tells that a link exists.
TEST_F(UserRoutes, TheCloudTokenIsKeptButNeverSent) {
  const std::string ada = create(R"({"name": "Ada"})");
  const std::string bob = create(R"({"name": "Bob"})");
  const auto linked =
      post("/api/users/" + ada + "/link-cloud",
           R"({"remote_user_id": "remote-1", "cloud_email": "ada@example.org", "access_token": "secret-token"})").body;
  EXPECT_EQ(linked["message"], "Profil lié au compte cloud");
  EXPECT_EQ(linked["user"]["remote_user_id"], "remote-1");
  EXPECT_EQ(linked["user"]["cloud_email"], "ada@example.org");
  EXPECT_EQ(linked["user"]["cloud_refresh_token"], nullptr);
  EXPECT_EQ(linked["user"]["has_cloud_link"], true);
  // Reads the stored profile past the routes, to show that the null above comes from the answer
  // and not from a lost token.
  EXPECT_EQ(profiles.get(ada)->cloud_refresh_token, "secret-token");
  // Searches the whole text of each answer, so the token would be found under any key. The PUT
  // with an empty object changes nothing but still returns the profile.
  for (const auto& answer : {get("/api/users").body.dump(), get("/api/users/" + ada).body.dump(),
                             send("PUT", "/api/users/" + ada, "{}").body.dump()})
    EXPECT_EQ(answer.find("secret-token"), std::string::npos) << answer;

  // Linking again to the same profile is allowed; an e-mail left out is stored empty.
  EXPECT_EQ(post("/api/users/" + ada + "/link-cloud", R"({"remote_user_id": "remote-1", "access_token": "t2"})")
                .body["user"]["cloud_email"],
            "");

  const auto unlinked = post("/api/users/" + ada + "/unlink-cloud").body;
  EXPECT_EQ(unlinked["message"], "Profil délié du compte cloud");
  EXPECT_EQ(unlinked["user"]["remote_user_id"], nullptr);
  EXPECT_EQ(unlinked["user"]["has_cloud_link"], false);
  // Unlinking must erase the stored token as well, which the answer alone could not show because
  // it hides the token anyway.
  EXPECT_FALSE(profiles.get(ada)->cloud_refresh_token);
  // One cloud account belongs to at most one profile. Bob can take remote-1 only because Ada has
  // just given it up.
  EXPECT_EQ(post("/api/users/" + bob + "/link-cloud", R"({"remote_user_id": "remote-1", "access_token": "t"})")
                .body["status"],
            "ok");
}

TEST_F(UserRoutes, StatisticsLookAtTheNewest100Matches) {
  const std::string shooter = create(R"({"name": "Ada"})");
  // Without matches the average is 0, so the division by the number of finished matches must be
  // avoided.
  EXPECT_EQ(get("/api/users/" + shooter + "/stats").body.dump(),
            R"({"user_id":")" + shooter +
                R"(","total_matches":0,"finished_matches":0,"total_score":0,"average_score":0,"best_scores":{},"recent_matches":[]})");
  // An unfinished match counts in total_matches only. Its 50 must not reach the average, nor the
  // totals and best scores checked below.
  store_matches(shooter, {{"max_points_shots", "idle", 50}});
  EXPECT_EQ(get("/api/users/" + shooter + "/stats").body["average_score"], 0);

  store_matches(shooter, {{"warm_up", "finished", 4}, {"max_points_shots", "finished", 8},
                          {"max_points_shots", "finished", 5}});
  const auto stats = get("/api/users/" + shooter + "/stats").body;
  // One idle match plus three finished ones make 4. The finished scores give 4 + 8 + 5 = 17, the
  // average is 17 / 3, and the best max_points_shots score is 8, not the idle 50.
  EXPECT_EQ(stats["total_matches"], 4);
  EXPECT_EQ(stats["finished_matches"], 3);
  EXPECT_EQ(stats["total_score"], 17);
  EXPECT_DOUBLE_EQ(stats["average_score"].get<double>(), 17.0 / 3);
  EXPECT_EQ(stats["best_scores"], (ordered_json{{"max_points_shots", 8}, {"warm_up", 4}}));
  EXPECT_EQ(stats["recent_matches"].size(), 4u);
  EXPECT_EQ(stats["recent_matches"][0].size(), 7u);

  // With these 150 the shooter has 154 matches, but the statistics stop at 100 and list 10 of them
  // as recent.
  std::vector<std::tuple<std::string, std::string, int>> many(150, {"warm_up", "finished", 1});
  store_matches(shooter, many);
  const auto capped = get("/api/users/" + shooter + "/stats").body;
  EXPECT_EQ(capped["total_matches"], 100);
  EXPECT_EQ(capped["recent_matches"].size(), 10u);
  // An unknown id gets empty statistics here, unlike reading the profile, which answers "User not
  // found".
  EXPECT_EQ(get("/api/users/no-such-user/stats").body["total_matches"], 0);
}

TEST_F(UserRoutes, BadInputIsRefusedAndChangesNothing) {
  const std::string ada = create(R"({"name": "Ada"})");
  // Both kinds of quotes in the name show that it appears unchanged in the message about an
  // account already linked.
  const std::string bob = create(R"({"name": "Bob \"the\" 'Quoted'"})");
  // Gives Bob the account that later rows try to link elsewhere.
  post("/api/users/" + bob + "/link-cloud", R"({"remote_user_id": "remote-bob", "access_token": "t"})");
  const std::string users = "/api/users/";
  std::vector<BadRequest> table;
  // Each of the three routes that need a JSON object gets four bodies that are not one: none at
  // all, an array, a number and a text cut short. That makes 12 rows.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/users"}, {"PUT", users + ada}, {"POST", users + ada + "/link-cloud"}}) {
    table.push_back({method, path, std::nullopt});
    table.push_back({method, path, "[]"});
    table.push_back({method, path, "42"});
    table.push_back({method, path, "{\"name\": "});
  }
  // Rows without a status and message use the defaults of BadRequest. Numbers are checked beyond
  // their type: 2.5, -1 and 1e15 are all refused as a cooldown. Linking looks at the account
  // before the profile, so an unknown profile with Bob's account hears that the account is taken,
  // and only an unused account leads to "Profil local non trouvé".
  const std::vector<BadRequest> rows{
      {"POST", "/api/users", "{}", 200, "name is required"},
      {"POST", "/api/users", R"({"name": null})", 200, "name is required"},
      {"POST", "/api/users", R"({"name": ""})", 200, "name is required"},
      {"POST", "/api/users", R"({"name": 7})"},
      {"POST", "/api/users", R"({"name": "X", "is_biathlete": "yes"})"},
      {"POST", "/api/users", R"({"name": "X", "avatar_color": 3})"},
      {"PUT", users + ada, R"({"rifle_offset_x": "12"})"},
      {"PUT", users + ada, R"({"rifle_offset_y": 1e300})"},
      {"PUT", users + ada, R"({"laser_cooldown_ms": 2.5})"},
      {"PUT", users + ada, R"({"laser_cooldown_ms": -1})"},
      {"PUT", users + ada, R"({"laser_cooldown_ms": 1e15})"},
      {"PUT", users + ada, R"({"is_biathlete": 1})"},
      {"PUT", users + ada, R"({"name": ["Ada"]})"},
      {"PUT", users + "no-such-user", R"({"name": "X"})", 200, "User not found"},
      {"PUT", users + QUOTED_ID, R"({"name": "X"})", 200, "User not found"},
      {"PUT", users + LONG_ID, R"({"name": "X"})", 200, "User not found"},
      {"GET", users + "no-such-user", std::nullopt, 200, "User not found"},
      {"GET", users + QUOTED_ID, std::nullopt, 200, "User not found"},
      {"GET", users + PATH_ID, std::nullopt, 200, "User not found"},
      {"DELETE", users + "no-such-user", std::nullopt, 200, "User not found"},
      {"DELETE", users + QUOTED_ID, std::nullopt, 200, "User not found"},
      {"DELETE", users + LONG_ID, std::nullopt, 200, "User not found"},
      {"POST", users + ada + "/link-cloud", R"({"remote_user_id": "r"})", 200, "Credentials manquantes"},
      {"POST", users + ada + "/link-cloud", R"({"remote_user_id": "", "access_token": "t"})", 200,
       "Credentials manquantes"},
      {"POST", users + ada + "/link-cloud", R"({"remote_user_id": 5, "access_token": "t"})"},
      {"POST", users + ada + "/link-cloud", R"({"remote_user_id": "r", "access_token": "t", "cloud_email": []})"},
      {"POST", users + ada + "/link-cloud", R"({"remote_user_id": "remote-bob", "access_token": "t"})", 200,
       "Ce compte cloud est déjà lié au profil 'Bob \"the\" 'Quoted''"},
      {"POST", users + "no-such-user/link-cloud", R"({"remote_user_id": "remote-bob", "access_token": "t"})", 200,
       "Ce compte cloud est déjà lié au profil 'Bob \"the\" 'Quoted''"},
      {"POST", users + QUOTED_ID + "/link-cloud", R"({"remote_user_id": "new", "access_token": "t"})", 200,
       "Profil local non trouvé"},
      {"POST", users + LONG_ID + "/unlink-cloud", std::nullopt, 200, "Profil local non trouvé"},
      {"POST", users + PATH_ID + "/unlink-cloud", std::nullopt, 200, "Profil local non trouvé"},
      {"DELETE", users + PATH_ID, std::nullopt, 200, "User not found"},
  };
  table.insert(table.end(), rows.begin(), rows.end());
  expect_refused_without_change(table);
}

}  // namespace
}  // namespace quelzo::adapters
