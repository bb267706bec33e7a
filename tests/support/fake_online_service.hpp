#pragma once
// An online service on a loopback port for the tests, the front end's browser tests and the demo: every call the
// desktop makes, with in-memory accounts, tokens and uploads. It records each request and can be told to answer a
// chosen call with a status, a delay, a closed connection or a body that is not what the caller relies on.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quelzo::support {

struct FakeAccount {
  std::string id;
  std::string email;
  std::string password;
};

struct RecordedRequest {
  std::string call;  // "METHOD /route", e.g. "POST /api/training/shots", "GET /api/leaderboards/{game_type}/{period}"
  std::string method;
  std::string target;  // as sent: path and query, still encoded
  std::string path;    // decoded
  std::multimap<std::string, std::string> query;
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;

  std::string header(const std::string& name) const;
};

enum class FakeFault {
  STATUS,          // answer `status` with `body` (a JSON detail when empty)
  DELAY,           // wait `delay` (or until the service stops), then answer normally
  CLOSE,           // send the status line and headers, then close the connection
  MALFORMED_JSON,  // 200 with a body that is not JSON
  MISSING_ID,      // 200 with a JSON object without `id` (or `access_token`, `authorization_url`)
};

struct FakeInjection {
  FakeFault fault = FakeFault::STATUS;
  int status = 500;
  std::string body = {};
  std::chrono::milliseconds delay{0};
};

class FakeOnlineService {
 public:
  // Listens on 127.0.0.1 at the port, or at a free one when 0. Throws when it cannot listen.
  explicit FakeOnlineService(std::vector<FakeAccount> accounts = {}, int port = 0,
                             const std::string& host = "127.0.0.1");
  ~FakeOnlineService();
  FakeOnlineService(const FakeOnlineService&) = delete;
  FakeOnlineService& operator=(const FakeOnlineService&) = delete;

  int port() const { return port_; }
  std::string url() const;

  // A token accepted for the account until revoked.
  std::string issue_token(const std::string& email);
  void revoke_token(const std::string& token);
  // The account the fake Google sign-in signs in; the first one unless set.
  void set_google_account(const std::string& email);

  // The nth call (from 1) of `call` after this, or every one when nth is 0, answers with the injection.
  void inject(const std::string& call, FakeInjection injection, int nth = 0);
  void clear_injections();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& call) const;
  void clear_requests();

  // The uploaded rows with their given ids: kind is "sessions", "matches", "rounds" or "shots".
  std::vector<nlohmann::json> uploads(const std::string& kind) const;

 private:
  struct Rule {
    std::string call;
    FakeInjection injection;
    int nth;
    int seen = 0;
  };

  void routes();
  std::optional<std::string> account_of(const httplib::Request& request) const;
  httplib::Server::HandlerResponse before(const httplib::Request& request, httplib::Response& response);
  std::string next_id(const std::string& kind);

  httplib::Server server_;
  std::thread thread_;
  std::atomic<bool> listen_ended_{false};
  int port_ = 0;
  std::string host_;

  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::vector<FakeAccount> accounts_;
  std::map<std::string, std::string> tokens_;  // token -> account id
  std::string google_email_;
  std::vector<Rule> rules_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, std::vector<nlohmann::json>> uploads_;
  std::map<std::string, std::string> uploaded_at_;  // match id -> UTC time of its upload
  int counter_ = 0;
};

// The call key of a request: the method and the route it matches, or its own path when none does.
std::string fake_call_of(const std::string& method, const std::string& path);

}  // namespace quelzo::support
