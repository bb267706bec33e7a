#pragma once
// An HTTP application served on a free loopback port for the length of a test, and a raw-socket request helper
// for requests a client library would normalise.
#include <arpa/inet.h>
#include <algorithm>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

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

// Sends `request` as it is and returns everything the server answered until it closed or went quiet.
inline std::string raw_request(int port, const std::string& request) {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(sock);
    throw std::runtime_error("connect failed");
  }
  timeval tv{2, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  for (;;) {
    const auto n = ::recv(sock, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(sock);
  return answer;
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
