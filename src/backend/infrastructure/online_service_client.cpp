/*
 * Sends requests to an online service, waits on a local port for a browser's callback, and opens a
 * web address in the user's browser. A request has its base URL split, runs through httplib while
 * a second thread bounds its total time, and comes back as a CloudReply whether it was answered or
 * failed. The callback wait is a Boost.Asio loop run by the calling thread alone: each connection
 * reads one request head, asks the caller's function for the answer and, once that is written, may
 * stop the loop. Connections and timers refer to locals of that call, which therefore outlive the
 * loop.
 */
#include "quelzo/infrastructure/online_service_client.hpp"

#include <httplib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <netdb.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "quelzo/application/bounded_json.hpp"
#include "quelzo/logging/logging.hpp"

// The spawned xdg-open is given this process's environment, where it finds the desktop session it
// belongs to.
extern char** environ;

namespace quelzo::infrastructure {
using application::CloudFailure;
using application::CloudReply;
using application::CloudRequest;
using application::encode_path_segment;
using application::Params;
using Clock = std::chrono::steady_clock;

namespace {

logging::Logger log() {
  static const auto logger = logging::get_logger("infrastructure.online_service");
  return logger;
}

// A base of scheme, "host:8080" and path "/v1/" is kept as an origin up to the port, the host
// "host" and the prefix "/v1". The origin is what the client connects to, the prefix goes in front
// of each request path, and the host serves the error texts and the name lookup.
struct BaseUrl {
  std::string origin;  // scheme://host[:port]
  std::string host;
  std::string prefix;  // the base's own path, without a trailing '/'
};

std::optional<BaseUrl> split_base(const std::string& base) {
  const auto scheme_end = base.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  const std::string scheme = base.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  // Searching starts after "://", whose own slashes would otherwise be found first. Without a path
  // the result is npos, and the origin is then the whole base.
  const auto path_start = base.find('/', scheme_end + 3);
  BaseUrl url;
  url.origin = base.substr(0, path_start);
  url.prefix = path_start == std::string::npos ? "" : base.substr(path_start);
  while (!url.prefix.empty() && url.prefix.back() == '/') url.prefix.pop_back();
  std::string authority = url.origin.substr(scheme_end + 3);
  // An IPv6 literal has colons of its own, so it is cut at its bracket and not at the first ':'.
  // In "[::1]:8080" the ']' stands at 4, and the 3 characters from 1 on give "::1".
  if (authority.starts_with('[')) {
    url.host = authority.substr(1, authority.find(']') - 1);
  } else {
    url.host = authority.substr(0, authority.find(':'));
  }
  if (url.host.empty()) return std::nullopt;
  return url;
}

// Names and values are encoded one by one before '=' and '&' are put between them, so the
// separators themselves stay as they are. The same text serves as a query and as a form body; no
// parameters give an empty text.
std::string encode_params(const Params& params) {
  std::string text;
  for (const auto& [name, value] : params) {
    if (!text.empty()) text += '&';
    text += encode_path_segment(name) + "=" + encode_path_segment(value);
  }
  return text;
}

// Only the outcome of the lookup counts, so the addresses are freed unread. AF_UNSPEC lets a host
// with either an IPv4 or an IPv6 address pass.
bool resolves(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (found != nullptr) ::freeaddrinfo(found);
  return error == 0;
}

// The time-out test has to come before the plain read error. With a limit of 5000 ms, a read error
// after 5000 ms is a TIMEOUT, while the same error after 40 ms means that the service closed the
// connection.
CloudReply transport_failure(httplib::Error error, const BaseUrl& url, std::chrono::milliseconds timeout,
                             Clock::duration elapsed) {
  const std::string limit = std::to_string(timeout.count()) + " ms";
  // The client reports a read that timed out as a read error: the time spent tells the two apart.
  if (error == httplib::Error::ConnectionTimeout ||
      ((error == httplib::Error::Read || error == httplib::Error::Write) && elapsed >= timeout))
    return {.failure = CloudFailure::TIMEOUT, .error = "no answer from " + url.host + " within " + limit};
  if (error == httplib::Error::Connection) {
    // The client reports a failed lookup and a refused connection alike, so the name is looked up
    // again to tell which it was.
    if (!resolves(url.host))
      return {.failure = CloudFailure::NAME_RESOLUTION, .error = "cannot resolve host " + url.host};
    return {.failure = CloudFailure::CONNECTION_REFUSED, .error = "cannot connect to " + url.origin};
  }
  if (error == httplib::Error::Read)
    return {.failure = CloudFailure::OTHER, .error = "connection closed by " + url.host};
  return {.failure = CloudFailure::OTHER, .error = "request to " + url.host + " failed: " + httplib::to_string(error)};
}


// Shuts the client's connection when the call's time is up, so that the time-out bounds the whole call, however
// the service drips its answer.
class CallDeadline {
 public:
  // The deadline is computed in the capture, on the constructing thread, so a slow thread start
  // does not lengthen the call. The client is held by reference and has to outlive this object.
  CallDeadline(httplib::Client& client, std::chrono::milliseconds timeout)
      : thread_([this, &client, deadline = Clock::now() + timeout] {
          std::unique_lock lock(mutex_);
          // Returns true as soon as finish() has set done_, and false only when the deadline
          // passes with the call still running.
          if (done_cv_.wait_until(lock, deadline, [this] { return done_; })) return;
          // The flag is set and the client stopped with the mutex held, so a finish() arriving now
          // waits until both are done.
          expired_ = true;
          client.stop();
        }) {}
  // Covers the exits by exception: destroying a thread that is still joinable would end the
  // program.
  ~CallDeadline() { finish(); }

  // True when the call was cut at its deadline.
  bool finish() {
    {
      // Setting the flag under the mutex keeps the notification from falling between the thread's
      // check and its sleep, where it would be lost until the deadline.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    // The join makes it valid to read expired_ without the lock. The second call, from the
    // destructor, finds nothing left to join.
    if (thread_.joinable()) thread_.join();
    return expired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool expired_ = false;
  // Declared last, as members are initialised in order: the thread uses the mutex, the condition
  // and both flags from its first step.
  std::thread thread_;
};

}  // namespace

// Failures of the URL, the connection and the answer are told in the reply's failure and error
// fields. Redirects are not followed, so a 302 comes back as BAD_STATUS.
CloudReply HttpOnlineService::send(const CloudRequest& request) {
  const auto url = split_base(request.base_url);
  if (!url) return {.failure = CloudFailure::OTHER, .error = "invalid service URL"};
  httplib::Client client(url->origin);
  client.enable_server_certificate_verification(true);
  // These limits each apply to a single connect, read or write; the total is bounded by
  // CallDeadline below.
  client.set_connection_timeout(request.timeout);
  client.set_read_timeout(request.timeout);
  client.set_write_timeout(request.timeout);

  httplib::Request call;
  call.method = request.method;
  // The prefix has lost its trailing '/', so the request path must bring its own leading one:
  // "/v1" and "/users" make "/v1/users".
  call.path = url->prefix + request.path;
  if (!request.query.empty()) call.path += "?" + encode_params(request.query);
  call.headers = httplib::Headers(request.headers.begin(), request.headers.end());
  // Only a POST carries a body. JSON wins when both forms are given, and a POST with neither goes
  // out empty but still labelled as JSON.
  if (request.method == "POST") {
    if (request.json) {
      call.body = request.json->dump();
    } else if (request.form) {
      call.body = encode_params(*request.form);
    }
    call.set_header("Content-Type", request.json || !request.form ? "application/json"
                                                                   : "application/x-www-form-urlencoded");
  }
  std::string body;
  bool too_large = false;
  call.content_receiver = [&](const char* data, std::size_t length, std::uint64_t, std::uint64_t) {
    // Checked before the append, so the body never grows past the limit; an answer of exactly that
    // size is kept. Returning false aborts the transfer, which the client reports as a failure
    // like others, hence the flag.
    if (body.size() + length > CLOUD_ANSWER_MAX_BYTES) {
      too_large = true;
      return false;
    }
    body.append(data, length);
    return true;
  };

  const auto start = Clock::now();
  CallDeadline deadline(client, request.timeout);
  httplib::Result result = client.send(call);
  // Joined before the result is judged, so nothing can stop the client any more and the flag is
  // final.
  const bool expired = deadline.finish();
  const auto elapsed = Clock::now() - start;

  // The path only: no header, query or body is logged, as they may hold tokens or passwords.
  const std::string call_text = request.method + " " + request.base_url + request.path;
  const auto failed = [&](CloudReply reply) {
    log()->debug("{} failed: {}", call_text, reply.error);
    return reply;
  };
  // Tested before the result, since the aborted transfer has made that a failure too and the real
  // reason would be lost.
  if (too_large)
    return failed({.failure = CloudFailure::OTHER,
                   .error = "the answer from " + url->host + " is larger than " +
                            std::to_string(CLOUD_ANSWER_MAX_BYTES / (1024 * 1024)) + " MiB"});
  // The expired flag matters only for a failed call: an answer that arrived whole just as the time
  // ran out is still used.
  if (!result)
    return failed(expired ? CloudReply{.failure = CloudFailure::TIMEOUT,
                                       .error = "no answer from " + url->host + " within " +
                                                std::to_string(request.timeout.count()) + " ms"}
                          : transport_failure(result.error(), *url, request.timeout, elapsed));
  // The parse serves only to find excessive nesting, whatever the status. A body with another
  // fault, such as one that is not JSON, is passed on as received.
  if (application::parse_bounded_json(body).fault == application::JsonTextFault::TOO_DEEP)
    return failed({.failure = CloudFailure::OTHER,
                   .error = "the answer from " + url->host + " is nested deeper than " +
                            std::to_string(application::JSON_MAX_DEPTH) + " levels"});
  log()->debug("{} -> {}", call_text, result->status);
  // A 204 is a success, a 404 is not; both keep their status and body, so the caller can read the
  // service's own error.
  const bool success = result->status >= 200 && result->status < 300;
  return {.failure = success ? CloudFailure::NONE : CloudFailure::BAD_STATUS,
          .status = result->status,
          .body = std::move(body)};
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// One connection to the callback port: one request head, whole within its deadline and its size, one answer.
class CallbackConnection : public std::enable_shared_from_this<CallbackConnection> {
 public:
  using Answer = std::function<application::CallbackAnswer(const Params&)>;

  CallbackConnection(tcp::socket socket, const Answer& answer, std::function<void()> ended)
      : stream_(std::move(socket)), answer_(answer), ended_(std::move(ended)) {}

  // Pending operations end with an error, their handlers let go of the connection, and it is
  // destroyed with the last of them.
  void close() { stream_.close(); }

  // Each handler holds a shared pointer to the connection, which keeps it alive while an operation
  // is pending. The object must therefore be owned by a shared_ptr before this is called.
  void start() {
    parser_.header_limit(static_cast<std::uint32_t>(CALLBACK_HEAD_MAX_BYTES));
    // One deadline for the whole head: bytes that trickle in do not extend it.
    stream_.expires_after(CALLBACK_REQUEST_TIMEOUT);
    http::async_read_header(stream_, buffer_, parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_head(ec);
    });
  }

 private:
  void on_head(beast::error_code ec) {
    // An oversized head gets its answer, but the wait for the real callback goes on.
    if (ec == http::error::header_limit) return reply({431, "", ""}, false);
    if (ec) return;  // too slow, gone or not HTTP: closed unanswered
    const std::string target(parser_.get().target());
    Params params;
    // A target without a query still reaches the answer function, with no parameters.
    if (const auto query = target.find('?'); query != std::string::npos) {
      httplib::Params parsed;
      httplib::detail::parse_query_text(target.substr(query + 1), parsed);
      params.assign(parsed.begin(), parsed.end());
    }
    const auto outcome = answer_(params);
    reply(outcome, outcome.ends_wait);
  }

  void reply(const application::CallbackAnswer& outcome, bool ends_wait) {
    response_.result(static_cast<unsigned>(outcome.status));
    response_.set(http::field::connection, "close");
    if (!outcome.content_type.empty()) {
      response_.set(http::field::content_type, outcome.content_type);
      response_.body() = outcome.body;
    }
    // Sets the length header from the body, so it has to follow the body's assignment.
    response_.prepare_payload();
    // The answer gets a time of its own, as reading the head may have used up most of the first.
    stream_.expires_after(CALLBACK_REQUEST_TIMEOUT);
    http::async_write(stream_, response_, [self = shared_from_this(), ends_wait](beast::error_code, std::size_t) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      // Called only when the write is over, as stopping the loop earlier could cut off the page. A
      // failed write ends the wait as well, since the answer function has already accepted the
      // callback.
      if (ends_wait) self->ended_();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
  http::response<http::string_body> response_;
  // A reference to the function passed to serve(), which stays valid while the loop runs.
  const Answer& answer_;
  std::function<void()> ended_;
};

}  // namespace

// Blocks until an answer ends the wait (true), or until the time is up or the caller gives up
// (false); throws when the port cannot be opened. Both callbacks run on this thread inside the
// loop, so a slow one holds up every connection and the deadline check.
bool HttpCallbackListener::serve(int port, std::chrono::milliseconds wait,
                                 const std::function<application::CallbackAnswer(const Params&)>& answer,
                                 const std::function<bool()>& abandoned) {
  // Declared first and so destroyed last, after the acceptor and the timer that depend on it.
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  acceptor.open(tcp::v4(), ec);
  // Address reuse only: a second listener on the same port must fail, not share it.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind({asio::ip::address_v4::any(), static_cast<unsigned short>(port)}, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen on port " + std::to_string(port));

  bool answered = false;
  // Weak pointers, so that the list does not keep finished connections alive. New ones go to the
  // back, which leaves the oldest at the front.
  std::deque<std::weak_ptr<CallbackConnection>> open;
  const auto end = [&] {
    answered = true;
    io.stop();
  };
  // A named std::function, because the handler has to call it again to take the next connection.
  std::function<void()> accept = [&] {
    acceptor.async_accept([&](beast::error_code accept_ec, tcp::socket socket) {
      if (accept_ec) return;
      // More connections than any browser opens at once are someone holding the port: the oldest give way, as a
      // browser sends its request as soon as it is connected.
      std::erase_if(open, [](const auto& connection) { return connection.expired(); });
      if (open.size() >= CALLBACK_MAX_CONNECTIONS) {
        if (const auto oldest = open.front().lock()) oldest->close();
        open.pop_front();
      }
      const auto connection = std::make_shared<CallbackConnection>(std::move(socket), answer, end);
      open.push_back(connection);
      connection->start();
      accept();
    });
  };
  accept();

  const auto deadline = Clock::now() + wait;
  asio::steady_timer tick(io);
  // The caller's wish to stop can only be asked for, so a timer asks at intervals.
  std::function<void()> watch = [&] {
    if (Clock::now() >= deadline || (abandoned && abandoned())) return io.stop();
    // The last sleep is cut to the time left: with 40 ms to go and a longer interval, it lasts 40
    // ms.
    tick.expires_after(std::min<Clock::duration>(CALLBACK_ABANDON_CHECK, deadline - Clock::now()));
    tick.async_wait([&](beast::error_code) { watch(); });
  };
  // Runs once before the loop starts. If the wait is already over, the loop is stopped beforehand
  // and run() returns at once.
  watch();
  io.run();
  return answered;
}

void XdgBrowserOpener::open(const std::string& url) {
  // The address comes from the service: only web addresses, never something xdg-open could read as an option.
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    log()->warn("Not opening a browser for an address that is not http(s)");
    return;
  }
  std::string opener;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  // Takes the first executable xdg-open in the order of PATH; an unset PATH finds none.
  while (opener.empty() && !dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / "xdg-open";
    if (::access(candidate.c_str(), X_OK) == 0) opener = candidate.string();
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  if (opener.empty()) {
    log()->warn("No xdg-open found; open this address in a browser: {}", url);
    return;
  }
  // argv needs writable characters, hence the copies. No shell is involved, so the address reaches
  // xdg-open as one argument whatever characters it holds.
  std::string arg0 = "xdg-open";
  std::string arg1 = url;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, opener.c_str(), nullptr, nullptr, argv, environ) != 0) {
    log()->warn("Could not start xdg-open; open this address in a browser: {}", url);
    return;
  }
  // The exited child stays a zombie until it is waited for; a detached thread does that, so the
  // caller need not wait for the browser.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace quelzo::infrastructure
