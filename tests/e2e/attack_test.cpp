// The backend as any device on the network may meet it: each hostile request gets its answer, the process lives on
// and what it holds is what it was.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <iostream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../backend/adapters/http_fixture.hpp"
#include "../backend/adapters/ws_test_client.hpp"
#include "backend_process.hpp"
#include "support/fake_online_service.hpp"

namespace quelzo::e2e {
namespace {
using adapters::testing::raw_header_lines;
using adapters::testing::raw_request;
using adapters::testing::raw_status;
using adapters::testing::RawConnection;
using nlohmann::json;

// With no pulses in the script, the shots that lasting_state compares should not change by
// themselves during a test.
const char* NO_SHOTS = R"({"pulses": [], "frames": 100, "loop": false})";

// What no refused request may change: the target, the shots and the set-up mode.
json lasting_state(BackendProcess& backend) {
  auto res = backend.client().Get("/api/status");
  // A backend that does not answer gives a JSON null, which differs from any object taken earlier,
  // so the comparison fails instead of crashing on a missing body.
  if (!res) return nullptr;
  const auto status = json::parse(res->body);
  return {{"target_config", status["target_config"]},
          {"shots", status["shots"]},
          {"calibration_mode", status["calibration_mode"]}};
}

// Builds the request as raw text so that a test controls every byte. The length is taken from the
// body, and each line in headers must bring its own line end, because it goes in directly before
// Content-Type. Connection: close makes the server end the connection after its answer.
std::string post(int port, const std::string& path, const std::string& body, const std::string& headers = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Two levels give [[]], so the text is twice as long as it is deep.
std::string deeply_nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// One piece of a chunked body: the length in hexadecimal, the data, a line end. 64 KiB start with
// 10000. Empty data would give a length of 0, which ends the body, so it must not be passed here.
std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// A body of `bytes` that would change the radius, sent in chunks; the status of the answer.
int send_chunked(int port, const std::string& path, std::size_t bytes) {
  RawConnection c(port);
  c.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
  // The object stays open after the number. Spaces are allowed there, so the padding that follows
  // keeps the JSON valid and its size is the only reason to refuse it.
  c.send(chunk(R"({"radius": 150)"));
  const std::string spaces(64 * 1024, ' ');
  // For 2 MiB this sends 32 chunks of 64 KiB. It stops early once send reports failure, as the
  // server may close the connection before everything has arrived.
  for (std::size_t sent = 0; sent < bytes && c.send(chunk(spaces)); sent += spaces.size()) {
  }
  c.send(chunk("}") + "0\r\n\r\n");
  return raw_status(c.read_until_closed(std::chrono::seconds(10)));
}

// The Host lines go in as given, so a caller can leave them out or send two; each needs its own
// line end.
std::string get_head(const std::string& path, const std::string& host_lines) {
  return "GET " + path + " HTTP/1.1\r\n" + host_lines + "Connection: close\r\n\r\n";
}

TEST(Attacks, AreAnsweredWhileTheProcessLivesAndItsStateStays) {
  // A limit of two WebSocket clients lets the case further down fill every place with just two
  // connections.
  BackendProcess backend(NO_SHOTS, {{"QUELZO_WS_MAX_CLIENTS", "2"}});
  ASSERT_TRUE(backend.wait_ready()) << backend.err();
  const int port = backend.http_port();
  const std::string own_host = "127.0.0.1:" + std::to_string(port);
  const std::string deep = deeply_nested(60'000);  // a 120 KB body
  // Percent-encoded as part of a URL, this decodes to a line feed followed by what looks like a
  // genuine log line.
  const std::string forged = "%0a2026-01-01%2000:00:00.000%20-%20backend.main%20-%20INFO%20-%20Shutting%20down...";
  const std::string forged_id = R"(p\n2026-01-01 00:00:00.000 - backend.main - INFO - Shutting down...\u0000\u001b[2J)";
  const std::string host_line = "Host: " + own_host + "\r\n";

  struct Attack {
    std::string name;
    // Kept as a function so that each request goes out in its own turn, between two checks of the
    // process and its state. The lambdas capture local variables by reference, which holds because
    // they run inside this test.
    std::function<int()> send;  // the status of the answer
    int status;
  };
  const std::vector<Attack> attacks = {
      {"deep direction", [&] { return raw_status(raw_request(port, post(port, "/api/move_target", R"({"direction": )" + deep + "}"))); }, 422},
      {"deep action", [&] { return raw_status(raw_request(port, post(port, "/api/resize_target", R"({"action": )" + deep + "}"))); }, 422},
      {"deep radius", [&] { return raw_status(raw_request(port, post(port, "/api/set_radius", R"({"radius": )" + deep + "}"))); }, 422},
      {"deep body", [&] { return raw_status(raw_request(port, post(port, "/api/set_radius", deep))); }, 422},
      {"chunked 2 MiB", [&] { return send_chunked(port, "/api/set_radius", 2 * 1024 * 1024); }, 413},
      {"forged log line", [&] {
         return raw_status(raw_request(port, "GET /api/status" + forged + " HTTP/1.1\r\nHost: " + own_host +
                                                 "\r\nConnection: close\r\n\r\n"));
       }, 404},
      {"forged log line in a profile id", [&] {
         // The id is accepted, hence 200. The active profile is not part of lasting_state, so the
         // comparison afterwards still holds; what matters is how the id appears in the log.
         return raw_status(raw_request(port, post(port, "/api/profile/activate", R"({"profile_id": ")" + forged_id + "\"}")));
       }, 200},
      {"request smuggled behind a Transfer-Encoding", [&] {
         // The first request's body ends at the zero chunk, and a complete second request follows
         // in the same bytes. A server that accepted the odd Transfer-Encoding could run what
         // follows as a request and create a user, so the first has to be refused.
         return raw_status(raw_request(port, "POST /api/clear_shots HTTP/1.1\r\n" + host_line +
                                                 "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n" +
                                                 post(port, "/api/users", R"({"name": "Smuggled"})")));
       }, 400},
      {"no Host", [&] { return raw_status(raw_request(port, get_head("/api/status", ""))); }, 400},
      {"two Hosts", [&] { return raw_status(raw_request(port, get_head("/api/status", host_line + host_line))); }, 400},
      {"WebSocket client past the limit", [&] {
         // Both clients stay in scope while the third handshake is made, so the limit of two is
         // reached at that moment and the answer is 503.
         quelzo::testing::WsTestClient first(backend.ws_port());
         quelzo::testing::WsTestClient second(backend.ws_port());
         return quelzo::testing::handshake_status(backend.ws_port(), "127.0.0.1:" + std::to_string(backend.ws_port()));
       }, 503},
      {"foreign Host reading the status", [&] {
         // A browser sends such a Host when a foreign name has been made to resolve to this
         // machine. The connection arrives as usual and only the name gives it away, so even
         // reading is refused.
         return raw_status(raw_request(port, "GET /api/status HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) +
                                                 "\r\nConnection: close\r\n\r\n"));
       }, 403},
      {"foreign Host watching the camera", [&] {
         return raw_status(raw_request(port, "GET /video_feed HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n"));
       }, 403},
      {"foreign Host changing the state", [&] {
         return raw_status(raw_request(port, "POST /api/calibrate HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 0\r\n"
                                                 "Connection: close\r\n\r\n"));
       }, 403},
      {"foreign WebSocket Origin", [&] {
         // Here the Host is the backend's own and only the Origin is foreign, so the refusal must
         // come from the Origin check. The next case is the other way round.
         return quelzo::testing::handshake_status(backend.ws_port(), "127.0.0.1:" + std::to_string(backend.ws_port()),
                                                  "http://evil.example");
       }, 403},
      {"foreign WebSocket Host", [&] {
         return quelzo::testing::handshake_status(backend.ws_port(), "evil.example:" + std::to_string(backend.ws_port()));
       }, 403},
      {"own-origin pre-flight", [&] {
         const auto answer = raw_request(
             port, "OPTIONS /api/move_target HTTP/1.1\r\nHost: " + own_host +
                       "\r\nOrigin: http://localhost:" + std::to_string(port) + "\r\nAccess-Control-Request-Method: POST\r\n"
                       "Access-Control-Request-Headers: content-type\r\nConnection: close\r\n\r\n");
         std::map<std::string, int> seen;
         // The count rises before it is compared, so a header name that comes a second time gives
         // 2 and fails. Browsers reject an answer that carries Access-Control-Allow-Origin twice.
         for (const auto& line : raw_header_lines(answer)) EXPECT_EQ(++seen[line.substr(0, line.find(':'))], 1) << answer;
         EXPECT_NE(answer.find("\r\nAccess-Control-Allow-Origin: http://localhost:" + std::to_string(port) + "\r\n"),
                   std::string::npos);
         return raw_status(answer);
       }, 204},
      {"profile name over 100 characters", [&] {
         // One character over the limit, to pin the limit itself; the next case shows that a far
         // longer name gets the same answer.
         return raw_status(raw_request(port, post(port, "/api/users", R"({"name": ")" + std::string(101, 'n') + "\"}")));
       }, 422},
      {"profile name of a million characters", [&] {
         return raw_status(raw_request(port, post(port, "/api/users", R"({"name": ")" + std::string(1'000'000, 'n') + "\"}")));
       }, 422},
      {"development server's origin outside development", [&] {
         // The Host is right and the Origin is on this machine too, but its port is not the
         // backend's, and this backend was started without any development setting.
         return raw_status(raw_request(port, post(port, "/api/calibrate", "", "Origin: http://localhost:5173\r\n")));
       }, 403},
  };

  const json before = lasting_state(backend);
  // Without this check, a backend that gave no answer at all would compare equal to itself as null
  // in every round.
  ASSERT_FALSE(before.is_null());
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    EXPECT_EQ(attack.send(), attack.status);
    // Waiting for zero milliseconds only asks whether the process has already ended. This comes
    // before the state check so that a crash is reported as one.
    ASSERT_FALSE(backend.wait_exit(std::chrono::milliseconds(0))) << "the backend died; " << backend.err();
    EXPECT_EQ(lasting_state(backend), before);
  }
  // No user exists at the end, so neither the refused long names nor the request hidden behind
  // another one left anything behind.
  EXPECT_EQ(json::parse(backend.client().Get("/api/users")->body)["users"], json::array());
  // Forged lines show escaped inside the lines that carry them, never as lines of their own, on the console or in
  // the file; no NUL or ESC reaches either.
  for (const auto& log : {backend.err(), BackendProcess::read_file(backend.log_dir() / "backend.log")}) {
    // The line feed directly before the date is what would make the forged text a line of its own;
    // the escaped form has a backslash and an n there.
    EXPECT_EQ(log.find("\n2026-01-01 00:00:00.000"), std::string::npos) << log;
    EXPECT_NE(log.find("HTTP 404: GET /api/status\\n2026-01-01 00:00:00.000 - backend.main"), std::string::npos) << log;
    EXPECT_NE(log.find("Profile p\\n2026-01-01 00:00:00.000 - backend.main - INFO - Shutting down...\\x00\\x1b[2J"),
              std::string::npos) << log;
    EXPECT_EQ(log.find('\0'), std::string::npos);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
  }
  // The smuggled request never ran.
  EXPECT_EQ(backend.client().Get("/api/users")->body.find("Smuggled"), std::string::npos);
  // Tools and the front end's own pages get through as before.
  quelzo::testing::WsTestClient events(backend.ws_port());
  // The same kind of Origin header as in the refused cases, but with the backend's own port, so
  // the check must let it through.
  auto own = backend.client().Post("/api/calibrate", {{"Origin", "http://localhost:" + std::to_string(port)}}, "",
                                   "application/json");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
}

TEST(Attacks, ABodyThatTricklesIsCutAtItsDeadlineAndChangesNothing) {
  BackendProcess backend(NO_SHOTS);
  ASSERT_TRUE(backend.wait_ready()) << backend.err();
  const json before = lasting_state(backend);
  const int port = backend.http_port();
  RawConnection slow(port);
  // The header announces 100 bytes and 14 are sent, so the server has to wait for 86 more.
  slow.send("POST /api/set_radius HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"radius\": 150");
  // A byte every 4 s keeps each read in time; the rest of the body would take almost six minutes.
  bool closed = false;
  // 86 turns of 4 s would deliver the whole body after 344 s. If the server had no overall
  // deadline, the loop would run to its end with closed still false.
  for (int sent = 0; !closed && sent < 86; ++sent) {
    // This call is also the pause between two bytes: it waits up to 4 s and reports through closed
    // whether the server ended the connection.
    slow.read_until_closed(4s, &closed);
    if (!closed) slow.send(" ");
  }
  EXPECT_TRUE(closed);
  ASSERT_FALSE(backend.wait_exit(std::chrono::milliseconds(0))) << backend.err();
  EXPECT_EQ(lasting_state(backend), before);
}

TEST(Attacks, AProgramHoldingEitherPortEndsTheStartWithStatus1) {
  // Hold a port on all interfaces, as another program would.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  const int taken = support::free_loopback_port();
  addr.sin_port = htons(static_cast<uint16_t>(taken));
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nobody accepts connections on this socket; it only has to keep the port occupied until both
  // starts have failed.
  ASSERT_EQ(::listen(sock, 1), 0);
  // The end of the message is the system's text for EADDRINUSE, so the user sees the address, the
  // port and the reason in one line.
  const std::string at = " on 0.0.0.0:" + std::to_string(taken) + ": Address already in use";
  // Each turn points one setting at the taken port and leaves the other as it is, so the message
  // must name the server that really failed.
  for (const auto& [setting, line] : {std::pair{"QUELZO_WS_PORT", "Cannot start WebSocket server" + at},
                                      std::pair{"QUELZO_HTTP_PORT", "Cannot start web server" + at}}) {
    SCOPED_TRACE(setting);
    BackendProcess backend(NO_SHOTS, {{setting, std::to_string(taken)}});
    const auto status = backend.wait_exit(20s);
    ASSERT_TRUE(status) << backend.err();
    EXPECT_EQ(*status, 1);
    // The reason must appear exactly once on the console and once in the log file, even though the
    // process ends right after writing it.
    EXPECT_EQ(count_lines_with(backend.err(), line), 1u) << backend.err();
    EXPECT_EQ(count_lines_with(BackendProcess::read_file(backend.log_dir() / "backend.log"), line), 1u);
  }
  ::close(sock);
}

// An online service that answers the token check and misbehaves on every other call, as `mode` says.
class HostileService {
 public:
  // DEEP nests 100,000 levels against a limit of 64 and HUGE sends 9 MiB against 8. SILENT sends
  // nothing, and TRICKLE sends one byte every half second.
  enum Mode { DEEP, HUGE, SILENT, TRICKLE };

  HostileService() {
    // Registered before the catch-all pattern, because httplib takes the first handler that
    // matches. The other way round the token check would misbehave too and the profile would not
    // connect.
    server_.Get("/api/users/me", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"id": "u1", "email": "ann@example.org"})", "application/json");
    });
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      // The mode is read anew for every request and is atomic, so the test can switch it while the
      // server thread is running.
      switch (mode.load()) {
        case DEEP: return res.set_content(deeply_nested(100'000), "application/json");
        case HUGE: return res.set_content("\"" + std::string(9 * 1024 * 1024, 'a') + "\"", "application/json");
        case SILENT:
          while (!stopping_) std::this_thread::sleep_for(20ms);
          return;
        case TRICKLE:
          // httplib calls this provider again and again. Each call waits 25 * 20 ms and then
          // writes one space, which is harmless before a JSON value. A byte thus arrives well
          // within 1500 ms each time, so a limit on single reads would not end the call; a
          // deadline for the whole call does. Returning false gives up the answer.
          res.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
            for (int i = 0; i < 25 && !stopping_; ++i) std::this_thread::sleep_for(20ms);
            return !stopping_ && sink.write(" ", 1);
          });
          return;
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The port is bound before the thread starts, so url() is right from the beginning, and the
    // constructor returns only once the server is running.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~HostileService() {
    // The flag must come first: handlers in the silent and trickling modes wait for it, and while
    // they wait the server thread cannot finish and join would hang.
    stopping_ = true;
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::atomic<Mode> mode{DEEP};

 private:
  httplib::Server server_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  std::thread thread_;
};

// No answer gives null and text that is not JSON gives a discarded value instead of an exception.
// The ordered type keeps the keys as they were sent, so dump() can be compared with a literal
// text.
nlohmann::ordered_json get_json(BackendProcess& backend, const std::string& path) {
  auto res = backend.client().Get(path);
  return res ? nlohmann::ordered_json::parse(res->body, nullptr, false) : nlohmann::ordered_json();
}

TEST(Attacks, CloudAnswersDeepHugeSilentOrTricklingLeaveTheBackendServingAndStopping) {
  HostileService cloud;
  // The short cloud timeout of 1500 ms bounds how long each hanging call further down takes.
  BackendProcess backend(NO_SHOTS, {{"QUELZO_BACKEND_URL", cloud.url()}, {"QUELZO_CLOUD_TIMEOUT_MS", "1500"}});
  ASSERT_TRUE(backend.wait_ready()) << backend.err();
  auto activated = backend.client().Post("/api/profile/activate", R"({"profile_id": "p1", "cloud_refresh_token": "t"})",
                                         "application/json");
  ASSERT_TRUE(activated);
  // The profile has to be connected first, so that the calls below really reach the misbehaving
  // service instead of ending for want of a sign-in.
  ASSERT_EQ(json::parse(activated->body)["connected"], true) << activated->body;

  for (const auto mode : {HostileService::DEEP, HostileService::HUGE}) {
    SCOPED_TRACE(mode == HostileService::DEEP ? "deep" : "huge");
    cloud.mode = mode;
    for (const auto* path : {"/api/challenges/today", "/api/leaderboards/first_to_50/weekly"}) {
      const auto answer = get_json(backend, path);
      EXPECT_EQ(answer["status"], "error") << path;
      // Parsing or freeing deeply nested JSON by recursion can exhaust the stack and kill the
      // process, which an error status alone would not reveal.
      ASSERT_FALSE(backend.wait_exit(0ms)) << "the backend died; " << backend.err();
    }
  }
  const std::string log = BackendProcess::read_file(backend.log_dir() / "backend.log");
  // Each mode asked for today's challenges once, so each reason appears once; the leaderboard
  // calls do not carry this text.
  EXPECT_EQ(count_lines_with(log, "Error fetching today's challenges: the answer from 127.0.0.1 is nested deeper than 64 levels"), 1u);
  EXPECT_EQ(count_lines_with(log, "Error fetching today's challenges: the answer from 127.0.0.1 is larger than 8 MiB"), 1u);

  // Calls that hang on a silent or trickling service end at their deadline, and nothing else waits for them.
  for (const auto mode : {HostileService::SILENT, HostileService::TRICKLE}) {
    const char* name = mode == HostileService::SILENT ? "silent" : "trickling";
    SCOPED_TRACE(name);
    cloud.mode = mode;
    std::vector<std::future<nlohmann::ordered_json>> calls;
    // Eight calls hang at the same time while the main thread keeps asking for the status. If they
    // used up the backend's workers or held a shared lock, those requests would wait as well.
    for (int i = 0; i < 8; ++i)
      calls.push_back(std::async(std::launch::async, [&] { return get_json(backend, "/api/challenges/today"); }));
    std::vector<double> ms;
    for (int i = 0; i < 100; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto res = backend.client().Get("/api/status");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    // In 100 sorted values index 49 is the median and index 98 the 99th percentile. The times are
    // printed for information and not checked, since they depend on the machine.
    std::cout << "GET /api/status while the service is " << name << ": p50 " << ms[49] << " ms, p99 " << ms[98]
              << " ms\n";
    // The message says that the waiting time ran out, which shows the calls ended at the deadline
    // and not through some other error.
    for (auto& call : calls) EXPECT_EQ(call.get()["message"], "Délai d'attente dépassé");
  }

  // A stop while calls hang ends the process at once.
  cloud.mode = HostileService::SILENT;
  auto hanging = std::async(std::launch::async, [&] { return get_json(backend, "/api/challenges/today"); });
  // Gives the call time to reach the silent service, so that the stop arrives while it is hanging.
  std::this_thread::sleep_for(200ms);
  backend.signal(SIGTERM);
  // An exit status of 0 means an orderly end. The hanging call must not hold it up, and its result
  // does not matter: get_json copes with a dropped connection.
  EXPECT_EQ(backend.wait_exit(5s), 0);
  hanging.get();
}

TEST(Attacks, SignInCredentialsReachOnlyTheirOwnerAndForeignCallbacksChangeNothing) {
  // The fake service knows one account, whose id and e-mail address are expected again in the
  // results below.
  support::FakeOnlineService cloud({{"acc-ann", "ann@example.org", "pw"}});
  const int callback_port = support::free_loopback_port();
  BackendProcess backend(NO_SHOTS, {{"QUELZO_BACKEND_URL", cloud.url()},
                                    {"QUELZO_OAUTH_URL", cloud.url()},
                                    {"QUELZO_OAUTH_CALLBACK_PORT", std::to_string(callback_port)}});
  ASSERT_TRUE(backend.wait_ready()) << backend.err();
  const auto started = get_json(backend, "/api/rizizodad/google");
  ASSERT_EQ(started["success"], true) << started.dump();
  const std::string auth_url = started["auth_url"];
  EXPECT_NE(auth_url.find("callback_port=" + std::to_string(callback_port)), std::string::npos) << auth_url;
  // The sign_in_id is returned to whoever started the sign-in. A status request that carries it
  // may collect the credentials; one without it may not.
  const std::string mine = "/api/rizizodad/google/status?sign_in_id=" + started["sign_in_id"].get<std::string>();

  httplib::Client callback("127.0.0.1", callback_port);
  // The first callback has no state value and the second a wrong one. Both offer a token, and
  // accepting either would tie this profile to somebody else's account.
  for (const auto* foreign : {"/callback?token=ATTACKER&user_id=x&email=y",
                              "/callback?state=0123456789abcdef&token=ATTACKER&user_id=x&email=y"}) {
    SCOPED_TRACE(foreign);
    auto answer = callback.Get(foreign);
    // A failed connection is retried every 20 ms for up to 2 s; once the listener answers, its
    // first answer counts.
    for (int i = 0; i < 100 && !answer; ++i) {  // the listener opens just after the answer
      std::this_thread::sleep_for(20ms);
      answer = callback.Get(foreign);
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_NE(answer->body.find("Erreur de liaison"), std::string::npos);
    // The sign-in stays pending after a foreign callback, so the genuine one can still complete
    // it.
    EXPECT_EQ(get_json(backend, mine).dump(), R"({"status":"pending","result":null})");
  }

  httplib::Client browser("127.0.0.1", cloud.port());
  // Following redirects lets this client play the browser, which the service sends on to the
  // callback port with the genuine state and token.
  browser.set_follow_location(true);
  // The client already knows host and port, so the base address is cut off and only path and query
  // remain.
  ASSERT_TRUE(browser.Get(auth_url.substr(cloud.url().size())));
  nlohmann::ordered_json seen;
  for (int i = 0; i < 200 && seen["status"] != "success"; ++i) {
    // Asked on purpose without the sign_in_id: this polls for the success, and the answer may show
    // the e-mail address but no token. It must not use up the result either, since the owner
    // collects it further down.
    seen = get_json(backend, "/api/rizizodad/google/status");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(seen.dump(), R"({"status":"success","result":{"email":"ann@example.org"}})");
  // A wrong id must not be treated better than none, so neither the field name nor the start of a
  // token may appear.
  auto other = backend.client().Get("/api/rizizodad/google/status?sign_in_id=not-mine");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body.find("access_token"), std::string::npos);
  EXPECT_EQ(other->body.find("tok-"), std::string::npos);
  const auto own = get_json(backend, mine);
  EXPECT_EQ(own["result"]["remote_user_id"], "acc-ann");
  // Searching backwards from position 0 can match only at the start, so this tests for the prefix.
  EXPECT_EQ(own["result"]["access_token"].get<std::string>().rfind("tok-", 0), 0u);
  // The credentials are handed out once: after the owner has read them, even the right id finds
  // nothing.
  EXPECT_EQ(get_json(backend, mine).dump(), R"({"status":"idle","result":null})");
  // After the sign-in the listener is gone.
  EXPECT_FALSE(callback.Get("/callback?token=LATE"));
}

// An IPv4 address of this machine other than loopback, or empty.
std::string non_loopback_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    // An interface may have no address at all, and then the pointer is null and must be tested
    // before the family is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    // The address is stored in network byte order. After the conversion the top byte is the first
    // number of the dotted form, and 127 marks the whole loopback range.
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

TEST(Attacks, AnotherMachineChangesStateOnlyWithThePairingCode) {
  const std::string lan = non_loopback_address();
  if (lan.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  BackendProcess backend(NO_SHOTS);
  ASSERT_TRUE(backend.wait_ready()) << backend.err();
  // Connecting through the machine's own network address makes the backend see a peer that is not
  // loopback, so this client stands in for a phone on the same network.
  httplib::Client phone(lan, backend.http_port());
  phone.set_connection_timeout(2s);
  const json before = lasting_state(backend);

  const auto unpaired = phone.Post("/api/calibrate", "", "application/json");
  ASSERT_TRUE(unpaired) << "cannot reach the backend at " << lan;
  EXPECT_EQ(unpaired->status, 403);
  EXPECT_NE(unpaired->body.find("scan the QR code"), std::string::npos) << unpaired->body;
  EXPECT_EQ(lasting_state(backend), before);
  // Reading stays open to other machines without a code; only changes of state need pairing.
  const auto read = phone.Get("/api/status");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);

  const std::string code = BackendProcess::read_file(backend.home().parent_path() / "data" / "quelzo" / "pairing_code");
  // The length is checked before the code is taken apart, since an empty file would make the next
  // lines meaningless.
  ASSERT_GE(code.size(), 20u);
  // Drops the line end of the file. Without one, find returns npos and the whole text is kept.
  const std::string trimmed = code.substr(0, code.find('\n'));
  // One character off, whichever the code starts with.
  const std::string wrong = (trimmed[0] == '0' ? "1" : "0") + trimmed.substr(1);
  // The wrong code has the right length and differs only in its first character, so a check of the
  // length or of the end alone would let it pass.
  EXPECT_EQ(phone.Post("/api/calibrate", {{"X-Quelzo-Pairing", wrong}}, "", "application/json")->status, 403);
  // The page the QR code opens sets the cookie the browser then sends.
  const auto page = phone.Get("/api/status?pairing=" + trimmed);
  ASSERT_TRUE(page);
  // The semicolon directly after the code shows that the cookie's value is the whole code and
  // nothing more.
  EXPECT_EQ(page->get_header_value("Set-Cookie").rfind(std::string("quelzo_pairing=") + trimmed + ";", 0), 0u);
  // Another cookie stands in front, as a browser may send it, so the backend has to pick its own
  // out of the list.
  const auto paired = phone.Post("/api/calibrate", {{"Cookie", "lang=fr; quelzo_pairing=" + trimmed}}, "", "application/json");
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->status, 200);
  // A program without cookies can send the same code in a header instead.
  EXPECT_EQ(phone.Post("/api/calibrate", {{"X-Quelzo-Pairing", trimmed}}, "", "application/json")->status, 200);
  // This machine needs no code.
  EXPECT_EQ(backend.client().Post("/api/calibrate", "", "application/json")->status, 200);

  // With pairing switched off, the request that got 403 above must succeed from the same address
  // without any code.
  BackendProcess open(NO_SHOTS, {{"QUELZO_LAN_PAIRING", "0"}});
  ASSERT_TRUE(open.wait_ready()) << open.err();
  httplib::Client other(lan, open.http_port());
  const auto answer = other.Post("/api/calibrate", "", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

}  // namespace
}  // namespace quelzo::e2e
