#include "quelzo/adapters/http_server.hpp"

#include <strings.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "quelzo/logging/logging.hpp"

namespace quelzo::adapters {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
// After refusing a request whose body was not read, the rest of it is read and dropped for this long (or this
// much) before the connection closes, so that the client gets to read the refusal instead of a reset.
constexpr auto LINGER_TIME = std::chrono::seconds(1);
constexpr std::size_t LINGER_MAX_BYTES = 4 * 1024 * 1024;
constexpr auto ACCEPT_RETRY_PAUSE = std::chrono::milliseconds(100);

bool is_known_method(std::string_view method) {
  static constexpr std::array<std::string_view, 10> known = {"GET",  "HEAD",    "POST",  "PUT",   "DELETE",
                                                             "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  return std::find(known.begin(), known.end(), method) != known.end();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Params parse_query(std::string_view query) {
  Params params;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    params.emplace(decode_url(key, true), decode_url(value, true));
  }
  return params;
}

// Whether a head says unambiguously where its request ends and which site it names (RFC 9112).
bool is_framed_soundly(const http::request_parser<http::string_body>::value_type& msg) {
  const auto hosts = msg.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && msg.version() >= 11)) return false;
  const auto codings = msg.count(http::field::transfer_encoding);
  if (codings == 0) return true;
  return codings == 1 && msg.version() >= 11 && msg.count(http::field::content_length) == 0 &&
         beast::iequals(msg[http::field::transfer_encoding], "chunked");
}

// The request line and headers as the handlers see them: the path decoded without its query, the query's pairs.
void take_request_head(const http::request_parser<http::string_body>::value_type& msg, HttpRequest& req) {
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  const auto query = req.target.find('?');
  req.path = decode_url(std::string_view(req.target).substr(0, query), false);
  if (query != std::string::npos) req.params = parse_query(std::string_view(req.target).substr(query + 1));
  for (const auto& field : msg) req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
}

template <class Map>
const typename Map::mapped_type* first_of(const Map& map, std::string_view key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) < std::tolower(y);
  });
}

std::string decode_url(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plus_is_space && c == '+' ? ' ' : c;
  }
  return out;
}

std::optional<HttpRequest> parse_http_request(std::string_view bytes, const HttpLimits& limits) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(HTTP_HEAD_MAX_BYTES));
  parser.body_limit(limits.payload_max_bytes);
  parser.eager(true);
  beast::error_code ec;
  parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec || !parser.is_done()) return std::nullopt;
  HttpRequest req;
  take_request_head(parser.get(), req);
  req.body = parser.get().body();
  return req;
}

// --- HttpRequest, HttpResponse --------------------------------------------------------------------------------

bool HttpRequest::has_header(std::string_view name) const { return headers.find(name) != headers.end(); }
std::string HttpRequest::get_header_value(std::string_view name) const {
  const auto* value = first_of(headers, name);
  return value ? *value : std::string();
}
bool HttpRequest::has_param(std::string_view name) const { return params.find(name) != params.end(); }
std::string HttpRequest::get_param_value(std::string_view name) const {
  const auto* value = first_of(params, name);
  return value ? *value : std::string();
}

void HttpResponse::set_header(std::string name, std::string value) {
  headers.erase(name);
  headers.emplace(std::move(name), std::move(value));
}
bool HttpResponse::has_header(std::string_view name) const { return headers.find(name) != headers.end(); }
std::string HttpResponse::get_header_value(std::string_view name) const {
  const auto* value = first_of(headers, name);
  return value ? *value : std::string();
}
void HttpResponse::set_content(std::string content, std::string content_type) {
  body = std::move(content);
  set_header("Content-Type", std::move(content_type));
}
void HttpResponse::set_stream(std::string content_type, StreamProducer producer) {
  body.clear();
  stream = std::move(producer);
  set_header("Content-Type", std::move(content_type));
}

// --- Server ---------------------------------------------------------------------------------------------------

namespace {

class Session;

// What the connections share with the server; they keep it alive, so that it outlives the last of them.
struct Shared {
  HttpLimits limits;
  HttpServer::Hooks hooks;
  logging::Logger log;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> pending_bytes{0};  // held by requests whose bodies are still coming in
  mutable std::mutex mutex;
  std::map<std::uint64_t, std::weak_ptr<Session>> sessions;
  std::uint64_t next_id = 1;
};

// One connection, from accept to close. Every handler runs on the I/O thread of the connection's context.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Shared> shared, tcp::socket socket)
      : shared_(std::move(shared)), stream_(std::move(socket)), timer_(stream_.get_executor()) {
    beast::error_code ec;
    const auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_addr_ = peer.address().to_string();
  }

  ~Session() {
    hold(0);
    std::lock_guard lock(shared_->mutex);
    shared_->sessions.erase(id_);
  }

  void start() {
    {
      std::lock_guard lock(shared_->mutex);
      id_ = shared_->next_id++;
      shared_->sessions[id_] = weak_from_this();
    }
    wait_for_request();
  }

  asio::any_io_executor executor() { return stream_.get_executor(); }

  // Ends every pending operation; their handlers find the session closed and start nothing new.
  void close() {
    if (closed_) return;
    closed_ = true;
    hold(0);
    timer_.cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    end_stream();
  }

 private:
  const HttpLimits& limits() const { return shared_->limits; }

  // --- reading ---

  void wait_for_request() {
    if (closed_ || shared_->stopping) return close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(HTTP_HEAD_MAX_BYTES));
    parser_->body_limit(limits().payload_max_bytes);
    req_ = HttpRequest{};
    req_.remote_addr = remote_addr_;
    res_ = HttpResponse{};
    if (buffer_.size() > 0) return read_head();  // the next request came with the last one
    // Nothing sent yet: the idle limit, then the head deadline from the first byte on.
    stream_.expires_after(limits().keep_alive_timeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->read_head();
    });
  }

  void read_head() {
    stream_.expires_after(limits().head_timeout);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!self->closed_) self->on_head(ec);
    });
  }

  void on_head(beast::error_code ec) {
    if (ec == http::error::header_limit) return refuse(head_has_request_line() ? 400 : 414);
    if (ec == http::error::body_limit) {
      take_head();
      return refuse(413);
    }
    // A head that never completes, or a client that left: nothing to answer.
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
      return close();
    if (ec) return refuse(400);
    take_head();
    if (!is_known_method(req_.method) || !is_framed_soundly(parser_->get())) return refuse(400);
    if (req_.target.size() > HTTP_TARGET_MAX_BYTES) return refuse(414);
    if (parser_->is_done()) return answer();
    body_deadline_ = std::chrono::steady_clock::now() + limits().body_timeout;
    if (!hold_unfinished()) return refuse(503);
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      stream_.expires_after(limits().write_timeout);
      asio::async_write(stream_, asio::buffer(CONTINUE.data(), CONTINUE.size()),
                        [self = shared_from_this()](beast::error_code write_ec, std::size_t) {
                          if (self->closed_) return;
                          if (write_ec) return self->close();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  // Whether the bytes of a head that passed the limit hold a whole request line (else the target is too long).
  bool head_has_request_line() const {
    const auto data = beast::buffers_to_string(buffer_.data());
    return data.find("\r\n") != std::string::npos;
  }

  void take_head() { take_request_head(parser_->get(), req_); }

  // What this request holds while its body comes in counts towards the shared bound; false past it.
  bool hold_unfinished() { return hold(buffer_.capacity() + parser_->get().body().capacity()); }

  bool hold(std::size_t bytes) {
    if (bytes > held_) {
      const std::size_t more = bytes - held_;
      held_ = bytes;
      return shared_->pending_bytes.fetch_add(more) + more <= limits().pending_max_bytes;
    }
    shared_->pending_bytes -= held_ - bytes;
    held_ = bytes;
    return true;
  }

  void read_body() {
    // Each read must bring something within the read timeout, and the whole body come within its own deadline; the
    // parser refuses the body past the limit.
    stream_.expires_at(std::min(std::chrono::steady_clock::now() + limits().read_timeout, body_deadline_));
    http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec == http::error::body_limit) return self->refuse(413);
      if (!ec && !self->hold_unfinished()) return self->refuse(503);
      if (ec == beast::error::timeout || ec == asio::error::connection_reset || ec == http::error::end_of_stream ||
          ec == http::error::partial_message || ec == asio::error::eof)
        return self->close();
      if (ec) return self->refuse(400);
      if (!self->parser_->is_done()) return self->read_body();
      self->answer();
    });
  }

  // --- answering ---

  void answer() {
    hold(0);
    req_.body = std::move(parser_->get().body());
    try {
      shared_->hooks.handle(req_, res_);
    } catch (const std::exception& e) {
      shared_->log->error("HTTP handler failed for {}: {}", remote_addr_, e.what());
      res_ = HttpResponse{};
      res_.status = 500;
      res_.set_content(R"({"detail":"Internal Server Error"})", "application/json");
    }
    ++served_;
    const bool keep_alive = parser_->keep_alive() && served_ < HTTP_KEEP_ALIVE_MAX_REQUESTS && !shared_->stopping;
    if (res_.later) return answer_later(keep_alive);
    write_answer(keep_alive, /*then_linger=*/false);
  }

  void answer_later(bool keep_alive) {
    const auto start = std::exchange(res_.later, nullptr);
    start([self = shared_from_this(), keep_alive](HttpResponse res) {
      asio::post(self->executor(), [self, keep_alive, res = std::move(res)]() mutable {
        if (self->closed_) return;
        self->res_ = std::move(res);
        self->write_answer(keep_alive, /*then_linger=*/false);
      });
    });
  }

  // An answer of the server's own; the connection closes after it.
  void refuse(int status) {
    hold(0);
    if (parser_) parser_->get().body() = {};  // dropped unread from here on
    res_ = HttpResponse{};
    res_.status = status;
    try {
      if (shared_->hooks.refuse) shared_->hooks.refuse(req_, res_);
    } catch (const std::exception& e) {
      shared_->log->error("HTTP refusal failed for {}: {}", remote_addr_, e.what());
    }
    write_answer(/*keep_alive=*/false, /*then_linger=*/true);
  }

  std::string head_text(bool keep_alive) {
    if (!res_.stream) res_.set_header("Content-Length", std::to_string(res_.body.size()));
    // A stream's connection ends with it.
    if (keep_alive && !res_.stream) {
      res_.set_header("Keep-Alive", "timeout=" + std::to_string(limits().keep_alive_timeout.count()) +
                                        ", max=" + std::to_string(HTTP_KEEP_ALIVE_MAX_REQUESTS));
    } else {
      res_.set_header("Connection", "close");
    }
    std::string head = "HTTP/1.1 " + std::to_string(res_.status) + " " +
                       std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(res_.status)))) +
                       "\r\n";
    for (const auto& [name, value] : res_.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    return head;
  }

  void write_answer(bool keep_alive, bool then_linger) {
    head_ = head_text(keep_alive);
    const bool with_body = req_.method != "HEAD" && !res_.stream;
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head_),
                                                       with_body ? asio::buffer(res_.body) : asio::const_buffer()};
    stream_.expires_after(limits().write_timeout);
    asio::async_write(stream_, buffers,
                      [self = shared_from_this(), keep_alive, then_linger](beast::error_code ec, std::size_t) {
                        if (self->closed_) return;
                        if (ec) return self->close();
                        if (self->res_.stream && self->req_.method != "HEAD") return self->start_stream();
                        self->notify_sent();
                        if (then_linger) return self->linger();
                        if (keep_alive) return self->wait_for_request();
                        self->finish();
                      });
  }

  void notify_sent() {
    try {
      if (shared_->hooks.sent) shared_->hooks.sent(req_, res_);
    } catch (const std::exception& e) {
      shared_->log->error("HTTP answer hook failed: {}", e.what());
    }
  }

  // --- streams ---

  void start_stream() {
    streaming_ = true;
    watch_for_departure();
    next_part();
  }

  // A viewer that leaves is noticed at once, not at the next write.
  void watch_for_departure() {
    stream_.socket().async_read_some(asio::buffer(discard_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->watch_for_departure();
    });
  }

  void next_part() {
    if (closed_ || shared_->stopping) return close();
    StreamStep step;
    try {
      step = res_.stream();
    } catch (const std::exception& e) {
      shared_->log->error("HTTP stream failed for {}: {}", remote_addr_, e.what());
      step.ended = true;
    }
    if (step.ended) return end_sent_stream();
    next_step_at_ = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(step.wait);
    if (!step.part) return wait_for_next_part();
    part_ = std::move(step.part);
    stream_.expires_after(limits().write_timeout);
    asio::async_write(stream_, asio::buffer(*part_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->closed_) return;
      self->part_.reset();
      if (ec) return self->close();
      self->wait_for_next_part();
    });
  }

  // The wait a step asked for counts from the step, so that a write's time does not slow the stream.
  void wait_for_next_part() {
    timer_.expires_at(next_step_at_);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      self->next_part();
    });
  }

  // Everything went out: the client reads it to the end and closes, or the connection closes after the linger
  // time. Closing at once could lose the last parts to a reset.
  void end_sent_stream() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    timer_.expires_after(LINGER_TIME);
    timer_.async_wait([self = shared_from_this()](beast::error_code wait_ec) {
      if (!wait_ec) self->close();
    });
  }

  void end_stream() {
    if (!streaming_) return;
    streaming_ = false;
    notify_sent();
    res_.stream = nullptr;  // the producer goes now, not with the session
  }

  // --- closing ---

  void finish() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    close();
  }

  void linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(LINGER_TIME);
    drop_input();
  }

  void drop_input() {
    stream_.async_read_some(asio::buffer(discard_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (self->closed_) return;
      self->lingered_ += n;
      if (ec || self->lingered_ >= LINGER_MAX_BYTES) return self->close();
      self->drop_input();
    });
  }

  std::shared_ptr<Shared> shared_;
  beast::tcp_stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_addr_;
  std::uint64_t id_ = 0;
  HttpRequest req_;
  HttpResponse res_;
  std::string head_;
  std::shared_ptr<const std::string> part_;
  std::chrono::steady_clock::time_point next_step_at_;
  std::chrono::steady_clock::time_point body_deadline_;
  std::size_t held_ = 0;  // counted in the shared pending bytes
  std::array<char, 4096> discard_{};
  std::size_t served_ = 0;
  std::size_t lingered_ = 0;
  bool streaming_ = false;
  bool closed_ = false;
};

}  // namespace

// Each I/O thread runs an io_context of its own, and a connection stays on the one it was given: its handlers never
// change threads and need no strand, and a thread that has nothing to do sleeps instead of being woken for others.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(std::shared_ptr<Shared> s, std::size_t threads) : shared(std::move(s)) {
    for (std::size_t i = 0; i < threads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
    acceptor.emplace(*contexts.front());
    accept_pause.emplace(*contexts.front());
  }

  void accept() {
    auto& context = *contexts[next_context++ % contexts.size()];
    acceptor->async_accept(context, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      if (!self->acceptor->is_open() || self->shared->stopping) return;
      if (ec) {
        // Out of file descriptors, most likely: pause instead of spinning, the crowd may thin out.
        self->shared->log->debug("HTTP accept failed: {}", ec.message());
        self->accept_pause->expires_after(ACCEPT_RETRY_PAUSE);
        self->accept_pause->async_wait([self](beast::error_code wait_ec) {
          if (!wait_ec) self->accept();
        });
        return;
      }
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);  // small answers must not wait for acknowledgements
      auto session = std::make_shared<Session>(self->shared, std::move(socket));
      asio::post(session->executor(), [session] { session->start(); });
      self->accept();
    });
  }

  std::vector<std::shared_ptr<Session>> live_sessions() const {
    std::vector<std::shared_ptr<Session>> out;
    std::lock_guard lock(shared->mutex);
    for (const auto& [id, weak] : shared->sessions)
      if (auto session = weak.lock()) out.push_back(std::move(session));
    return out;
  }

  // Runs what is still queued on every context (after the threads ended, or when they never ran).
  void drain() {
    for (auto& context : contexts) {
      context->restart();
      context->poll();
    }
  }

  std::shared_ptr<Shared> shared;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::optional<tcp::acceptor> acceptor;            // on the first context
  std::optional<asio::steady_timer> accept_pause;   // on the first context
  std::size_t next_context = 0;                     // first context only
  std::atomic<bool> running{false};
};

HttpServer::HttpServer(HttpLimits limits, Hooks hooks) {
  auto shared = std::make_shared<Shared>();
  shared->limits = limits;
  shared->limits.io_threads = std::max<std::size_t>(1, limits.io_threads);
  shared->hooks = std::move(hooks);
  shared->log = logging::get_logger("adapters.http_server");
  const std::size_t threads = shared->limits.io_threads;
  impl_ = std::make_shared<Impl>(std::move(shared), threads);
}

// Called once run() returned, or when it never ran: the handlers still queued (the stop's among them) run here, so
// that none keeps the server alive.
HttpServer::~HttpServer() {
  stop();
  impl_->drain();
}

std::string HttpServer::bind(const std::string& host, int port) {
  auto& acceptor = *impl_->acceptor;
  try {
    tcp::resolver resolver(*impl_->contexts.front());
    const auto endpoint = resolver.resolve(host, std::to_string(port), tcp::resolver::passive).begin()->endpoint();
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return e.code().message();
  }
  return "";
}

void HttpServer::run() {
  auto impl = impl_;
  if (impl->shared->stopping || !impl->acceptor->is_open()) return;
  impl->accept();
  const auto serve = [impl](asio::io_context& context) {
    // Idle contexts wait for work instead of returning; stop() ends them.
    auto work = asio::make_work_guard(context);
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception& e) {
        impl->shared->log->error("HTTP server error: {}", e.what());
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl->contexts.size(); ++i)
    threads.emplace_back([serve, context = impl->contexts[i].get()] { serve(*context); });
  impl->running = true;
  serve(*impl->contexts.front());
  for (auto& t : threads) t.join();
  impl->running = false;
  // Connections whose close had not run yet are closed here, where no other thread touches them, and the
  // handlers of their ended operations run once, so that every connection is gone when run() returns.
  for (const auto& session : impl->live_sessions()) session->close();
  impl->drain();
}

void HttpServer::stop() {
  auto impl = impl_;
  if (impl->shared->stopping.exchange(true)) return;
  asio::post(*impl->contexts.front(), [impl] {
    beast::error_code ignored;
    impl->acceptor->close(ignored);
    impl->accept_pause->cancel();
    for (const auto& session : impl->live_sessions())
      asio::post(session->executor(), [session] { session->close(); });
    // Each context runs its closes first, in the order they were posted, then stops.
    for (auto& context : impl->contexts) asio::post(*context, [context = context.get()] { context->stop(); });
  });
}

bool HttpServer::is_running() const { return impl_->running; }

std::size_t HttpServer::connection_count() const {
  std::lock_guard lock(impl_->shared->mutex);
  return impl_->shared->sessions.size();
}

}  // namespace quelzo::adapters
