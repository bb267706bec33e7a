// The event server on a free loopback port, fed from a queue the test fills.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "quelzo/adapters/websocket_events.hpp"
#include "quelzo/domain/events.hpp"
#include "quelzo/application/core.hpp"
#include "http_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "ws_test_client.hpp"

namespace quelzo::adapters {
namespace {
using namespace std::chrono_literals;
using quelzo::testing::WsTestClient;
using testing::eventually;
// Server threads may still log when a capture ends, so its sink stays with the logger, switched off.
using support::LogCapture;

// Checks how events travel from a queue to WebSocket clients: the test offers numbered events, the
// server takes them through a callable and sends each as JSON text to every connected client, and
// the clients compare what arrives. A client gets only events taken after it joined, so tests wait
// for the expected client count before offering any. Other tests cover clients that leave, fall
// silent or stop reading, refused handshakes, stopping, and a port already in use. Because the
// server works on its own threads, most of its effects are awaited with eventually() rather than
// checked at once.
domain::Event numbered(int n, std::size_t padding = 0) {
  domain::Event event{"test_event"};
  event.data["n"] = n;
  if (padding) event.data["pad"] = std::string(padding, 'x');
  return event;
}

class EventServer : public ::testing::Test {
 protected:
  // Picks a port anew on each call and waits until the server listens, so clients can connect
  // right after it. A failed ASSERT here leaves only this helper, not the test that called it.
  void start(WebSocketOptions options = {}) {
    port = support::free_loopback_port();
    server = std::make_unique<WebSocketEventServer>(
        [this](std::chrono::duration<double> timeout) { return queue.take(timeout); }, "127.0.0.1", port, options);
    server->start();
    ASSERT_TRUE(eventually([&] { return server->is_listening(); }));
  }
  // A client may finish its handshake before the server has counted it, so an event offered
  // without this wait could miss it.
  void wait_for_clients(std::size_t n) { ASSERT_TRUE(eventually([&] { return server->client_count() == n; })); }

  // Declared before the server so that it is destroyed after it: the server's callable takes from
  // this queue until its threads have ended.
  application::EventQueue queue{1000};
  int port = 0;
  std::unique_ptr<WebSocketEventServer> server;
};

TEST_F(EventServer, EveryClientGetsEveryEventInQueueOrderAsTypeThenData) {
  start();
  WsTestClient a(port, "/");
  // The path of the request plays no part; this client must get the same events as the one on "/".
  WsTestClient b(port, "/any/path/at/all");
  wait_for_clients(2);
  queue.offer(domain::make_clear_event());
  for (int n = 1; n <= 20; ++n) queue.offer(numbered(n));
  for (auto* client : {&a, &b}) {
    // A read that brings nothing becomes an empty text, which fails the comparison instead of
    // reading an empty optional.
    EXPECT_EQ(client->read().value_or(""), R"({"type":"clear","data":{}})");
    for (int n = 1; n <= 20; ++n) EXPECT_EQ(client->read().value_or(""), numbered(n).to_json().dump());
  }
}

TEST_F(EventServer, ClientsServedOnSeveralThreadsEachGetEveryEventInOrder) {
  WebSocketOptions options;
  // With 24 clients over 4 threads, several connections share a thread and others run side by
  // side, yet each must see 1 to 50 without a gap or swap.
  options.io_threads = 4;
  start(options);
  std::vector<std::unique_ptr<WsTestClient>> clients;
  for (int i = 0; i < 24; ++i) clients.push_back(std::make_unique<WsTestClient>(port));
  wait_for_clients(clients.size());
  for (int n = 1; n <= 50; ++n) queue.offer(numbered(n));
  for (auto& client : clients)
    for (int n = 1; n <= 50; ++n) ASSERT_EQ(client->read().value_or(""), numbered(n).to_json().dump());
}

TEST_F(EventServer, HandshakesPastTheClientLimitAnswer503UntilAPlaceIsFree) {
  LogCapture log("adapters.websocket_events", {.stay_attached = true});
  WebSocketOptions options;
  options.max_clients = 2;
  start(options);
  const std::string own_host = "127.0.0.1:" + std::to_string(port);
  auto first = std::make_unique<WsTestClient>(port);
  WsTestClient second(port);
  wait_for_clients(2);
  // The refusal comes as an HTTP status during the handshake, before any WebSocket exists.
  EXPECT_EQ(quelzo::testing::handshake_status(port, own_host), 503);
  EXPECT_TRUE(eventually([&] { return log.contains_text("refused: all 2 places taken"); }));
  // Refused ones take no place; a client that leaves frees its own.
  first->close();
  first.reset();
  // The place is free only once the server has noticed the departure; without this wait the next
  // handshake could still get 503.
  wait_for_clients(1);
  EXPECT_EQ(quelzo::testing::handshake_status(port, own_host), 101);
  // The client that stayed must still be served after the refusals and the change of places.
  queue.offer(numbered(7));
  EXPECT_EQ(second.read().value_or(""), numbered(7).to_json().dump());
}

TEST_F(EventServer, EventsWithoutClientsAreTakenSoTheQueueNeverFills) {
  start();
  for (int n = 0; n < 50; ++n) queue.offer(numbered(n));
  // Waits until all 50 are gone, so that none of them can reach the client that joins next.
  EXPECT_TRUE(eventually([&] { return queue.size() == 0; }));
  // A client that joins now gets only what comes after it.
  WsTestClient late(port);
  wait_for_clients(1);
  queue.offer(numbered(99));
  EXPECT_EQ(late.read().value_or(""), numbered(99).to_json().dump());
}

TEST_F(EventServer, AClosingClientLeavesTheSetAndTheCountDrops) {
  LogCapture log("adapters.websocket_events", {.stay_attached = true});
  start();
  WsTestClient a(port);
  {
    // Connects second and therefore gets id 2, which the log check below relies on.
    WsTestClient b(port);
    wait_for_clients(2);
    b.close();
  }
  wait_for_clients(1);
  EXPECT_TRUE(log.contains_text("WebSocket client connected from 127.0.0.1:"));
  // The line is awaited because it may be written after the count drops. It shows the id of the
  // client that left and the one client remaining.
  EXPECT_TRUE(eventually(
      [&] { return log.contains_text("(id=2, total=1)") && log.contains_text("WebSocket client disconnected"); }));
  queue.offer(numbered(1));
  EXPECT_EQ(a.read().value_or(""), numbered(1).to_json().dump());
}

TEST_F(EventServer, AClientThatNeverAnswersPingsIsDropped) {
  WebSocketOptions options;
  // Short times keep the test quick: a ping left unanswered for 300 ms ends the connection, well
  // within the 3000 ms allowed below.
  options.pong_timeout = 300ms;
  options.ping_pause = 100ms;
  start(options);
  WsTestClient reader(port);
  WsTestClient silent(port);  // never reads, so never answers a ping
  wait_for_clients(2);
  // The reader answers pings while it waits; the silent one is gone after its first unanswered ping.
  std::atomic<bool> done{false};
  // The test client answers pings only while it reads, so a thread of its own keeps it reading
  // during the wait.
  std::thread keep_reading([&] {
    while (!done) reader.read(200ms);
  });
  // EXPECT rather than ASSERT, because leaving the test before join() would destroy a running
  // thread object and end the whole program.
  EXPECT_TRUE(eventually([&] { return server->client_count() == 1; }, 3000ms));
  done = true;
  keep_reading.join();
}

TEST_F(EventServer, AClientThatNeverReadsIsDroppedWithoutDelayingTheOthers) {
  LogCapture log("adapters.websocket_events", {.stay_attached = true});
  WebSocketOptions options;
  // A small limit makes the stuck client overflow soon after its socket buffers are full.
  options.max_queued_messages = 16;
  start(options);
  WsTestClient reader(port);
  WsTestClient stuck(port);  // its socket buffers fill, then its queue overflows
  wait_for_clients(2);
  constexpr int COUNT = 300;
  std::atomic<int> received{0};
  // Counts every message read and sets the pace of the offering loop. Before offering event 10 the
  // loop waits for 6 reads, so at most 5 events are on their way to the reader, far below its
  // limit of 16.
  std::atomic<int> read_count{0};
  // Frees the offering loop if the reader gives up early; otherwise it would wait forever for
  // reads that never come.
  std::atomic<bool> reader_done{false};
  std::thread read_all([&] {
    for (int n = 0; n < COUNT; ++n) {
      auto text = reader.read(5000ms);
      if (!text) break;
      ++read_count;
      // Counts only events that arrive at their own position, so a lost or swapped one keeps the
      // total below 300.
      if (nlohmann::json::parse(*text)["data"]["n"] == n) ++received;
    }
    reader_done = true;
  });
  // Paced by the reading client, however slow it is, so that only the stuck one falls behind.
  for (int n = 0; n < COUNT; ++n) {
    while (read_count < n - 4 && !reader_done) std::this_thread::sleep_for(1ms);
    while (!queue.offer(numbered(n, 64 * 1024))) std::this_thread::sleep_for(1ms);
  }
  read_all.join();
  EXPECT_EQ(received, COUNT);
  EXPECT_TRUE(eventually([&] { return server->client_count() == 1; }));
  // The stuck client connected second, so it has id 2. The reason shows that it was dropped for
  // its full queue and not for a missed ping.
  EXPECT_TRUE(log.contains_text("Failed to send to client 2: send queue full"));
}

TEST_F(EventServer, AClientThatVanishesMidSendIsRemoved) {
  start();
  WsTestClient steady(port);
  {
    WsTestClient gone(port);
    wait_for_clients(2);
  }  // the socket is closed without a close frame
  // Large messages make it likely that sending is under way when the server finds the socket gone.
  for (int n = 0; n < 5; ++n) queue.offer(numbered(n, 256 * 1024));
  for (int n = 0; n < 5; ++n) {
    auto text = steady.read(5000ms);
    // Ends the test when nothing arrived, since the next line reads the text.
    ASSERT_TRUE(text);
    EXPECT_EQ(nlohmann::json::parse(*text)["data"]["n"], n);
  }
  wait_for_clients(1);
}

TEST_F(EventServer, StopFromAnotherThreadClosesClientsAndEndsTheLoop) {
  LogCapture log("adapters.websocket_events", {.stay_attached = true});
  start();
  WsTestClient client(port);
  wait_for_clients(1);
  // Joined at once, so stop() has returned before the checks below.
  std::thread([&] { server->stop(); }).join();
  EXPECT_TRUE(client.wait_closed(3000ms));
  EXPECT_TRUE(log.contains_text("Closing 1 WebSocket client connection(s)"));
  EXPECT_TRUE(log.contains_text("WebSocket event server stopped"));
  EXPECT_TRUE(eventually([&] { return !server->is_listening(); }));
  server.reset();  // joins its threads
}

// The test holds the port with a plain listening socket, so the server's own bind has to fail.
TEST_F(EventServer, ATakenPortFailsTheStartWithItsReason) {
  LogCapture log("adapters.websocket_events", {.stay_attached = true});
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int taken = support::free_loopback_port();
  addr.sin_port = htons(static_cast<uint16_t>(taken));
  // If the test cannot take the port itself, the refusal below would prove nothing.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  {
    // A server of its own is needed because the fixture's start() demands that listening succeeds.
    WebSocketEventServer blocked([this](std::chrono::duration<double> t) { return queue.take(t); }, "127.0.0.1",
                                 taken);
    EXPECT_FALSE(blocked.start());
    EXPECT_TRUE(log.contains(spdlog::level::err, "Cannot start WebSocket server on 127.0.0.1:" + std::to_string(taken) +
                                                     ": Address already in use"));
    EXPECT_TRUE(log.contains_text("WebSocket event server started on ws://127.0.0.1:" + std::to_string(taken)));
    EXPECT_FALSE(blocked.is_listening());
    // Stopping after a failed start must return normally.
    blocked.stop();
  }
  ::close(sock);
}

TEST_F(EventServer, HandshakesFromForeignPagesOrHostsAreRefused) {
  LogCapture log("adapters.websocket_events", {.stay_attached = true});
  WebSocketOptions options;
  options.origins = CorsPolicy::for_product(5001, 5173, "192.168.1.20");
  start(options);
  const std::string own_host = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string host;
    std::string origin;
    int status;
  };
  const Case cases[] = {
      {own_host, "", 101},
      {own_host, "http://localhost:5173", 101},
      {"192.168.1.20:5003", "http://192.168.1.20:5001", 101},
      // The backend's page under another address of this machine.
      {"10.1.2.3:5003", "http://10.1.2.3:5001", 101},
      {own_host, "http://evil.example", 403},
      {own_host, "null", 403},
      {"10.1.2.3:5003", "http://10.1.2.3:8080", 403},
      {"evil.example:5003", "", 403},
      {"evil.example:5003", "http://evil.example:5001", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.origin);
    EXPECT_EQ(quelzo::testing::handshake_status(port, c.host, c.origin), c.status);
  }
  // The accepted handshakes must not leave clients behind.
  EXPECT_TRUE(eventually([&] { return server->client_count() == 0; }));
  // Host is judged before Origin. Both evil.example:5003 cases are therefore logged for their
  // Host, even the one that also brings a foreign Origin, which leaves a single line about an
  // Origin.
  EXPECT_EQ(log.count_text("refused: Origin http://evil.example not allowed"), 1u);
  EXPECT_EQ(log.count_text("refused: Host evil.example:5003 not allowed"), 2u);

  // Without a policy of origins no page may connect; tools still may.
  server.reset();
  // The default options name no origins. The new server gets its port from a fresh search, while
  // own_host still holds the first one's.
  start();
  EXPECT_EQ(quelzo::testing::handshake_status(port, own_host, "http://localhost:5173"), 403);
  EXPECT_EQ(quelzo::testing::handshake_status(port, own_host), 101);
}

// Joins the server to the real core instead of a hand-filled queue, so that clearing shots in the
// core must reach a client as an event.
TEST(EventServerWithState, SendsTheCoresEvents) {
  // Must outlive the server, which takes its events from it; being declared first, it is destroyed
  // last.
  application::ApplicationCore core(domain::TargetConfig(320, 240, 100));
  const int port = support::free_loopback_port();
  WebSocketEventServer server(core.events(), "127.0.0.1", port);
  server.start();
  WsTestClient client(port);
  // Without this wait the clear event could be taken while no client is counted, and the read
  // below would get nothing.
  ASSERT_TRUE(eventually([&] { return server.client_count() == 1; }));
  core.shots().clear_shots();
  EXPECT_EQ(client.read().value_or(""), R"({"type":"clear","data":{}})");
}

}  // namespace
}  // namespace quelzo::adapters
