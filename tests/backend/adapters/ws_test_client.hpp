#pragma once
// A blocking WebSocket client for tests: connects, reads text messages with a deadline, or just sits there.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace quelzo::testing {

class WsTestClient {
 public:
  // Retries the connection until `patience` has passed (the server may still be binding).
  WsTestClient(int port, const std::string& path = "/",
               std::chrono::milliseconds patience = std::chrono::milliseconds(5000))
      : ws_(ioc_) {
    namespace asio = boost::asio;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      try {
        asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
        boost::beast::get_lowest_layer(ws_).connect(endpoint);
        ws_.handshake("127.0.0.1:" + std::to_string(port), path);
        return;
      } catch (const std::exception&) {
        if (std::chrono::steady_clock::now() > deadline) throw;
        boost::beast::get_lowest_layer(ws_).close();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }

  // The next text message, or absent when none came in time or the connection ended. Answers pings meanwhile.
  std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    boost::beast::flat_buffer buffer;
    boost::beast::error_code result;
    // The stream's expiry ends the read (and the connection) when nothing came in time.
    boost::beast::get_lowest_layer(ws_).expires_after(timeout);
    bool done = false;
    ws_.async_read(buffer, [&](boost::beast::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    ioc_.restart();
    // A close handshake's teardown waits on the bare socket, past the stream's expiry: bound it here too.
    ioc_.run_for(timeout + std::chrono::seconds(2));
    if (!done) {
      boost::beast::error_code ignored;
      boost::beast::get_lowest_layer(ws_).socket().close(ignored);
      ioc_.restart();
      ioc_.run();
      result = boost::beast::error::timeout;
    }
    if (result) {
      last_error_ = result;
      return std::nullopt;
    }
    return boost::beast::buffers_to_string(buffer.data());
  }

  // True once the server ended the connection (close frame, reset or end of stream) within `timeout`.
  bool wait_closed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())))
        continue;
      return last_error_ != boost::beast::error::timeout;
    }
    return false;
  }

  void close() {
    boost::beast::error_code ec;
    ws_.close(boost::beast::websocket::close_code::normal, ec);
  }

  boost::beast::error_code last_error() const { return last_error_; }

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::error_code last_error_;
};

// The status of the answer to a WebSocket handshake that names `host` and, unless empty, `origin`: 101 when the
// server took it, 0 without an answer.
inline int handshake_status(int port, const std::string& host, const std::string& origin = "") {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::empty_body> req{http::verb::get, "/", 11};
  req.set(http::field::host, host);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "upgrade");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_version, "13");
  if (!origin.empty()) req.set(http::field::origin, origin);
  beast::error_code ec;
  http::write(stream, req, ec);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res, ec);
  return ec ? 0 : static_cast<int>(res.result_int());
}

}  // namespace quelzo::testing
