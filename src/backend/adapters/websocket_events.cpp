#include "quelzo/adapters/websocket_events.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "quelzo/logging/logging.hpp"

namespace quelzo::adapters {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Message = std::shared_ptr<const std::string>;

namespace {
// Clients send nothing but control frames; anything larger is a misbehaving peer.
constexpr std::size_t CLIENT_MESSAGE_LIMIT = 4096;
constexpr auto HANDSHAKE_TIMEOUT = std::chrono::seconds(10);
constexpr auto CLOSE_GRACE = std::chrono::milliseconds(1000);
}  // namespace

struct WebSocketEventServer::Impl : std::enable_shared_from_this<WebSocketEventServer::Impl> {
  class Client;
  Impl(EventSource source, std::string host_, int port_, WebSocketOptions options_)
      : events(std::move(source)), host(std::move(host_)), port(port_), options(options_),
        log(logging::get_logger("adapters.websocket_events")) {
    const std::size_t threads = std::max<std::size_t>(1, options.io_threads);
    for (std::size_t i = 0; i < threads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
    lanes.resize(threads);
  }

  // The reason when the port cannot be bound, else empty.
  std::string bind();

  // --- server threads ---
  void run_event_loop();
  void do_accept();
  void add(const std::shared_ptr<Client>& client);
  void remove(std::size_t lane, std::uint64_t id);
  // Takes one place among the clients, or false when all are taken.
  bool admit() {
    std::size_t taken = admitted.load();
    do {
      if (taken >= options.max_clients) return false;
    } while (!admitted.compare_exchange_weak(taken, taken + 1));
    return true;
  }
  // The clients served on one I/O thread; that thread only.
  std::vector<std::shared_ptr<Client>> lane_snapshot(std::size_t lane) const {
    std::vector<std::shared_ptr<Client>> snapshot;
    snapshot.reserve(lanes[lane].size());
    for (const auto& [id, client] : lanes[lane]) snapshot.push_back(client);
    return snapshot;
  }
  asio::io_context& first() { return *contexts.front(); }

  // --- event pump ---
  void pump_events();
  void broadcast(const Message& text);

  // Why an upgrade request is refused, or absent when it may go on.
  std::optional<std::string> refusal(const http::request<http::empty_body>& request, const std::string& peer) const {
    const std::string host(request[http::field::host]);
    if (!options.hosts.allows(host)) return "Host " + host + " not allowed";
    if (options.pairing && !options.pairing->allows_handshake(peer, std::string(request[http::field::cookie]),
                                                              std::string(request[PAIRING_HEADER])))
      return "Device " + peer + " not paired";
    const auto field = request.find(http::field::origin);
    if (field == request.end()) return std::nullopt;
    const std::string origin(field->value());
    if (options.origins && options.origins->allows_origin(origin, host)) return std::nullopt;
    return "Origin " + origin + " not allowed";
  }

  EventSource events;
  std::string host;
  int port;
  WebSocketOptions options;
  logging::Logger log;

  // Each I/O thread runs a context of its own and a client stays on the one it was given, so that all of a client's
  // handlers run one after another on one thread (an implicit strand), and an event costs each thread one wake-up,
  // not one a client. Declared first of what runs on them, so that they go last.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::optional<tcp::acceptor> acceptor;  // the first context's, like the client ids and the close grace
  std::uint64_t next_client_id = 1;
  std::weak_ptr<asio::steady_timer> closing_grace;
  std::atomic<std::size_t> admitted{0};   // handshakes let through, up to the limit
  // The clients of each context, touched only on its thread.
  std::vector<std::map<std::uint64_t, std::shared_ptr<Client>>> lanes;
  std::atomic<std::size_t> client_total{0};
  std::atomic<bool> listening{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> started{false};
  std::thread thread;
  std::thread pump;
};

// Every handler of a client runs on the one I/O thread of its context, so each one's state needs no lock.
class WebSocketEventServer::Impl::Client : public std::enable_shared_from_this<Client> {
 public:
  Client(Impl& server, tcp::socket socket, std::uint64_t id, std::size_t lane)
      : server_(server), ws_(std::move(socket)), id_(id), lane_(lane), ping_timer_(ws_.get_executor()),
        send_timer_(ws_.get_executor()) {
    beast::error_code ec;
    const auto peer = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    addr_ = ec ? "unknown" : peer.address().to_string() + ":" + std::to_string(peer.port());
  }

  std::uint64_t id() const { return id_; }
  std::size_t lane() const { return lane_; }
  const std::string& addr() const { return addr_; }

  void start() {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = HANDSHAKE_TIMEOUT;
    timeouts.idle_timeout = websocket::stream_base::none();  // our own keep-alive decides
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.read_message_max(CLIENT_MESSAGE_LIMIT);
    ws_.text(true);
    std::weak_ptr<Client> weak = weak_from_this();
    ws_.control_callback([weak](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      if (auto self = weak.lock()) self->on_pong();
    });
    // The upgrade request is read here, so that its Host and Origin can be judged before the handshake.
    beast::get_lowest_layer(ws_).expires_after(HANDSHAKE_TIMEOUT);
    http::async_read(ws_.next_layer(), buffer_, upgrade_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->handshake_failed(ec);
      beast::error_code peer_ec;
      const auto peer = beast::get_lowest_layer(self->ws_).socket().remote_endpoint(peer_ec);
      if (const auto refusal = self->server_.refusal(self->upgrade_, peer_ec ? "" : peer.address().to_string()))
        return self->refuse(http::status::forbidden, *refusal);
      if (!self->server_.admit())
        return self->refuse(http::status::service_unavailable,
                            "all " + std::to_string(self->server_.options.max_clients) + " places taken");
      self->admitted_ = true;
      beast::get_lowest_layer(self->ws_).expires_never();  // the handshake timeout of the stream's options rules now
      self->ws_.async_accept(self->upgrade_, [self](beast::error_code accept_ec) {
        if (accept_ec) return self->handshake_failed(accept_ec);
        self->server_.add(self);
        self->buffer_.consume(self->buffer_.size());  // the upgrade request's bytes
        self->read_loop();
        self->send_ping();
      });
    });
  }

  void send(const Message& text) {
    if (closed_ || closing_) return;
    if (queue_.size() >= server_.options.max_queued_messages) {
      fail_send("send queue full");
      return;
    }
    queue_.push_back(text);
    if (!writing_) write_next();
  }

  // Asks the peer to close; the server loop may stop before the close completes.
  void request_close() {
    if (closed_ || closing_) return;
    closing_ = true;
    ws_.async_close(websocket::close_code::going_away, [self = shared_from_this()](beast::error_code) {
      self->drop();
    });
  }

  // Leaves the client set and closes the socket, which ends every pending operation.
  void drop() {
    if (closed_) return;
    closed_ = true;
    ping_timer_.cancel();
    send_timer_.cancel();
    server_.remove(lane_, id_);
    close_socket();
  }

 private:
  void handshake_failed(beast::error_code ec) {
    server_.log->debug("WebSocket handshake with {} failed: {}", addr_, ec.message());
    close_socket();
  }

  void refuse(http::status status, const std::string& reason) {
    server_.log->warn("WebSocket handshake with {} refused: {}", addr_, reason);
    refusal_.emplace(status, upgrade_.version());
    refusal_->set(http::field::content_type, "text/plain");
    refusal_->keep_alive(false);
    refusal_->body() = std::string(http::obsolete_reason(status));
    refusal_->prepare_payload();
    http::async_write(ws_.next_layer(), *refusal_, [self = shared_from_this()](beast::error_code, std::size_t) {
      self->close_socket();
    });
  }

  void read_loop() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        if (ec != websocket::error::closed && ec != asio::error::operation_aborted && !self->closed_)
          self->server_.log->debug("WebSocket client {} disconnected: {}", self->addr_, ec.message());
        self->drop();
        return;
      }
      self->buffer_.consume(self->buffer_.size());
      self->read_loop();
    });
  }

  void send_ping() {
    if (closed_) return;
    awaiting_pong_ = true;
    ws_.async_ping({}, [self = shared_from_this()](beast::error_code ec) {
      if (ec) {
        self->drop();
        return;
      }
    });
    ping_timer_.expires_after(server_.options.pong_timeout);
    ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;  // cancelled: the pong came
      if (self->awaiting_pong_) self->drop();
    });
  }

  void on_pong() {
    if (!awaiting_pong_ || closed_) return;
    awaiting_pong_ = false;
    ping_timer_.cancel();
    // A fresh wait: the cancelled one above may still be queued, and it finds awaiting_pong_ false.
    ping_timer_.expires_after(server_.options.ping_pause);
    ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && !self->closed_ && !self->awaiting_pong_) self->send_ping();
    });
  }

  void write_next() {
    writing_ = true;
    write_started_ = std::chrono::steady_clock::now();
    if (!send_watch_armed_) watch_send();
    ws_.async_write(asio::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec) {
        self->fail_send(ec.message());
        return;
      }
      self->queue_.pop_front();
      if (self->queue_.empty()) {
        self->writing_ = false;
      } else {
        self->write_next();
      }
    });
  }

  // The send deadline, without a timer operation per message: the timer is set for the write under way and, when it
  // rings, judges the write under way then (set again for it) or rests while nothing is being sent.
  void watch_send() {
    send_watch_armed_ = true;
    send_timer_.expires_at(write_started_ + server_.options.send_timeout);
    send_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      self->send_watch_armed_ = false;
      if (ec || self->closed_ || !self->writing_) return;
      if (std::chrono::steady_clock::now() - self->write_started_ >= self->server_.options.send_timeout)
        return self->fail_send("send timed out");
      self->watch_send();
    });
  }

  void fail_send(const std::string& error) {
    if (closed_) return;
    if (!closing_) server_.log->warn("Failed to send to client {}: {}", id_, error);
    drop();
  }

  void close_socket() {
    if (admitted_) {
      admitted_ = false;
      --server_.admitted;
    }
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  Impl& server_;
  websocket::stream<beast::tcp_stream> ws_;
  std::uint64_t id_;
  std::size_t lane_;
  std::string addr_;
  beast::flat_buffer buffer_;
  http::request<http::empty_body> upgrade_;
  std::optional<http::response<http::string_body>> refusal_;
  std::deque<Message> queue_;
  asio::steady_timer ping_timer_;
  asio::steady_timer send_timer_;
  std::chrono::steady_clock::time_point write_started_;
  bool admitted_ = false;  // holds one of the server's places
  bool writing_ = false;
  bool send_watch_armed_ = false;
  bool awaiting_pong_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

std::string WebSocketEventServer::Impl::bind() {
  try {
    tcp::resolver resolver(first());
    const auto endpoint = *resolver.resolve(host, std::to_string(port), tcp::resolver::passive).begin();
    acceptor.emplace(first());
    acceptor->open(endpoint.endpoint().protocol());
    acceptor->set_option(asio::socket_base::reuse_address(true));
    acceptor->bind(endpoint.endpoint());
    acceptor->listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    acceptor.reset();
    return e.code().message();
  }
  return "";
}

void WebSocketEventServer::Impl::run_event_loop() {
  if (stopping) return;
  // Waiting for the queue happens on its own thread so that it never holds up the sends and pings.
  pump = std::thread([self = shared_from_this()] { self->pump_events(); });
  do_accept();
  const auto serve = [this](asio::io_context& context) {
    auto work = asio::make_work_guard(context);  // a context without clients waits for them; stop() ends it
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception& e) {
        log->error("WebSocket server error: {}", e.what());
      }
    }
  };
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < contexts.size(); ++i) others.emplace_back([serve, context = contexts[i].get()] { serve(*context); });
  serve(first());
  for (auto& t : others) t.join();
  listening = false;
  stopping = true;
  // What the stop left queued (the ends of the dropped clients' operations) runs here, where no thread runs.
  for (auto& context : contexts) {
    context->restart();
    context->poll();
  }
}

void WebSocketEventServer::Impl::do_accept() {
  const std::size_t lane = next_client_id % contexts.size();
  acceptor->async_accept(*contexts[lane], [self = shared_from_this(), lane](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !self->acceptor->is_open()) return;
    if (!ec) {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);  // events are small and must not wait for acknowledgements
      auto client = std::make_shared<Client>(*self, std::move(socket), self->next_client_id++, lane);
      asio::post(*self->contexts[lane], [client] { client->start(); });
    } else {
      self->log->debug("WebSocket accept failed: {}", ec.message());
    }
    self->do_accept();
  });
}

void WebSocketEventServer::Impl::add(const std::shared_ptr<Client>& client) {
  lanes[client->lane()][client->id()] = client;
  const std::size_t count = ++client_total;
  log->info("WebSocket client connected from {} (id={}, total={})", client->addr(), client->id(), count);
}

void WebSocketEventServer::Impl::remove(std::size_t lane, std::uint64_t id) {
  auto it = lanes[lane].find(id);
  if (it == lanes[lane].end()) return;
  const std::string addr = it->second->addr();
  lanes[lane].erase(it);
  const std::size_t count = --client_total;
  log->info("WebSocket client disconnected from {} (id={}, total={})", addr, id, count);
  // The last one gone: the close grace need not run out.
  if (count == 0)
    asio::post(first(), [self = shared_from_this()] {
      if (auto grace = self->closing_grace.lock()) grace->cancel();
    });
}

void WebSocketEventServer::Impl::broadcast(const Message& text) {
  // One task a thread, which sends to a snapshot of its clients: those that come or go meanwhile do not disturb it.
  for (std::size_t lane = 0; lane < contexts.size(); ++lane)
    asio::post(*contexts[lane], [self = shared_from_this(), lane, text] {
      for (const auto& client : self->lane_snapshot(lane)) client->send(text);
    });
}

void WebSocketEventServer::Impl::pump_events() {
  while (!stopping) {
    std::optional<domain::Event> event;
    try {
      event = events(options.event_wait);
    } catch (const std::exception& e) {
      log->error("WebSocket server error: {}", e.what());
      std::this_thread::sleep_for(std::chrono::duration<double>(application::WEBSOCKET_LOOP_SLEEP));
      continue;
    }
    if (!event || stopping) continue;
    // Serialised once for every client. Events without clients are taken and discarded all the same, so the queue
    // never fills.
    broadcast(std::make_shared<const std::string>(
        event->to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
  }
}

// --- WebSocketEventServer --------------------------------------------------------------------------------------

WebSocketEventServer::WebSocketEventServer(application::EventQueue& events, std::string host, int port,
                                           WebSocketOptions options)
    : WebSocketEventServer([&events](std::chrono::duration<double> timeout) { return events.take(timeout); },
                           std::move(host), port, options) {}

WebSocketEventServer::WebSocketEventServer(EventSource events, std::string host, int port, WebSocketOptions options)
    : impl_(std::make_shared<Impl>(std::move(events), std::move(host), port, options)) {}

WebSocketEventServer::~WebSocketEventServer() {
  stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->pump.joinable()) impl_->pump.join();
}

bool WebSocketEventServer::start() {
  if (impl_->started.exchange(true)) return impl_->listening;
  impl_->log->info("WebSocket event server started on ws://{}:{}", impl_->host, impl_->port);
  if (const std::string error = impl_->bind(); !error.empty()) {
    impl_->log->error("Cannot start WebSocket server on {}:{}: {}", impl_->host, impl_->port, error);
    return false;
  }
  impl_->listening = true;
  impl_->thread = std::thread([impl = impl_] { impl->run_event_loop(); });
  return true;
}

void WebSocketEventServer::stop() {
  auto impl = impl_;
  if (!impl->started || impl->stopping.exchange(true)) return;
  if (!impl->listening) return;  // never bound
  const std::size_t count = impl->client_total;
  if (count > 0) impl->log->info("Closing {} WebSocket client connection(s)", count);
  asio::post(impl->first(), [impl] {
    beast::error_code ec;
    impl->acceptor->close(ec);
    // The loop ends once every close handshake is done, or after a short grace for peers that do not answer: then
    // each thread drops its last clients and stops.
    auto grace = std::make_shared<asio::steady_timer>(impl->first(), CLOSE_GRACE);
    grace->async_wait([impl, grace](beast::error_code) {
      for (std::size_t lane = 0; lane < impl->contexts.size(); ++lane)
        asio::post(*impl->contexts[lane], [impl, lane] {
          for (const auto& client : impl->lane_snapshot(lane)) client->drop();
          impl->contexts[lane]->stop();
        });
    });
    impl->closing_grace = grace;
    if (impl->client_total == 0) grace->cancel();
    for (std::size_t lane = 0; lane < impl->contexts.size(); ++lane)
      asio::post(*impl->contexts[lane], [impl, lane] {
        for (const auto& client : impl->lane_snapshot(lane)) {
          try {
            client->request_close();
          } catch (const std::exception& e) {
            impl->log->warn("Error closing WebSocket client: {}", e.what());
          }
        }
      });
  });
  impl->log->info("WebSocket event server stopped");
}

std::size_t WebSocketEventServer::client_count() const { return impl_->client_total; }
bool WebSocketEventServer::is_listening() const { return impl_->listening; }
const std::string& WebSocketEventServer::host() const { return impl_->host; }
int WebSocketEventServer::port() const { return impl_->port; }

}  // namespace quelzo::adapters
