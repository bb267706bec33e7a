// The backend as any device on the network may meet it: each hostile request gets its answer, the process lives on
// and what it holds is what it was.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../backend/adapters/http_fixture.hpp"
#include "../backend/adapters/ws_test_client.hpp"
#include "backend_process.hpp"

namespace quelzo::e2e {
namespace {
using adapters::testing::raw_header_lines;
using adapters::testing::raw_request;
using adapters::testing::raw_status;
using adapters::testing::RawConnection;
using nlohmann::json;

const char* NO_SHOTS = R"({"pulses": [], "frames": 100, "loop": false})";

// What no refused request may change: the target, the shots and the set-up mode.
json lasting_state(BackendProcess& backend) {
  auto res = backend.client().Get("/api/status");
  if (!res) return nullptr;
  const auto status = json::parse(res->body);
  return {{"target_config", status["target_config"]},
          {"shots", status["shots"]},
          {"calibration_mode", status["calibration_mode"]}};
}

std::string post(int port, const std::string& path, const std::string& body, const std::string& headers = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string deeply_nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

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
  c.send(chunk(R"({"radius": 150)"));
  const std::string spaces(64 * 1024, ' ');
  for (std::size_t sent = 0; sent < bytes && c.send(chunk(spaces)); sent += spaces.size()) {
  }
  c.send(chunk("}") + "0\r\n\r\n");
  return raw_status(c.read_until_closed(std::chrono::seconds(10)));
}

std::string get_head(const std::string& path, const std::string& host_lines) {
  return "GET " + path + " HTTP/1.1\r\n" + host_lines + "Connection: close\r\n\r\n";
}

TEST(Attacks, AreAnsweredWhileTheProcessLivesAndItsStateStays) {
  BackendProcess backend(NO_SHOTS, {{"QUELZO_WS_MAX_CLIENTS", "2"}});
  ASSERT_TRUE(backend.wait_ready()) << backend.err();
  const int port = backend.http_port();
  const std::string own_host = "127.0.0.1:" + std::to_string(port);
  const std::string deep = deeply_nested(60'000);  // a 120 KB body
  const std::string forged = "%0a2026-01-01%2000:00:00.000%20-%20backend.main%20-%20INFO%20-%20Shutting%20down...";
  const std::string forged_id = R"(p\n2026-01-01 00:00:00.000 - backend.main - INFO - Shutting down...\u0000\u001b[2J)";
  const std::string host_line = "Host: " + own_host + "\r\n";

  struct Attack {
    std::string name;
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
         return raw_status(raw_request(port, post(port, "/api/profile/activate", R"({"profile_id": ")" + forged_id + "\"}")));
       }, 200},
      {"request smuggled behind a Transfer-Encoding", [&] {
         return raw_status(raw_request(port, "POST /api/clear_shots HTTP/1.1\r\n" + host_line +
                                                 "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n" +
                                                 post(port, "/api/users", R"({"name": "Smuggled"})")));
       }, 400},
      {"no Host", [&] { return raw_status(raw_request(port, get_head("/api/status", ""))); }, 400},
      {"two Hosts", [&] { return raw_status(raw_request(port, get_head("/api/status", host_line + host_line))); }, 400},
      {"WebSocket client past the limit", [&] {
         quelzo::testing::WsTestClient first(backend.ws_port());
         quelzo::testing::WsTestClient second(backend.ws_port());
         return quelzo::testing::handshake_status(backend.ws_port(), "127.0.0.1:" + std::to_string(backend.ws_port()));
       }, 503},
      {"foreign Host reading the status", [&] {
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
         return quelzo::testing::handshake_status(backend.ws_port(), "127.0.0.1:" + std::to_string(backend.ws_port()),
                                                  "http://evil.example");
       }, 403},
      {"foreign WebSocket Host", [&] {
         return quelzo::testing::handshake_status(backend.ws_port(), "evil.example:" + std::to_string(backend.ws_port()));
       }, 403},
      {"own-origin pre-flight", [&] {
         const auto answer = raw_request(
             port, "OPTIONS /api/move_target HTTP/1.1\r\nHost: " + own_host +
                       "\r\nOrigin: http://localhost:5173\r\nAccess-Control-Request-Method: POST\r\n"
                       "Access-Control-Request-Headers: content-type\r\nConnection: close\r\n\r\n");
         std::map<std::string, int> seen;
         for (const auto& line : raw_header_lines(answer)) EXPECT_EQ(++seen[line.substr(0, line.find(':'))], 1) << answer;
         EXPECT_NE(answer.find("\r\nAccess-Control-Allow-Origin: http://localhost:5173\r\n"), std::string::npos);
         return raw_status(answer);
       }, 204},
  };

  const json before = lasting_state(backend);
  ASSERT_FALSE(before.is_null());
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    EXPECT_EQ(attack.send(), attack.status);
    ASSERT_FALSE(backend.wait_exit(std::chrono::milliseconds(0))) << "the backend died; " << backend.err();
    EXPECT_EQ(lasting_state(backend), before);
  }
  // Forged lines show escaped inside the lines that carry them, never as lines of their own, on the console or in
  // the file; no NUL or ESC reaches either.
  for (const auto& log : {backend.err(), BackendProcess::read_file(backend.log_dir() / "backend.log")}) {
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
  auto own = backend.client().Post("/api/calibrate", {{"Origin", "http://localhost:5173"}}, "", "application/json");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
}

TEST(Attacks, ABodyThatTricklesIsCutAtItsDeadlineAndChangesNothing) {
  BackendProcess backend(NO_SHOTS);
  ASSERT_TRUE(backend.wait_ready()) << backend.err();
  const json before = lasting_state(backend);
  const int port = backend.http_port();
  RawConnection slow(port);
  slow.send("POST /api/set_radius HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"radius\": 150");
  // A byte every 4 s keeps each read in time; the rest of the body would take almost six minutes.
  bool closed = false;
  for (int sent = 0; !closed && sent < 86; ++sent) {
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
  ASSERT_EQ(::listen(sock, 1), 0);
  const std::string at = " on 0.0.0.0:" + std::to_string(taken) + ": Address already in use";
  for (const auto& [setting, line] : {std::pair{"QUELZO_WS_PORT", "Cannot start WebSocket server" + at},
                                      std::pair{"QUELZO_HTTP_PORT", "Cannot start web server" + at}}) {
    SCOPED_TRACE(setting);
    BackendProcess backend(NO_SHOTS, {{setting, std::to_string(taken)}});
    const auto status = backend.wait_exit(20s);
    ASSERT_TRUE(status) << backend.err();
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(count_lines_with(backend.err(), line), 1u) << backend.err();
    EXPECT_EQ(count_lines_with(BackendProcess::read_file(backend.log_dir() / "backend.log"), line), 1u);
  }
  ::close(sock);
}

}  // namespace
}  // namespace quelzo::e2e
