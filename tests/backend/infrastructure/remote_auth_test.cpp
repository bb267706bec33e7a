// Profile activation, password and browser sign-in against the fake online service, through the real HTTP client
// and callback listener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "backend/infrastructure/cloud_test_support.hpp"
#include "quelzo/infrastructure/cloud_services.hpp"

namespace quelzo::infrastructure::testing {
namespace {

using application::CloudCredentials;
using application::ConnectionStatus;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Tests share the fake service and the auth manager of the base fixture. The sign-in needs two
// sides at once, since the wait blocks until a request arrives, and callback() plays the browser's
// side of it.
class RemoteAuthTest : public CloudTest {
 protected:
  // The wait expects this value, and callback() adds it to each target, so the tests that use the
  // helper get past the state check and reach what they are about.
  static constexpr const char* STATE = "5f0c2a";

  // Runs the wait on its own thread, sends the callback request with the sign-in's state, and gives the status it
  // got with the outcome.
  std::pair<int, application::Outcome<CloudCredentials>> callback(const std::string& target,
                                                                  std::string* page = nullptr) {
    const int port = support::free_loopback_port();
    // Runs on its own thread because the call does not return before a callback is accepted or its
    // time is over.
    auto waiting = std::async(std::launch::async, [&] { return auth.wait_for_google_callback(port, STATE); });
    int status = 0;
    httplib::Client client("http://127.0.0.1:" + std::to_string(port));
    // Uses "?" or "&" depending on whether the target already has a query: "/" becomes
    // "/?state=5f0c2a", and "/callback?other=1" becomes "/callback?other=1&state=5f0c2a".
    const std::string with_state = target + (target.find('?') == std::string::npos ? "?" : "&") + "state=" + STATE;
    // The listener may not be up yet, so a request without an answer is repeated every 5 ms, up to
    // 200 times. Any answer, even a 404, sets the status and ends the loop, so the listener gets
    // one complete request.
    for (int attempt = 0; attempt < 200 && status == 0; ++attempt) {
      if (const auto result = client.Get(with_state)) {
        status = result->status;
        if (page) *page = result->body;
        EXPECT_EQ(result->get_header_value("Content-Type"), status == 404 ? "" : "text/html");
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    // get() waits for the sign-in to end. If no request was answered the status is still 0, and
    // the outcome is the one of a wait that ran out.
    return {status, waiting.get()};
  }
};

// A missing token and an empty one mean the same thing: the profile becomes active, the status
// stays at its default, and a retry has nothing to check either.
TEST_F(RemoteAuthTest, ActivationWithoutTokenIsLocalModeWithoutAnyCall) {
  LogCapture log("application.remote_auth");
  for (const auto& token : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    EXPECT_EQ(auth.activate_profile("p1", token, ANN_EMAIL), ConnectionStatus{});
    EXPECT_EQ(auth.active_profile_id(), "p1");
  }
  EXPECT_EQ(log.count(INFO, "Profile p1 activated in local mode (no RizizOdad)"), 2u);
  EXPECT_THAT(fake.requests(), IsEmpty());
  EXPECT_EQ(auth.retry_connection(), ConnectionStatus{});
  EXPECT_THAT(fake.requests(), IsEmpty());
}

TEST_F(RemoteAuthTest, AValidTokenConnectsAndGivesTheBearerHeaders) {
  LogCapture log("application.remote_auth");
  const auto token = fake.issue_token(ANN_EMAIL);
  EXPECT_EQ(auth.activate_profile("p1", token, ANN_EMAIL), (ConnectionStatus{true, true, ANN_EMAIL, std::nullopt}));
  EXPECT_TRUE(auth.is_connected());
  EXPECT_EQ(auth.get_connection_status(), (ConnectionStatus{true, true, ANN_EMAIL, std::nullopt}));
  EXPECT_EQ(auth.current_user()->at("id"), ANN_ID);
  // The headers carry the very token that was checked, and the request recorded by the fake shows
  // that the check sent it in the same form.
  EXPECT_EQ(auth.get_auth_headers(), (RemoteAuthManager::Headers{{"Authorization", "Bearer " + token}}));
  EXPECT_TRUE(log.contains(INFO, std::string("RizizOdad validated for ") + ANN_EMAIL));
  EXPECT_EQ(fake.requests().at(0).header("Authorization"), "Bearer " + token);

  auth.deactivate_profile();
  EXPECT_TRUE(log.contains(INFO, "Profile deactivated"));
  // Deactivating clears the status, the profile and the headers together, so no later call can go
  // out with the old token.
  EXPECT_EQ(auth.get_connection_status(), ConnectionStatus{});
  EXPECT_EQ(auth.active_profile_id(), std::nullopt);
  EXPECT_THAT(auth.get_auth_headers(), IsEmpty());
}

// A refused token is not thrown away: the profile stays linked, and the same token is tried again
// by retry_connection().
TEST_F(RemoteAuthTest, AnExpiredTokenKeepsTheLinkOfflineUntilARetrySucceeds) {
  LogCapture log("application.remote_auth");
  const auto token = fake.issue_token(ANN_EMAIL);
  // The fault applies to one request, so activation gets the 401 and the retry below reaches the
  // normal answer.
  fake.inject("GET /api/users/me", {.fault = FakeFault::STATUS, .status = 401}, 1);
  EXPECT_EQ(auth.activate_profile("p1", token, ANN_EMAIL),
            (ConnectionStatus{false, true, ANN_EMAIL, "Session expirée - veuillez re-lier votre compte"}));
  EXPECT_TRUE(log.contains(WARN, std::string("RizizOdad expired or invalid for ") + ANN_EMAIL));
  // Without the e-mail while not connected, and no headers.
  EXPECT_EQ(auth.get_connection_status(), (ConnectionStatus{false, true, std::nullopt, std::nullopt}));
  EXPECT_THAT(auth.get_auth_headers(), IsEmpty());

  EXPECT_EQ(auth.retry_connection(), (ConnectionStatus{true, true, ANN_EMAIL, std::nullopt}));
  EXPECT_TRUE(auth.is_connected());
}

TEST_F(RemoteAuthTest, AnUnconfiguredServiceSaysSoWithoutAnyCall) {
  // Empty options leave both base URLs unset. The HTTP client is the fixture's own, so the test
  // can go on to check that the fake service received nothing.
  RemoteAuthManager unconfigured({http, std::make_shared<HttpCallbackListener>(), browser}, {});
  EXPECT_FALSE(unconfigured.is_configured());
  EXPECT_EQ(unconfigured.activate_profile("p1", "some-token", ANN_EMAIL),
            (ConnectionStatus{false, true, ANN_EMAIL, "Backend non configuré"}));
  EXPECT_FALSE(unconfigured.can_reach_backend());
  EXPECT_EQ(unconfigured.login_with_password(ANN_EMAIL, ANN_PASSWORD).error(), "Backend non configuré");
  // The sign-in address has its own base URL, apart from the backend's, and so its own message
  // when it is not set.
  EXPECT_EQ(unconfigured.get_google_auth_url().error(), "OAuth non configuré");
  EXPECT_THAT(fake.requests(), IsEmpty());
}

// Logging in takes two requests: the form gives a token, and a second call with that token gives
// the account's id and e-mail.
TEST_F(RemoteAuthTest, PasswordLoginGivesTheAccountsCredentialsAndSendsAForm) {
  const auto result = auth.login_with_password(ANN_EMAIL, ANN_PASSWORD);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->remote_user_id, ANN_ID);
  EXPECT_EQ(result->email, ANN_EMAIL);
  EXPECT_THAT(result->access_token, HasSubstr("tok-"));
  const auto login = fake.requests("POST /api/auth/jwt/login").at(0);
  EXPECT_EQ(login.header("Content-Type"), "application/x-www-form-urlencoded");
  // Form encoding has to escape reserved characters: "@" becomes %40 and "!" becomes %21. Sent as
  // they are, some characters in a password would change the meaning of the form.
  EXPECT_EQ(login.body, "username=ann%40example.com&password=ann-Pa55word%21");
  EXPECT_EQ(fake.requests("GET /api/users/me").at(0).header("Authorization"), "Bearer " + result->access_token);
  // The active profile is not touched.
  EXPECT_EQ(auth.active_profile_id(), std::nullopt);

  // Bad credentials come back as a message in the outcome rather than as an exception.
  EXPECT_EQ(auth.login_with_password(ANN_EMAIL, "wrong").error(), "Email ou mot de passe incorrect");
}

TEST_F(RemoteAuthTest, GoogleAuthUrlCarriesTheCallbackPortAndHost) {
  const auto url = auth.get_google_auth_url(4321, "192.168.1.20");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, fake.url() + "/fake-google/authorize?callback_port=4321&callback_host=192.168.1.20");
  const auto request = fake.requests().at(0);
  EXPECT_EQ(request.target, "/api/auth/google/authorize-desktop?callback_port=4321&callback_host=192.168.1.20");
  EXPECT_TRUE(auth.get_google_auth_url(4321));
  // Without a host the parameter is left out altogether, not sent empty. The indexes 0 and 1
  // follow the order of the two calls above.
  EXPECT_EQ(fake.requests().at(1).target, "/api/auth/google/authorize-desktop?callback_port=4321");
}

TEST_F(RemoteAuthTest, TheCallbackServesOneRequestWithItsPageAndGivesItsOutcome) {
  struct Case {
    std::string name;
    std::string target;
    int status;
    std::string outcome;  // "remote id|email|token" on success, else the message
  };
  const std::vector<Case> cases = {
      {"token with everything", "/callback?token=T1&email=e%40x.org&user_id=u1&token=T2", 200, "u1|e@x.org|T1"},
      {"any path", "/some/other/path?user_id=u2&token=T3", 200, "u2||T3"},
      {"error", "/callback?error=access_denied", 400, "Erreur Google: access_denied"},
      {"neither key", "/callback?other=1", 404, "Aucun token reçu"},
      {"no query", "/", 404, "Aucun token reçu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string page;
    const auto [status, outcome] = callback(c.target, &page);
    EXPECT_EQ(status, c.status);
    // Folds both results into one string so that a single table column can describe them: "u2||T3"
    // is a success without an e-mail, and other text is the error message.
    EXPECT_EQ(outcome ? outcome->remote_user_id + "|" + outcome->email + "|" + outcome->access_token : outcome.error(),
              c.outcome);
    if (c.status == 404) {
      EXPECT_THAT(page, IsEmpty());
    }
  }
}

// A client socket on the loopback address at the port, or -1.
int connect_to(int port) {
  // Ownership of the descriptor passes to the caller, who has to close it. The loop gives the
  // listener time to come up, since it is started on another thread.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
    std::this_thread::sleep_for(5ms);
  }
  ::close(fd);
  return -1;
}

// A request with the wrong state is answered but does not end the wait, and idle or unfinished
// connections must not keep the real callback from being served.
TEST_F(RemoteAuthTest, OnlyTheCallbackThatBringsTheStateBackCountsAndHostileOnesChangeNothing) {
  const int port = support::free_loopback_port();
  auto waiting = std::async(std::launch::async, [&] { return auth.wait_for_google_callback(port, STATE); });
  // A slow client holding a connection with half a request, and then many more connections.
  const int loris = connect_to(port);
  ASSERT_GE(loris, 0);
  // The blank line that ends the headers is missing, so the request never becomes complete. Its
  // state is right, yet its token must not be taken.
  const std::string half = std::string("GET /cb?state=") + STATE + "&token=LORIS HTTP/1.1\r\nHost: x\r\n";
  // MSG_NOSIGNAL turns a connection closed by the other side into an error return; otherwise the
  // signal would end the whole test process.
  ASSERT_EQ(::send(loris, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  std::vector<int> held;
  for (int i = 0; i < 40; ++i) held.push_back(connect_to(port));

  httplib::Client client("http://127.0.0.1:" + std::to_string(port));
  // Bounds each request to two seconds without data, so a listener kept busy by the held
  // connections fails the test instead of hanging it.
  client.set_read_timeout(2s);
  struct Case {
    std::string name;
    std::string target;
  };
  // In the last case the right value is present, but the first state is another one, so the
  // request is refused: a second state cannot make up for the first.
  const std::vector<Case> refused = {
      {"no state", "/cb?token=ATTACKER&user_id=x&email=y"},
      {"another state", "/cb?state=0000&token=ATTACKER&user_id=x&email=y"},
      {"the state twice, another first", std::string("/cb?state=0000&state=") + STATE + "&token=ATTACKER"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto answer = client.Get(c.target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_THAT(answer->body, HasSubstr(application::FOREIGN_CALLBACK_MESSAGE));
  }
  // A 1 MiB token is refused before it is read whole.
  const auto huge = client.Get(std::string("/cb?state=") + STATE + "&token=" + std::string(1024 * 1024, 'T'));
  // The listener may close the connection while the client is still sending, and then there is no
  // answer to look at. If one arrives, it has to be 431.
  if (huge) {
    EXPECT_EQ(huge->status, 431);
  }
  // A wait of zero just asks whether the sign-in is still running, which it must be after the
  // refusals above.
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "a refused callback ended the sign-in";

  const auto good = client.Get(std::string("/cb?state=") + STATE + "&token=GOOD&user_id=u1");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
  const auto outcome = waiting.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->access_token, "GOOD");
  // The listener ended with its sign-in: the slow client's connection is closed, the port refuses new ones.
  char byte = 0;
  // recv gives 0 when the other side closed and -1 when it reset the connection; both are
  // accepted. A positive value would mean that the unfinished request had been answered.
  EXPECT_LE(::recv(loris, &byte, 1, 0), 0);
  ::close(loris);
  for (const int fd : held) ::close(fd);
  // The state is right this time, so the request can fail just because the port is no longer
  // listening.
  EXPECT_FALSE(client.Get(std::string("/cb?state=") + STATE + "&token=LATE"));
}

TEST_F(RemoteAuthTest, TheCallbackPagesAreTheSuccessAndTheEscapedErrorPages) {
  std::string page;
  callback("/cb?token=abc&user_id=u", &page);
  EXPECT_EQ(page, application::callback_success_page());
  // Fixed texts, colours and times that the success page has to contain, so a change to the page's
  // look shows up here.
  for (const auto* text : {"Compte lie avec succes!", "#4ade80", "Fermeture automatique...", "#94a3b8", "#1a1a2e",
                           "padding: 50px", "sans-serif", "1500"})
    EXPECT_THAT(page, HasSubstr(text));

  // The error text is decoded from the query first and escaped for HTML afterwards: %3C becomes
  // "<" and then "&lt;" in the page.
  const auto [status, outcome] =
      callback("/cb?error=%3Cscript%3Ealert(%27x%27)%3C%2Fscript%3E%20%26%20%22quoted%22", &page);
  EXPECT_EQ(status, 400);
  EXPECT_THAT(page, HasSubstr("Erreur de liaison"));
  EXPECT_THAT(page, HasSubstr("#e74c3c"));
  EXPECT_THAT(page, HasSubstr("<p>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;quoted&quot;</p>"));
  EXPECT_THAT(page, Not(HasSubstr("<script>alert")));
  // The outcome holds the decoded text without HTML escapes, because escaping belongs to the page
  // and not to the message.
  EXPECT_EQ(outcome.error(), "Erreur Google: <script>alert('x')</script> & \"quoted\"");
}

// The lookup fills gaps but does not decide the result. With a valid token it supplies the id and
// e-mail; when it fails, the id stays empty and the e-mail of the callback is kept.
TEST_F(RemoteAuthTest, ACallbackWithoutUserIdLooksTheAccountUpAndSucceedsEvenWhenThatFails) {
  const auto token = fake.issue_token(BOB_EMAIL);
  auto [status, found] = callback("/cb?token=" + token);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (CloudCredentials{BOB_ID, BOB_EMAIL, token}));
  EXPECT_EQ(fake.requests("GET /api/users/me").back().header("Authorization"), "Bearer " + token);

  auto [status2, unknown] = callback("/cb?token=not-a-valid-token&email=typed%40x.org");
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(*unknown, (CloudCredentials{"", "typed@x.org", "not-a-valid-token"}));
}

// Covers the two ways in which a wait ends without any request: its time runs out, or it cannot
// listen at all. Both return an error outcome, so the caller needs no exception handling.
TEST_F(RemoteAuthTest, TheWaitEndsWithoutTokenAfterItsTimeAndWhenThePortIsHeld) {
  LogCapture log("application.remote_auth");
  const int port = support::free_loopback_port();
  EXPECT_EQ(auth.wait_for_google_callback(port, STATE).error(), "Aucun token reçu");
  EXPECT_TRUE(log.contains(INFO, "Waiting for OAuth callback on port " + std::to_string(port) + "..."));

  // A plain listener on the port, without address reuse for anyone else.
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  // Bound to every local address, so the listener finds the port taken whichever address it uses.
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  const auto outcome = auth.wait_for_google_callback(port, STATE);
  ::close(held);
  EXPECT_EQ(outcome.error(), "Erreur: cannot listen on port " + std::to_string(port));
  EXPECT_EQ(log.count_prefix(ERR, "Google OAuth callback error: "), 1u);
}

TEST_F(RemoteAuthTest, GoogleLoginOpensTheBrowserAndTakesTheCredentialsOfTheCallback) {
  LogCapture log("application.remote_auth");
  // A manager of its own, because the fixture's callback wait is too short for a sign-in that goes
  // through another thread.
  RemoteAuthManager patient({http, std::make_shared<HttpCallbackListener>(), browser},
                            {.backend_url = fake.url(), .oauth_url = fake.url(), .timeouts = [] {
                               // Changes one value of the short set, so the other calls still fail
                               // fast.
                               auto t = short_timeouts();
                               t.callback_wait = 10s;  // the browser thread is on a loaded machine
                               return t;
                             }()});
  const int port = support::free_loopback_port();
  // Fetches the address, opens it in the browser and waits for the callback, all in this one call.
  const auto result = patient.login_with_google(port);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->remote_user_id, ANN_ID);
  EXPECT_EQ(result->email, ANN_EMAIL);
  // Compared up to "&state=" because the value after it is not known to the test.
  EXPECT_THAT(browser->opened.at(0),
              ::testing::StartsWith(fake.url() + "/fake-google/authorize?callback_port=" + std::to_string(port) +
                                    "&state="));
  EXPECT_TRUE(log.contains(INFO, "Opening browser for Google authentication..."));
}

// An argument wins over the environment's override, which wins over the build setting. The backend
// URL shows the first and last step, the OAuth URL the override as well.
TEST(RemoteAuthSettings, TheBasesComeFromTheArgumentsThenTheEnvironmentThenTheBuildSettings) {
  Settings s;
  s.remote_backend_url = "https://api.from-build";
  s.oauth_url = "";
  EXPECT_EQ(remote_auth_options(s).backend_url, "https://api.from-build");
  EXPECT_EQ(remote_auth_options(s).oauth_url, "");
  s.oauth_url_override = "https://oauth.from-env";
  EXPECT_EQ(remote_auth_options(s).oauth_url, "https://oauth.from-env");
  const auto given = remote_auth_options(s, "https://a.given", "https://o.given");
  EXPECT_EQ(given.backend_url, "https://a.given");
  EXPECT_EQ(given.oauth_url, "https://o.given");
  // Nothing built in: without a build setting or environment variable the service is not configured.
  EXPECT_EQ(std::string(CLOUD_SERVICE_BASE_URL), "");
}

TEST(RemoteAuthSettings, TestsShortenEveryCallsTimeOutAndTheCallbackWaitThroughTheEnvironment) {
  // The lookup finds no variable at all, so this gives the defaults whatever the environment of
  // the test run holds.
  const auto defaults = remote_auth_options(make_settings([](const std::string&) { return std::nullopt; }, {}));
  EXPECT_EQ(defaults.timeouts.token_check, 5s);
  EXPECT_EQ(defaults.timeouts.health, 3s);
  EXPECT_EQ(defaults.timeouts.upload, 10s);
  EXPECT_EQ(defaults.timeouts.callback_wait, 120s);

  const std::map<std::string, std::string> env = {{"QUELZO_CLOUD_TIMEOUT_MS", "250"},
                                                  {"QUELZO_OAUTH_CALLBACK_WAIT_MS", "1500"}};
  const auto shortened = remote_auth_options(make_settings(
      [&](const std::string& name) -> std::optional<std::string> {
        const auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
      },
      {}));
  // One variable sets these seven time outs alike, so a call that ignored it would keep its longer
  // default and be found here. The callback wait has a variable of its own.
  for (const auto timeout :
       {shortened.timeouts.token_check, shortened.timeouts.after_login, shortened.timeouts.login,
        shortened.timeouts.health, shortened.timeouts.authorize, shortened.timeouts.upload, shortened.timeouts.proxy})
    EXPECT_EQ(timeout, 250ms);
  EXPECT_EQ(shortened.timeouts.callback_wait, 1500ms);
}

}  // namespace
}  // namespace quelzo::infrastructure::testing
