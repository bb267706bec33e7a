#include "quelzo/adapters/websocket_events.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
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
        log(logging::get_logger("adapters.websocket_events")) {}

  // --- server thread ---
  void run_event_loop();
  void do_accept();
  void broadcast(const Message& text);
  void add(const std::shared_ptr<Client>& client);
  void remove(std::uint64_t id);

  // Cancels the grace timer as soon as the last client is gone.
  void wait_for_closes(const std::shared_ptr<asio::steady_timer>& grace) {
    closing_grace = grace;
    if (clients.empty()) grace->cancel();
  }

  // --- event pump ---
  void pump_events();

  // Why an upgrade request is refused, or absent when it may go on.
  std::optional<std::string> refusal(const http::request<http::empty_body>& request, const std::string& peer) const {
    const std::string host(request[http::field::host]);
    if (!options.hosts.allows(host)) return "Host " + loggable(host) + " not allowed";
    if (options.pairing && !options.pairing->allows_handshake(peer, std::string(request[http::field::cookie]),
                                                              std::string(request[PAIRING_HEADER])))
      return "Device " + peer + " not paired";
    const auto field = request.find(http::field::origin);
    if (field == request.end()) return std::nullopt;
    const std::string origin(field->value());
    if (options.origins && options.origins->allows_origin(origin, host)) return std::nullopt;
    return "Origin " + loggable(origin) + " not allowed";
  }

  EventSource events;
  std::string host;
  int port;
  WebSocketOptions options;
  logging::Logger log;

  asio::io_context ioc{1};
  std::optional<tcp::acceptor> acceptor;
  std::map<std::uint64_t, std::shared_ptr<Client>> clients;  // server thread only
  std::uint64_t next_client_id = 1;
  std::atomic<std::size_t> client_total{0};
  std::atomic<bool> listening{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> started{false};
  std::thread thread;
  std::thread pump;
  std::weak_ptr<asio::steady_timer> closing_grace;  // server thread only
};

class WebSocketEventServer::Impl::Client : public std::enable_shared_from_this<Client> {
 public:
  Client(Impl& server, tcp::socket socket, std::uint64_t id)
      : server_(server), ws_(std::move(socket)), id_(id), ping_timer_(ws_.get_executor()),
        send_timer_(ws_.get_executor()) {
    beast::error_code ec;
    const auto peer = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    addr_ = ec ? "unknown" : peer.address().to_string() + ":" + std::to_string(peer.port());
  }

  std::uint64_t id() const { return id_; }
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
        return self->refuse(*refusal);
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
    server_.remove(id_);
    close_socket();
  }

 private:
  void handshake_failed(beast::error_code ec) {
    server_.log->debug("WebSocket handshake with {} failed: {}", addr_, ec.message());
    close_socket();
  }

  void refuse(const std::string& reason) {
    server_.log->warn("WebSocket handshake with {} refused: {}", addr_, reason);
    refusal_.emplace(http::status::forbidden, upgrade_.version());
    refusal_->set(http::field::content_type, "text/plain");
    refusal_->keep_alive(false);
    refusal_->body() = "Forbidden";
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
    send_timer_.expires_after(server_.options.send_timeout);
    send_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && self->writing_ && !self->closed_) self->fail_send("send timed out");
    });
    ws_.async_write(asio::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->send_timer_.cancel();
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

  void fail_send(const std::string& error) {
    if (closed_) return;
    if (!closing_) server_.log->warn("Failed to send to client {}: {}", id_, error);
    drop();
  }

  void close_socket() {
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  Impl& server_;
  websocket::stream<beast::tcp_stream> ws_;
  std::uint64_t id_;
  std::string addr_;
  beast::flat_buffer buffer_;
  http::request<http::empty_body> upgrade_;
  std::optional<http::response<http::string_body>> refusal_;
  std::deque<Message> queue_;
  asio::steady_timer ping_timer_;
  asio::steady_timer send_timer_;
  bool writing_ = false;
  bool awaiting_pong_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

void WebSocketEventServer::Impl::run_event_loop() {
  try {
    tcp::resolver resolver(ioc);
    const auto endpoint = *resolver.resolve(host, std::to_string(port), tcp::resolver::passive).begin();
    acceptor.emplace(ioc);
    acceptor->open(endpoint.endpoint().protocol());
    acceptor->set_option(asio::socket_base::reuse_address(true));
    acceptor->bind(endpoint.endpoint());
    acceptor->listen(asio::socket_base::max_listen_connections);
  } catch (const std::exception& e) {
    log->error("WebSocket server error: {}", e.what());
    return;
  }
  listening = true;
  if (stopping) return;
  // Waiting for the queue happens on its own thread so that it never holds up this loop's sends and pings.
  pump = std::thread([self = shared_from_this()] { self->pump_events(); });
  do_accept();
  try {
    ioc.run();
  } catch (const std::exception& e) {
    log->error("WebSocket server error: {}", e.what());
  }
  listening = false;
  stopping = true;
}

void WebSocketEventServer::Impl::do_accept() {
  acceptor->async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !self->acceptor->is_open()) return;
    if (!ec) {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);  // events are small and must not wait for acknowledgements
      std::make_shared<Client>(*self, std::move(socket), self->next_client_id++)->start();
    } else {
      self->log->debug("WebSocket accept failed: {}", ec.message());
    }
    self->do_accept();
  });
}

void WebSocketEventServer::Impl::add(const std::shared_ptr<Client>& client) {
  clients[client->id()] = client;
  client_total = clients.size();
  log->info("WebSocket client connected from {} (id={}, total={})", client->addr(), client->id(), clients.size());
}

void WebSocketEventServer::Impl::remove(std::uint64_t id) {
  auto it = clients.find(id);
  if (it == clients.end()) return;
  const std::string addr = it->second->addr();
  clients.erase(it);
  client_total = clients.size();
  log->info("WebSocket client disconnected from {} (id={}, total={})", addr, id, clients.size());
  if (clients.empty())
    if (auto grace = closing_grace.lock()) grace->cancel();
}

void WebSocketEventServer::Impl::broadcast(const Message& text) {
  // A snapshot: clients that leave during the pass must not disturb it.
  std::vector<std::shared_ptr<Client>> snapshot;
  snapshot.reserve(clients.size());
  for (const auto& [id, client] : clients) snapshot.push_back(client);
  for (const auto& client : snapshot) client->send(text);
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
    // Events without clients are taken and discarded all the same, so the queue never fills.
    auto text = std::make_shared<const std::string>(
        event->to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    asio::post(ioc, [self = shared_from_this(), text] { self->broadcast(text); });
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

void WebSocketEventServer::start() {
  if (impl_->started.exchange(true)) return;
  impl_->log->info("WebSocket event server started on ws://{}:{}", impl_->host, impl_->port);
  impl_->thread = std::thread([impl = impl_] { impl->run_event_loop(); });
}

void WebSocketEventServer::stop() {
  auto impl = impl_;
  if (!impl->started || impl->stopping.exchange(true)) return;
  if (!impl->listening) return;  // the loop already ended (port taken)
  const std::size_t count = impl->client_total;
  if (count > 0) impl->log->info("Closing {} WebSocket client connection(s)", count);
  asio::post(impl->ioc, [impl] {
    beast::error_code ec;
    if (impl->acceptor) impl->acceptor->close(ec);
    std::vector<std::shared_ptr<Impl::Client>> snapshot;
    for (const auto& [id, client] : impl->clients) snapshot.push_back(client);
    for (const auto& client : snapshot) {
      try {
        client->request_close();
      } catch (const std::exception& e) {
        impl->log->warn("Error closing WebSocket client: {}", e.what());
      }
    }
    // The loop ends once every close handshake is done, or after a short grace for peers that do not answer.
    auto grace = std::make_shared<asio::steady_timer>(impl->ioc, CLOSE_GRACE);
    grace->async_wait([impl, grace](beast::error_code) {
      std::vector<std::shared_ptr<Impl::Client>> remaining;
      for (const auto& [id, client] : impl->clients) remaining.push_back(client);
      for (const auto& client : remaining) client->drop();
      impl->ioc.stop();
    });
    impl->wait_for_closes(grace);
  });
  impl->log->info("WebSocket event server stopped");
}

std::size_t WebSocketEventServer::client_count() const { return impl_->client_total; }
bool WebSocketEventServer::is_listening() const { return impl_->listening; }
const std::string& WebSocketEventServer::host() const { return impl_->host; }
int WebSocketEventServer::port() const { return impl_->port; }

}  // namespace quelzo::adapters
