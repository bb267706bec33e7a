#pragma once
// Pushes the core's events to every connected browser, one JSON text message per event, serialised once for all.
// The server runs its own event loop on a few I/O threads of its own; it only sends and reads nothing but control
// frames from its clients.
//
// A client is served on one of the I/O threads, its handlers one after another, through its own bounded write
// queue, so a client that stops reading or vanishes mid-send delays nobody else: it is dropped when its queue
// overflows, when a send fails or stalls, or when a keep-alive ping goes unanswered. Past a number of clients, a
// handshake is refused (HTTP 503).
//
// A handshake is refused (HTTP 403) when its Host is not a name of this machine, or when it carries an Origin (a
// browser page) the cross-origin rule does not allow, so that no foreign page reads the events.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quelzo/adapters/middleware.hpp"
#include "quelzo/application/event_queue.hpp"
#include "quelzo/application/pipeline_settings.hpp"
#include "quelzo/domain/events.hpp"

namespace quelzo::adapters {

inline constexpr std::size_t WEBSOCKET_MAX_CLIENTS = 256;

struct WebSocketOptions {
  std::size_t io_threads = 2;
  std::size_t max_clients = WEBSOCKET_MAX_CLIENTS;  // more answer 503 at the handshake
  std::chrono::milliseconds pong_timeout{10'000};  // a ping unanswered this long drops the client
  std::chrono::milliseconds ping_pause{5'000};     // pause between a pong and the next ping
  std::chrono::milliseconds send_timeout{10'000};  // a send that does not finish in this time drops the client
  std::size_t max_queued_messages = 256;           // per client; more drops the client
  std::chrono::duration<double> event_wait{application::EVENT_QUEUE_TIMEOUT};
  HostPolicy hosts = HostPolicy::for_this_machine();
  // The origins whose pages may connect; absent: none. Clients without Origin (tools, tests) always may.
  std::optional<CorsPolicy> origins;
  // Handshakes from other machines are judged as reads of the HTTP API; absent: no pairing.
  std::optional<PairingPolicy> pairing;
};

class WebSocketEventServer {
 public:
  // Waits at most the given time for the next event; absent when none came.
  using EventSource = std::function<std::optional<domain::Event>(std::chrono::duration<double>)>;

  // Only stores its arguments; no socket is opened. The queue must outlive the server.
  explicit WebSocketEventServer(application::EventQueue& events, std::string host, int port,
                                WebSocketOptions options = {});
  WebSocketEventServer(EventSource events, std::string host, int port, WebSocketOptions options = {});
  ~WebSocketEventServer();  // stops and waits for the threads
  WebSocketEventServer(const WebSocketEventServer&) = delete;
  WebSocketEventServer& operator=(const WebSocketEventServer&) = delete;

  // Logs "WebSocket event server started on ws://{host}:{port}", binds the port and starts the server thread.
  // False when the port cannot be bound, logged as "Cannot start WebSocket server on {host}:{port}: {error}" (the
  // backend then ends, as for its HTTP port).
  bool start();
  // Safe from any thread: asks every client to close and the loop to stop, without waiting for either.
  void stop();

  std::size_t client_count() const;
  bool is_listening() const;
  const std::string& host() const;
  int port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quelzo::adapters
