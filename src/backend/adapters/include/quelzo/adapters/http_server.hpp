#pragma once
// The HTTP/1.1 server under the application: asynchronous sockets served by a few I/O threads, so that a connection
// costs a file descriptor and a little memory but never a thread, however slowly its client sends or reads. Each
// connection keeps deadlines: the wait for a request, the request head, progress while a body comes in and the whole
// body, progress while an answer goes out. A body is refused (413) as soon as it passes the limit, whatever its
// transfer form; what all unfinished requests hold together is bounded too (503 past it).
//
// Framing follows RFC 9112, so that no request hides another: a Transfer-Encoding other than exactly "chunked" (or
// beside a Content-Length, or in an HTTP/1.0 request), and a request with several Host headers or an HTTP/1.1 one
// without Host, answer 400 and the connection closes.
//
// An answer whose body is a stream (the MJPEG video) is written part by part as its producer has them; while the
// producer has nothing due, the connection waits on a timer.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

namespace quelzo::adapters {

inline constexpr std::size_t HTTP_IO_THREADS = 4;
inline constexpr std::chrono::seconds HTTP_HEAD_TIMEOUT{10};  // from the first byte of a request to its last header
inline constexpr std::chrono::seconds HTTP_READ_TIMEOUT{5};   // longest pause while a body comes in
inline constexpr std::chrono::seconds HTTP_BODY_TIMEOUT{30};  // from the end of the head to the last byte of its body
inline constexpr std::chrono::seconds HTTP_WRITE_TIMEOUT{5};  // longest pause while an answer goes out
// How long a connection may wait for its next request; short, so that idle browsers' connections do not pile up.
inline constexpr std::chrono::seconds HTTP_KEEP_ALIVE_TIMEOUT{2};
inline constexpr std::size_t HTTP_KEEP_ALIVE_MAX_REQUESTS = 100;
inline constexpr std::size_t HTTP_PAYLOAD_MAX_BYTES = 1024 * 1024;  // larger bodies answer 413
inline constexpr std::size_t HTTP_HEAD_MAX_BYTES = 16 * 1024;       // request line and headers; more answers 400
inline constexpr std::size_t HTTP_TARGET_MAX_BYTES = 8192;          // longer request targets answer 414
// What the requests whose bodies are still coming in may hold together; the one that passes it answers 503.
inline constexpr std::size_t HTTP_PENDING_MAX_BYTES = 64 * 1024 * 1024;

struct HttpLimits {
  std::size_t io_threads = HTTP_IO_THREADS;
  std::chrono::seconds head_timeout = HTTP_HEAD_TIMEOUT;
  std::chrono::seconds read_timeout = HTTP_READ_TIMEOUT;
  std::chrono::seconds body_timeout = HTTP_BODY_TIMEOUT;
  std::chrono::seconds write_timeout = HTTP_WRITE_TIMEOUT;
  std::chrono::seconds keep_alive_timeout = HTTP_KEEP_ALIVE_TIMEOUT;
  std::size_t payload_max_bytes = HTTP_PAYLOAD_MAX_BYTES;
  std::size_t pending_max_bytes = HTTP_PENDING_MAX_BYTES;
};

struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
// Header names compare without case; answers list their headers in this order.
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;
using Params = std::multimap<std::string, std::string, std::less<>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // decoded, without the query
  Params params;       // the query's parameters, decoded
  Headers headers;
  std::string body;
  std::string remote_addr;  // empty when unknown

  bool has_header(std::string_view name) const;
  std::string get_header_value(std::string_view name) const;  // the first one, or ""
  bool has_param(std::string_view name) const;
  std::string get_param_value(std::string_view name) const;  // the first one, or ""
};

// What a stream has now: a part to send, or nothing yet; either way when to ask again.
struct StreamStep {
  std::shared_ptr<const std::string> part;  // null: nothing due
  std::chrono::duration<double> wait{0};    // from this step to the next question
  bool ended = false;                       // the answer ends here
};
using StreamProducer = std::function<StreamStep()>;

struct HttpResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // Set: the body is this stream's parts, without length; the connection closes when it ends.
  StreamProducer stream;
  // Set by a handler that answers later: called once when the handler returned, with the function that sends the
  // answer, from any thread. Only that connection waits meanwhile.
  std::function<void(std::function<void(HttpResponse)>)> later;

  // Replaces every header of that name, so that each header appears once.
  void set_header(std::string name, std::string value);
  bool has_header(std::string_view name) const;
  std::string get_header_value(std::string_view name) const;
  void set_content(std::string content, std::string content_type);
  void set_stream(std::string content_type, StreamProducer producer);
};

// "%2e" -> "."; with `plus_is_space` (query texts) "+" -> " ". Escapes that are not two hex digits stay as they are.
std::string decode_url(std::string_view text, bool plus_is_space);

// One whole request in `bytes`, read as a connection reads it (same parser and limits); absent when the bytes are
// not a complete request the server would take.
std::optional<HttpRequest> parse_http_request(std::string_view bytes, const HttpLimits& limits = {});

class HttpServer {
 public:
  struct Hooks {
    // Answers a request that was read whole. Runs on an I/O thread, concurrently with other requests.
    std::function<void(const HttpRequest&, HttpResponse&)> handle;
    // Completes the answer to a request the server refuses itself (`res.status` 400, 413, 414 or 503); `req` holds what
    // could be read of it.
    std::function<void(const HttpRequest&, HttpResponse&)> refuse;
    // After the answer went out; for a stream, once it ended.
    std::function<void(const HttpRequest&, const HttpResponse&)> sent;
  };

  HttpServer(HttpLimits limits, Hooks hooks);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the port; the reason when it cannot be bound, else empty.
  std::string bind(const std::string& host, int port);
  // Serves on the calling thread and the other I/O threads until stop().
  void run();
  // Safe from any thread, also before run() (which then returns at once): closes the port and every connection.
  void stop();
  bool is_running() const;
  std::size_t connection_count() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quelzo::adapters
