// The HTTP client of the online service: what it sends, and each way a call fails told apart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "backend/infrastructure/cloud_test_support.hpp"

namespace quelzo::infrastructure::testing {
namespace {

using application::cloud_path;
using application::CloudFailure;
using application::encode_path_segment;

// Runs the online service client against a fake server on the local machine and checks the
// requests that arrive and the replies it makes of them. Path values are percent-encoded one by
// one and then joined, so data cannot add or remove a segment. Calls to the fake share one short
// time-out, and failures come back as a kind, a status and a text in the reply. The browser opener
// is tested apart, with a small script in place of the real program.
TEST(PathSegments, EveryValueStaysOneSegment) {
  // Letters, digits and the marks - . _ ~ stay as they are; other bytes become %XX, so "é" gives
  // its two UTF-8 bytes. A value of just one or two dots is encoded too, because URLs give those
  // segments a special meaning. Three dots have none and stay.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"first_to_50", "first_to_50"},
      {"a-b.c~d", "a-b.c~d"},
      {"a/b", "a%2Fb"},
      {"a b", "a%20b"},
      {"?#%&=+", "%3F%23%25%26%3D%2B"},
      {"é", "%C3%A9"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"", ""},
  };
  for (const auto& [value, encoded] : cases) EXPECT_EQ(encode_path_segment(value), encoded) << value;
  // The dots in "../users" stay, as the value is more than dots; encoding its slash keeps it one
  // segment.
  EXPECT_EQ(cloud_path({"api", "leaderboards", "../users", "week ly"}), "/api/leaderboards/..%2Fusers/week%20ly");
}

class OnlineServiceClientTest : public ::testing::Test {
 protected:
  application::CloudReply send(const std::string& base, const std::string& path = "/api/health") {
    // The 500 ms limit reappears in the expected time-out message, and the delay injected for that
    // case has to exceed it.
    return client.send({.method = "GET", .base_url = base, .path = path, .timeout = 500ms});
  }

  // Declared before the client, so it is built first and destroyed last.
  FakeOnlineService fake{{{ANN_ID, ANN_EMAIL, ANN_PASSWORD}}};
  HttpOnlineService client;
};

TEST_F(OnlineServiceClientTest, EachKindOfFailureIsToldApart) {
  // A port with nothing listening on it, so connecting is refused rather than timing out.
  const std::string dead = "http://127.0.0.1:" + std::to_string(support::free_loopback_port());
  struct Case {
    std::string name;
    std::optional<FakeInjection> injection;
    std::string base;
    CloudFailure failure;
    int status;
    std::string error;
  };
  // Status stays 0 when no HTTP answer came. A 503 is an answer, so it keeps its status and has no
  // error text. The .invalid domain is reserved and never resolves, which makes the unknown host
  // repeatable.
  const std::vector<Case> cases = {
      {"success", std::nullopt, fake.url(), CloudFailure::NONE, 200, ""},
      {"bad status", FakeInjection{.status = 503, .body = "down"}, fake.url(), CloudFailure::BAD_STATUS, 503, ""},
      {"time-out", FakeInjection{.fault = FakeFault::DELAY, .delay = PAST_TIMEOUT}, fake.url(), CloudFailure::TIMEOUT,
       0, "no answer from 127.0.0.1 within 500 ms"},
      {"closed", FakeInjection{.fault = FakeFault::CLOSE}, fake.url(), CloudFailure::OTHER, 0,
       "connection closed by 127.0.0.1"},
      {"refused", std::nullopt, dead, CloudFailure::CONNECTION_REFUSED, 0, "cannot connect to " + dead},
      {"unknown host", std::nullopt, "http://no-such-host.invalid", CloudFailure::NAME_RESOLUTION, 0,
       "cannot resolve host no-such-host.invalid"},
      {"TLS to a plain server", std::nullopt, "https://127.0.0.1:" + std::to_string(fake.port()), CloudFailure::OTHER,
       0, "request to 127.0.0.1 failed: SSLConnection"},
      {"not a web address", std::nullopt, "ftp://127.0.0.1", CloudFailure::OTHER, 0, "invalid service URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server, so a fault left over from an earlier one could spoil the next.
    fake.clear_injections();
    if (c.injection) fake.inject("GET /api/health", *c.injection);
    const auto reply = send(c.base);
    EXPECT_EQ(reply.failure, c.failure);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.error, c.error);
    if (c.failure == CloudFailure::BAD_STATUS) {
      EXPECT_EQ(reply.body, "down");
    }
  }
}

TEST_F(OnlineServiceClientTest, PathValuesArriveAsSingleSegmentsUnderTheBasesOwnPath) {
  send(fake.url(), cloud_path({"api", "leaderboards", "a/b?c", ".."}));
  // The base ends with a slash and the path starts with one; they must be joined with a single
  // slash and keep the prefix.
  send(fake.url() + "/prefix/", "/api/health");
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/leaderboards/a%2Fb%3Fc/%2E%2E");
  // The fake recognises the route with its two parameters, so "a/b?c" and ".." each arrived as one
  // segment.
  EXPECT_EQ(requests[0].call, "GET /api/leaderboards/{game_type}/{period}");
  EXPECT_EQ(requests[1].target, "/prefix/api/health");
}

TEST_F(OnlineServiceClientTest, JsonAndFormBodiesGoWithTheirContentTypeAndTheHeaders) {
  const auto token = fake.issue_token(ANN_EMAIL);
  client.send({.method = "POST",
               .base_url = fake.url(),
               .path = "/api/training/sessions",
               .headers = RemoteAuthManager::get_auth_headers_for_token(token),
               .json = nlohmann::ordered_json{{"shooter_id", "s"}, {"a", 1}},
               .timeout = 500ms});
  // Query and form values are encoded so that their own & and = cannot split them: "p&q=r" is sent
  // as p%26q%3Dr. A plus becomes %2B, since a bare one means a space in a form.
  client.send({.method = "POST",
               .base_url = fake.url(),
               .path = "/api/auth/jwt/login",
               .query = {{"q", "a b&c"}},
               .form = application::Params{{"username", "a+b@x"}, {"password", "p&q=r"}},
               .timeout = 500ms});
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  // shooter_id comes before a, so the body keeps insertion order instead of sorting the keys.
  EXPECT_EQ(requests[0].body, R"({"shooter_id":"s","a":1})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(requests[1].target, "/api/auth/jwt/login?q=a%20b%26c");
  EXPECT_EQ(requests[1].body, "username=a%2Bb%40x&password=p%26q%3Dr");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST(XdgBrowserOpenerTest, StartsXdgOpenWithTheAddressOnlyForWebAddresses) {
  support::TempDir dir;
  const auto opened = dir.path() / "opened";
  {
    std::ofstream script(dir.path() / "xdg-open");
    // Writes each argument followed by a bar. If the address were split at its space, the file
    // would hold "two|words|".
    script << "#!/bin/sh\nprintf '%s|' \"$@\" >> '" << opened.string() << "'\n";
  }
  // The script needs execute permission to be started as a program.
  std::filesystem::permissions(dir.path() / "xdg-open", std::filesystem::perms::owner_all);
  // The script's directory comes first, so it is found before any installed xdg-open.
  support::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  LogCapture log("infrastructure.online_service");
  XdgBrowserOpener opener;
  // This would reach the program as an option and the next one is not a web address; both are
  // refused with a log line, hence the count of 2.
  opener.open("-h");
  opener.open("javascript:alert(1)");
  opener.open("https://sign-in.example/authorize?a=1&b=two words");
  std::string contents;
  // The script runs as a separate process, so the file may appear late. Polling waits up to 500
  // times 10 ms, about 5 seconds, and stops at the first text.
  for (int attempt = 0; attempt < 500 && contents.empty(); ++attempt) {
    std::this_thread::sleep_for(10ms);
    std::ifstream in(opened);
    std::getline(in, contents);
  }
  EXPECT_EQ(contents, "https://sign-in.example/authorize?a=1&b=two words|");
  EXPECT_EQ(log.count_text("Not opening a browser"), 2u);

  // This directory is not created, so the search finds no program. The warning then carries the
  // full address for the user to open by hand.
  support::ScopedEnv no_opener("PATH", (dir.path() / "empty").string());
  opener.open("https://sign-in.example/x");
  EXPECT_TRUE(log.contains(WARN, "No xdg-open found; open this address in a browser: https://sign-in.example/x"));
}

}  // namespace
}  // namespace quelzo::infrastructure::testing
