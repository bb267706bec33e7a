#pragma once
// The remote authentication manager and the synchronisation service on the real HTTP client against the fake
// online service, with short time-outs, and a database of profiles and finished matches to upload.
#include <httplib.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend/infrastructure/db_test_support.hpp"
#include "quelzo/application/remote_auth.hpp"
#include "quelzo/application/sync_service.hpp"
#include "quelzo/infrastructure/online_service_client.hpp"
#include "quelzo/infrastructure/sync_records.hpp"
#include "support/fake_online_service.hpp"

namespace quelzo::infrastructure::testing {

using namespace std::chrono_literals;
using application::CloudRequest;
using application::RemoteAuthManager;
using application::SyncService;
using support::FakeFault;
using support::FakeInjection;
using support::FakeOnlineService;

inline constexpr const char* ANN_EMAIL = "ann@example.com";
inline constexpr const char* ANN_PASSWORD = "ann-Pa55word!";
inline constexpr const char* ANN_ID = "remote-ann";
inline constexpr const char* BOB_EMAIL = "bob@example.com";
inline constexpr const char* BOB_PASSWORD = "bob-Pa55word!";
inline constexpr const char* BOB_ID = "remote-bob";

// Short enough for a test, long enough for a loaded machine's loopback.
inline application::CloudTimeouts short_timeouts() {
  application::CloudTimeouts t;
  t.token_check = t.after_login = t.login = t.health = t.authorize = t.upload = t.proxy = 500ms;
  t.callback_wait = 500ms;
  return t;
}
inline constexpr auto PAST_TIMEOUT = 1500ms;

// Sends the chosen calls to a port nothing listens on, so that exactly those are refused.
class RefusingService final : public application::OnlineService {
 public:
  explicit RefusingService(std::shared_ptr<application::OnlineService> inner) : inner_(std::move(inner)) {}
  application::CloudReply send(const CloudRequest& request) override {
    CloudRequest copy = request;
    if (refused_.count(request.method + " " + request.path) > 0) copy.base_url = dead_base();
    return inner_->send(copy);
  }
  void refuse(const std::string& call) { refused_.insert(call); }
  void clear() { refused_.clear(); }
  std::string dead_base() const { return "http://127.0.0.1:" + std::to_string(dead_port_); }

 private:
  std::shared_ptr<application::OnlineService> inner_;
  std::set<std::string> refused_;
  int dead_port_ = support::free_loopback_port();
};

// Follows the authorization address as a browser would: the fake's sign-in page sends it on to the callback.
class FollowingBrowser final : public application::BrowserOpener {
 public:
  void open(const std::string& url) override {
    opened.push_back(url);
    threads.emplace_back([url] {
      const auto path_start = url.find('/', url.find("://") + 3);
      httplib::Client client(url.substr(0, path_start));
      client.set_follow_location(true);
      // The listener may not be up yet: the manager opens the browser first, then listens.
      for (int attempt = 0; attempt < 100; ++attempt) {
        if (client.Get(url.substr(path_start))) return;
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~FollowingBrowser() {
    for (auto& thread : threads) thread.join();
  }
  std::vector<std::string> opened;
  std::vector<std::thread> threads;
};

// A GET to the callback listener as soon as it listens; the status it got (0: none).
inline int send_callback(int port, const std::string& target) {
  httplib::Client client("http://127.0.0.1:" + std::to_string(port));
  client.set_connection_timeout(200ms);
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (const auto result = client.Get(target)) return result->status;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

class CloudTest : public RepoTest {
 protected:
  CloudTest()
      : fake({{ANN_ID, ANN_EMAIL, ANN_PASSWORD}, {BOB_ID, BOB_EMAIL, BOB_PASSWORD}}),
        http(std::make_shared<RefusingService>(std::make_shared<HttpOnlineService>())),
        browser(std::make_shared<FollowingBrowser>()),
        auth_ptr(std::make_shared<RemoteAuthManager>(
            application::RemoteAuthPorts{http, std::make_shared<HttpCallbackListener>(), browser},
            application::RemoteAuthOptions{
                .backend_url = fake.url(), .oauth_url = fake.url(), .timeouts = short_timeouts()})),
        sync([this] { return std::make_unique<DbSyncRecords>(session()); }, auth_ptr, http) {}

  // A profile linked to the fake account, with a valid token.
  std::string linked_profile(const std::string& name, const std::string& email, const std::string& remote_id) {
    const auto id = users.create(name).id;
    users.set_cloud_link(id, remote_id, email, fake.issue_token(email));
    return id;
  }

  // A finished match of the shooter with rounds x shots, queued for upload; shots scored 1..10 at rising times.
  std::string finished_match(const std::string& shooter, int nb_rounds, int shots_per_round,
                             const std::string& mode = "solo", const std::optional<std::string>& player = {},
                             const std::string& game_type = "max_points_shots") {
    const auto session_id = sessions.create(shooter, "{}").id;
    const auto match_id =
        matches.create(session_id, game_type, mode, nb_rounds, false, std::nullopt, player).id;
    const auto start = utc_now();
    for (int r = 1; r <= nb_rounds; ++r) {
      const auto round_id = rounds.create(match_id, r).id;
      for (int s = 0; s < shots_per_round; ++s)
        shots.create(round_id, player.value_or(shooter), 10.5 * s, -2.25 * r, s % 11,
                     start + std::chrono::seconds(r * 100 - s));  // stored out of time order on purpose
      rounds.complete(round_id);
    }
    matches.finish(match_id, 0);
    return match_id;
  }

  std::string match_sync_status(const std::string& match_id) { return matches.get_by_id(match_id)->sync_status; }

  FakeOnlineService fake;
  std::shared_ptr<RefusingService> http;
  std::shared_ptr<FollowingBrowser> browser;
  std::shared_ptr<RemoteAuthManager> auth_ptr;
  RemoteAuthManager& auth = *auth_ptr;
  SyncService sync;
};

}  // namespace quelzo::infrastructure::testing
