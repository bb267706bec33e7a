// The cloud-link and proxy groups against the fake online service, with profiles in a temporary database.
#include <gtest/gtest.h>

#include "quelzo/adapters/routes/auth_routes.hpp"
#include "quelzo/adapters/routes/proxy_routes.hpp"
#include "quelzo/infrastructure/match_store.hpp"
#include "route_group_fixture.hpp"
#include "support/fake_online_service.hpp"

namespace quelzo::adapters {
namespace {
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::BadRequest;
using testing::eventually;

// The order of the members matters. The temporary directory is declared first and so removed last,
// after the database inside it; the fake service precedes auth, which is given its address; the
// served app is declared after everything its routes refer to.
class CloudRoutes : public ::testing::Test {
 protected:
  // The profile and history stores each get a function that opens a session, and its captured
  // shared pointer keeps the database alive as long as they need it. The backend and the OAuth
  // address both point at the one fake service.
  CloudRoutes()
      : cloud({{"acc-ada", "ada@example.org", "secret"}, {"acc-bob", "bob@example.org", "hunter2"}}),
        database(infrastructure::LocalDatabase::open(tmp.path() / "quelzo.db")),
        profiles([db = database] { return db->session(); }),
        history([db = database] { return db->session(); }),
        matches({.store = std::make_shared<infrastructure::DbMatchStore>(database)}),
        service(std::make_shared<infrastructure::HttpOnlineService>()),
        auth({service, std::make_shared<infrastructure::HttpCallbackListener>(), nullptr},
             {.backend_url = cloud.url(), .oauth_url = cloud.url(), .timeouts = timeouts()}),
        callback_port(support::free_loopback_port()),
        app(CorsPolicy::for_product(5001, 5173, ""), HttpLimits{}) {
    // The routes are registered before the app is served, which is why served is a pointer filled
    // in last and not a plain member.
    routes::setup_auth_routes(app.router(), auth, profiles, {.local_ip = "127.0.0.1", .callback_port = callback_port});
    routes::setup_user_routes(app.router(), profiles, history, auth, matches);
    routes::setup_proxy_routes(app.router(), auth, *service);
    served = std::make_unique<testing::ServedApp>(app);
  }
  ~CloudRoutes() override {
    // A sign-in still waiting ends, so that its thread leaves the manager alone.
    try {
      // With nobody listening on the port the request throws, and the handler has to swallow that:
      // an exception leaving a destructor would end the whole test program.
      testing::raw_request(callback_port, "GET /callback HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      std::this_thread::sleep_for(50ms);
    } catch (const std::runtime_error&) {  // none was waiting
    }
  }
  // The proxy limit of 500 ms is well below the 2 s delay injected in the proxy test, so that case
  // times out quickly. The other timeouts keep their defaults.
  static application::CloudTimeouts timeouts() {
    application::CloudTimeouts t;
    t.proxy = 500ms;
    t.callback_wait = 20s;
    return t;
  }

  // Leaves the HTTP status in last_status without checking it, since several tests expect a
  // refusal. Parsing into ordered_json keeps the keys as they were sent, so comparing dump() also
  // pins their order. A body that is not JSON throws.
  ordered_json call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto client = served->client();
    auto res = method == "GET" ? client.Get(path) : client.Post(path, body, "application/json");
    if (!res) throw std::runtime_error("no answer from " + path);
    last_status = res->status;
    return ordered_json::parse(res->body);
  }
  // A profile linked to the account with a token the service accepts.
  std::string linked_profile(const std::string& name, const std::string& account, const std::string& email) {
    // The link is only stored here; the profile is not activated, so a test that needs a
    // connection must post the activation itself.
    const auto profile = profiles.create(name, "#000000", false);
    profiles.set_cloud_link(profile.id, account, email, cloud.issue_token(email));
    return profile.id;
  }
  // The browser's part of a sign-in: the page at the address, and the callback it is sent back to, once the
  // listener is up.
  void browse(const std::string& auth_url) {
    // Cuts the service's base address off the front, so auth_url has to begin with cloud.url().
    const std::string path = auth_url.substr(cloud.url().size());
    httplib::Client browser("127.0.0.1", cloud.port());
    browser.set_follow_location(true);
    // Any HTTP answer counts, even an error status. A redirect to a callback port where nothing
    // listens yet gives no answer, so the whole visit is repeated until it does. A failed ASSERT
    // leaves only this helper; the calling test goes on.
    ASSERT_TRUE(eventually([&] { return static_cast<bool>(browser.Get(path)); })) << path;
  }

  support::TempDir tmp;
  support::FakeOnlineService cloud;
  std::shared_ptr<infrastructure::LocalDatabase> database;
  infrastructure::DbProfileStore profiles;
  infrastructure::DbHistoryRecords history;
  application::MatchService matches;
  std::shared_ptr<infrastructure::HttpOnlineService> service;
  application::RemoteAuthManager auth;
  int callback_port;
  HttpApplication app;
  std::unique_ptr<testing::ServedApp> served;
  int last_status = 0;
};

// Follows one profile from no connection to a connected one and back. The full dumps fix the set
// of fields and their order, not just the values.
TEST_F(CloudRoutes, ActivationUsesTheStoredTokenWhenTheBodyCarriesNone) {
  EXPECT_EQ(call("GET", "/api/auth/status").dump(),
            R"({"connected":false,"has_cloud_link":false,"email":null,"error":null,"active_profile_id":null,"backend_configured":true})");
  const std::string ada = linked_profile("Ada", "acc-ada", "ada@example.org");
  EXPECT_EQ(call("POST", "/api/profile/activate", R"({"profile_id": ")" + ada + R"("})").dump(),
            R"({"connected":true,"has_cloud_link":true,"email":"ada@example.org","error":null})");
  auto status = call("GET", "/api/auth/status");
  EXPECT_EQ(status["active_profile_id"], ada);
  EXPECT_EQ(status["connected"], true);

  // A token given in the body is the one used.
  status = call("POST", "/api/profile/activate", R"({"profile_id": ")" + ada + R"(", "cloud_refresh_token": "not-valid"})");
  // The refused token costs the connection but not the link: the profile still has its account, so
  // has_cloud_link stays true.
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["has_cloud_link"], true);
  // A profile without a stored token, or none at all.
  const auto plain = profiles.create("Plain", "#000000", false);
  // An unlinked profile and an unknown id must give the same two values, so the client sees no
  // difference between them here.
  for (const auto& id : {plain.id, std::string("no-such-profile")}) {
    status = call("POST", "/api/profile/activate", R"({"profile_id": ")" + id + R"("})");
    EXPECT_EQ(status["connected"], false) << id;
    EXPECT_EQ(status["has_cloud_link"], false) << id;
  }

  EXPECT_EQ(call("POST", "/api/profile/deactivate").dump(), R"({"status":"ok","message":"Profile deactivated"})");
  EXPECT_EQ(call("GET", "/api/auth/status")["active_profile_id"], nullptr);
  // With no active profile left there is nothing to reconnect, even though Ada's stored token is
  // still there.
  EXPECT_EQ(call("POST", "/api/profile/retry-connection")["connected"], false);
}

// The inactive profile is unlinked first: Ada must still be active after that, which would show a
// route that deactivates whatever profile is current.
TEST_F(CloudRoutes, UnlinkingTheActiveProfileDeactivatesItAndOnlyThat) {
  const std::string ada = linked_profile("Ada", "acc-ada", "ada@example.org");
  const std::string bob = linked_profile("Bob", "acc-bob", "bob@example.org");
  call("POST", "/api/profile/activate", R"({"profile_id": ")" + ada + R"("})");
  call("POST", "/api/users/" + bob + "/unlink-cloud");
  EXPECT_EQ(call("GET", "/api/auth/status")["active_profile_id"], ada);
  call("POST", "/api/users/" + ada + "/unlink-cloud");
  EXPECT_EQ(call("GET", "/api/auth/status")["active_profile_id"], nullptr);
  EXPECT_EQ(call("GET", "/api/auth/status")["connected"], false);
}

TEST_F(CloudRoutes, PasswordLogin) {
  // An empty message means that the wording is not fixed; the answer must then merely carry some
  // text.
  struct Case {
    std::string body;
    std::string message;
    bool success;
  };
  for (const auto& c : std::vector<Case>{
           {"{}", "Email et mot de passe requis", false},
           {R"({"email": "ada@example.org", "password": ""})", "Email et mot de passe requis", false},
           {R"({"email": "ada@example.org", "password": "wrong"})", "", false},
           {R"({"email": "ada@example.org", "password": "secret"})", "Connexion réussie", true},
       }) {
    SCOPED_TRACE(c.body);
    const auto answer = call("POST", "/api/rizizodad/login", c.body);
    EXPECT_EQ(answer["success"], c.success);
    if (!c.message.empty()) { EXPECT_EQ(answer["message"], c.message); }
    EXPECT_FALSE(answer["message"].get<std::string>().empty());
    if (c.success) {
      EXPECT_EQ(answer["credentials"]["remote_user_id"], "acc-ada");
      EXPECT_EQ(answer["credentials"]["email"], "ada@example.org");
      EXPECT_FALSE(answer["credentials"]["access_token"].get<std::string>().empty());
    }
  }
  // The password reaches nothing but the service.
  EXPECT_EQ(call("GET", "/api/auth/status")["active_profile_id"], nullptr);
}

// Reading with the sign-in's own id uses the outcome up, so the order of the reads matters: the
// anonymous ones come first and the owner's read comes after them.
TEST_F(CloudRoutes, BrowserSignInEndsInItsOutcomeWhichOnlyItsOwnerReadsOnce) {
  EXPECT_EQ(call("GET", "/api/rizizodad/google/status").dump(), R"({"status":"idle","result":null})");
  auto started = call("GET", "/api/rizizodad/google");
  ASSERT_EQ(started["success"], true) << started.dump();
  EXPECT_EQ(started["message"], "Ouvrez le lien pour vous connecter");
  const std::string id = started["sign_in_id"];
  EXPECT_EQ(id.size(), 32u);
  const std::string mine = "/api/rizizodad/google/status?sign_in_id=" + id;
  EXPECT_EQ(call("GET", mine).dump(), R"({"status":"pending","result":null})");
  browse(started["auth_url"]);
  // Polls without the id on purpose. Polling with it would consume the outcome on the first
  // success, and the checks below would find idle.
  ASSERT_TRUE(eventually([&] { return call("GET", "/api/rizizodad/google/status")["status"] == "success"; }));
  // Anyone else: the status and the e-mail, never the token.
  for (const auto* other : {"/api/rizizodad/google/status", "/api/rizizodad/google/status?sign_in_id=0123",
                            "/api/rizizodad/google/status?sign_in_id="})
    EXPECT_EQ(call("GET", other).dump(), R"({"status":"success","result":{"email":"ada@example.org"}})");
  // The one read that carries the token. It also clears the outcome, so every later check must use
  // this saved copy.
  const auto result = call("GET", mine)["result"];
  EXPECT_EQ(result["remote_user_id"], "acc-ada");
  EXPECT_EQ(result["email"], "ada@example.org");
  // rfind with position 0 can match only at the start, so this is a test for the prefix.
  EXPECT_EQ(result["access_token"].get<std::string>().rfind("tok-", 0), 0u);
  // Read once: forgotten.
  EXPECT_EQ(call("GET", mine).dump(), R"({"status":"idle","result":null})");
  EXPECT_EQ(call("GET", "/api/rizizodad/google/status").dump(), R"({"status":"idle","result":null})");

  // Refused in the browser.
  started = call("GET", "/api/rizizodad/google");
  ASSERT_EQ(started["success"], true);
  // Works because the address already has a query to append to; the extra parameter makes the fake
  // service refuse the sign-in.
  browse(started["auth_url"].get<std::string>() + "&deny=1");
  const std::string denied = "/api/rizizodad/google/status?sign_in_id=" + started["sign_in_id"].get<std::string>();
  ASSERT_TRUE(eventually([&] { return call("GET", "/api/rizizodad/google/status")["status"] == "error"; }));
  EXPECT_EQ(call("GET", "/api/rizizodad/google/status").dump(), R"({"status":"error","result":null})");
  // The reason for the refusal goes to the owner alone: the read without an id just above got the
  // error status with a null result.
  EXPECT_EQ(call("GET", denied)["result"], "Erreur Google: access_denied");
}

TEST_F(CloudRoutes, ASecondSignInEndsTheFirstWhoseOutcomeNeverShows) {
  const auto first = call("GET", "/api/rizizodad/google");
  ASSERT_EQ(first["success"], true);
  // Switched before either address is visited, so the account expected at the end is Bob's.
  cloud.set_google_account("bob@example.org");
  const auto second = call("GET", "/api/rizizodad/google");
  ASSERT_EQ(second["success"], true) << second.dump();
  EXPECT_NE(first["sign_in_id"], second["sign_in_id"]);
  // The first listener is gone: the port now belongs to the second one, still pending.
  EXPECT_EQ(call("GET", "/api/rizizodad/google/status")["status"], "pending");
  // The first sign-in's address carries its own state: the second listener refuses it and goes on waiting.
  browse(first["auth_url"]);
  // Still pending after the visit to the first address: a callback with a foreign state neither
  // completes nor fails the sign-in that is waiting.
  EXPECT_EQ(call("GET", "/api/rizizodad/google/status")["status"], "pending");
  browse(second["auth_url"]);
  // Waits for any end, not for success alone, so a failure shows up at once in the printed outcome
  // below instead of as a timeout.
  ASSERT_TRUE(eventually([&] { return call("GET", "/api/rizizodad/google/status")["status"] != "pending"; }));
  // Leaves time for a late outcome of the first sign-in to appear; without the pause, one that
  // overwrote the second's could be missed.
  std::this_thread::sleep_for(200ms);
  const auto outcome =
      call("GET", "/api/rizizodad/google/status?sign_in_id=" + second["sign_in_id"].get<std::string>());
  EXPECT_EQ(outcome["status"], "success") << outcome.dump();
  EXPECT_EQ(outcome["result"]["remote_user_id"], "acc-bob");
  // The second outcome was used up by the read above, and the first one's id must not bring
  // anything back.
  EXPECT_EQ(call("GET", "/api/rizizodad/google/status?sign_in_id=" + first["sign_in_id"].get<std::string>()).dump(),
            R"({"status":"idle","result":null})");
}

// Starts with no active profile, then activates one for the rest of the test. The fake service
// records the requests it gets, so both the answers to the client and what was passed on can be
// checked.
TEST_F(CloudRoutes, ProxyRoutesPassTheServicesAnswersAndFailuresThrough) {
  // Not connected: refused without a call.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/challenges/today"}, {"GET", "/api/challenges/can-play/first_to_50"},
           {"POST", "/api/challenges/validate"}, {"GET", "/api/leaderboards/first_to_50/weekly"}}) {
    const auto answer = call(method, path, "{}");
    EXPECT_EQ(answer["status"], "error");
    // The two groups word the refusal differently, so the expected text is chosen by the path.
    EXPECT_EQ(answer["message"], path.find("leaderboards") != std::string::npos
                                     ? "Non connecté au cloud - RizizOdad requis pour le classement online"
                                     : "Non connecté au cloud - RizizOdad requis pour les challenges");
  }
  // An error answer alone would not show where the refusal came from; the empty record shows that
  // the request was never passed on.
  EXPECT_TRUE(cloud.requests("GET /api/challenges/today").empty());

  call("POST", "/api/profile/activate", R"({"profile_id": ")" + linked_profile("Ada", "acc-ada", "ada@example.org") + R"("})");
  EXPECT_EQ(call("GET", "/api/challenges/today").dump(), R"({"game_type":"max_points_shots","id":"challenge-today","nb_rounds":1})");
  // The encoded question mark has to survive the trip. Passed on decoded, "a?b..c" would split
  // into a path ending in "a" and a query; so the recorded target must still hold %3F while the
  // service reads the name as "a?b..c".
  EXPECT_EQ(call("GET", "/api/challenges/can-play/a%3Fb..c")["game_type"], "a?b..c");
  EXPECT_EQ(cloud.requests("GET /api/challenges/can-play/{game_type}").back().target, "/api/challenges/can-play/a%3Fb..c");
  EXPECT_EQ(call("GET", "/api/leaderboards/first_to_50/weekly")["period"], "weekly");
  const auto sent = cloud.requests("GET /api/leaderboards/{game_type}/{period}").back();
  // The client gave no limit, so the 50 was added on the way. The next call shows that a given 500
  // goes through as it is, and the one after it that "abc" is refused with 422.
  EXPECT_EQ(sent.target, "/api/leaderboards/first_to_50/weekly?limit=50");
  EXPECT_EQ(sent.header("Authorization").rfind("Bearer ", 0), 0u);
  call("GET", "/api/leaderboards/x/weekly?limit=500");
  EXPECT_EQ(cloud.requests("GET /api/leaderboards/{game_type}/{period}").back().target, "/api/leaderboards/x/weekly?limit=500");
  call("GET", "/api/leaderboards/x/weekly?limit=abc");
  EXPECT_EQ(last_status, 422);

  // An injection status of 0 marks a case without any injection: the message then has to come from
  // the service's ordinary answer. An empty injection is still injected, with its default values.
  struct Case {
    std::string call_key, method, path, body;
    support::FakeInjection injection;
    std::string message;
  };
  // The same 400 reads differently by route: a plain server error for the challenge of the day, an
  // invalid game type for the leaderboard, and for a validation the service's own detail if the
  // body has one, otherwise a general text.
  const std::vector<Case> cases{
      {"GET /api/challenges/today", "GET", "/api/challenges/today", "", {}, "Erreur serveur (500)"},
      {"GET /api/challenges/today", "GET", "/api/challenges/today", "", {.status = 401}, "Session expirée - veuillez re-lier votre compte"},
      {"GET /api/challenges/today", "GET", "/api/challenges/today", "", {.status = 400}, "Erreur serveur (400)"},
      {"GET /api/challenges/today", "GET", "/api/challenges/today", "", {.fault = support::FakeFault::DELAY, .delay = 2s},
       "Délai d'attente dépassé"},
      {"GET /api/leaderboards/{game_type}/{period}", "GET", "/api/leaderboards/x/y", "", {.status = 400, .body = "{}"},
       "Type de jeu invalide"},
      {"GET /api/leaderboards/{game_type}/{period}", "GET", "/api/leaderboards/x/yearly", "", {.status = 0}, "Invalid period"},
      {"POST /api/challenges/validate", "POST", "/api/challenges/validate", R"({"match_id": "m"})", {.status = 0},
       "Match non trouvé"},
      {"POST /api/challenges/validate", "POST", "/api/challenges/validate", "{}", {.status = 400, .body = "{}"},
       "Erreur de validation"},
      {"POST /api/challenges/validate", "POST", "/api/challenges/validate", "{}",
       {.status = 400, .body = R"({"detail": "Score trop haut"})"}, "Score trop haut"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.message);
    // Clears first, so that the previous case's fault cannot answer in place of this one, above
    // all in the cases that inject nothing.
    cloud.clear_injections();
    if (c.injection.status != 0) cloud.inject(c.call_key, c.injection);
    const auto answer = call(c.method, c.path, c.body);
    // Failures of the service reach the client as HTTP 200 with the error in the body, so a client
    // has to read the status field.
    EXPECT_EQ(last_status, 200);
    EXPECT_EQ(answer["status"], "error");
    EXPECT_EQ(answer["message"], c.message);
  }
  cloud.clear_injections();
  // The validation body goes on as the client sent it.
  call("POST", "/api/challenges/validate", R"({"match_id": "m", "final_score": 42, "final_time": null})");
  // Compared as parsed JSON, so spacing and the order of keys do not matter, but the null
  // final_time must still be there and not be dropped.
  EXPECT_EQ(nlohmann::json::parse(cloud.requests("POST /api/challenges/validate").back().body),
            nlohmann::json::parse(R"({"match_id": "m", "final_score": 42, "final_time": null})"));
}

// Ada is linked but never activated, so there is a stored token that a bad request could damage.
TEST_F(CloudRoutes, BadInputIsRefusedAndChangesNothing) {
  const std::string ada = linked_profile("Ada", "acc-ada", "ada@example.org");
  // Rows without a status rely on the default of BadRequest. The two with 200 are well-formed
  // requests whose profile_id is missing or empty, answered with a message instead of an HTTP
  // error.
  const std::vector<BadRequest> table{
      {"POST", "/api/profile/activate", std::nullopt},
      {"POST", "/api/profile/activate", "[]"},
      {"POST", "/api/profile/activate", R"({"profile_id": 5})"},
      {"POST", "/api/profile/activate", R"({"profile_id": "x", "cloud_refresh_token": 7})"},
      {"POST", "/api/profile/activate", "{}", 200, "profile_id is required"},
      {"POST", "/api/profile/activate", R"({"profile_id": ""})", 200, "profile_id is required"},
      {"POST", "/api/rizizodad/login", std::nullopt},
      {"POST", "/api/rizizodad/login", "\"ada\""},
      {"POST", "/api/rizizodad/login", R"({"email": ["ada"], "password": "x"})"},
      {"POST", "/api/challenges/validate", std::nullopt},
      {"POST", "/api/challenges/validate", "[1]"},
      {"GET", "/api/leaderboards/a/b?limit=1.5"},
  };
  for (const auto& r : table) {
    SCOPED_TRACE(testing::describe(r));
    // Taken anew for each row, so a change is pinned on the request that caused it.
    const auto before = call("GET", "/api/auth/status");
    // A row without a body is sent with an empty one, which is a different case from the empty
    // object "{}".
    const auto answer = call(r.method, r.path, r.body.value_or(""));
    EXPECT_EQ(last_status, r.status);
    if (r.status == 200) { EXPECT_EQ(answer["message"], r.message); }
    EXPECT_EQ(call("GET", "/api/auth/status"), before);
  }
  // The malformed validations must be stopped before the proxy, so the service has seen none of
  // them.
  EXPECT_TRUE(cloud.requests("POST /api/challenges/validate").empty());
  EXPECT_EQ(profiles.get(ada)->cloud_refresh_token.has_value(), true);
}

}  // namespace
}  // namespace quelzo::adapters
