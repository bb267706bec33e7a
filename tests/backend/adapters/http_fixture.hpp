#pragma once
// An HTTP application served on a free loopback port for the length of a test, and raw-socket helpers for
// requests a client library would normalise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "quelzo/adapters/http_app.hpp"
#include "support/temp_dir.hpp"

namespace quelzo::adapters::testing {

class ServedApp {
 public:
  explicit ServedApp(HttpApplication& app) : app_(app), port_(support::free_loopback_port()) {
    if (!app_.bind("127.0.0.1", port_)) throw std::runtime_error("cannot bind the test server");
    thread_ = std::thread([this] { app_.listen_after_bind(); });
    while (!app_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ServedApp() {
    app_.stop();
    thread_.join();
  }
  ServedApp(const ServedApp&) = delete;
  ServedApp& operator=(const ServedApp&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(10));
    return c;
  }

 private:
  HttpApplication& app_;
  int port_;
  std::thread thread_;
};

// A client socket that sends what it is given, when it is given, and reads until the server closes it: for
// requests a client library would normalise, and for clients that send slowly or not at all.
class RawConnection {
 public:
  explicit RawConnection(int port) : sock_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(sock_);
      throw std::runtime_error("connect failed");
    }
  }
  ~RawConnection() { ::close(sock_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False once the server has closed the connection.
  bool send(const std::string& bytes) {
    return ::send(sock_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Everything answered until the server closed the connection or `patience` passed; `closed` tells which.
  std::string read_until_closed(std::chrono::milliseconds patience, bool* closed = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::string answer;
    char buf[4096];
    bool ended = false;
    while (!ended) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd waiting{sock_, POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
      const auto n = ::recv(sock_, buf, sizeof buf, 0);
      if (n > 0)
        answer.append(buf, static_cast<std::size_t>(n));
      else
        ended = true;  // closed, or reset
    }
    if (closed) *closed = ended;
    return answer;
  }

 private:
  int sock_;
};

// Sends `request` as it is and returns everything the server answered until it closed or 2 s passed.
inline std::string raw_request(int port, const std::string& request) {
  RawConnection connection(port);
  connection.send(request);
  return connection.read_until_closed(std::chrono::milliseconds(2000));
}

// The header lines of a raw answer's head, as "Name: value" without the line end.
inline std::vector<std::string> raw_header_lines(const std::string& answer) {
  std::vector<std::string> lines;
  const auto end = answer.find("\r\n\r\n");
  std::size_t at = answer.find("\r\n");
  while (at != std::string::npos && at < end) {
    const auto next = answer.find("\r\n", at + 2);
    lines.push_back(answer.substr(at + 2, next - at - 2));
    at = next;
  }
  return lines;
}

// The status code of a raw answer ("HTTP/1.1 404 Not Found" -> 404), 0 when there is none.
inline int raw_status(const std::string& answer) {
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// Polls until `predicate` holds or `patience` has passed (answers are logged after they were sent).
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds patience = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return predicate();
}

}  // namespace quelzo::adapters::testing
