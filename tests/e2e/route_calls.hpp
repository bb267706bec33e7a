#pragma once
// Calls on the real backend as the front end makes them, and waiting for what they report.
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend_process.hpp"

namespace quelzo::e2e {

struct Answer {
  int status = 0;
  nlohmann::json body;
};

// The status and the JSON answer, whatever the status.
inline Answer send(BackendProcess& backend, const std::string& method, const std::string& path,
                   const std::string& body = "") {
  auto client = backend.client();
  // Stopping a round waits for its video's encoder to catch up, which a loaded machine slows down.
  client.set_read_timeout(std::chrono::seconds(60));
  httplib::Result res = method == "GET"      ? client.Get(path)
                        : method == "PUT"    ? client.Put(path, body, "application/json")
                        : method == "DELETE" ? client.Delete(path)
                                             : client.Post(path, body, "application/json");
  if (!res) throw std::runtime_error("no answer from " + method + " " + path);
  return {res->status, nlohmann::json::parse(res->body)};
}

// The JSON answer; any status but 200 fails the test.
inline nlohmann::json call(BackendProcess& backend, const std::string& method, const std::string& path,
                           const std::string& body = "") {
  Answer answer = send(backend, method, path, body);
  EXPECT_EQ(answer.status, 200) << method << " " << path << ": " << answer.body.dump();
  return std::move(answer.body);
}

// Whether `predicate` holds within `patience`, asked every 0.1 s.
template <class Predicate>
bool within(std::chrono::seconds patience, Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return predicate();
}

// A shot on the card's disc about every 0.6 s, for ever.
inline constexpr const char* STEADY_SHOTS = R"({"seed": 4, "loop": true, "frames": 126,
  "pulses": [{"frame": 60, "x": 322, "y": 133, "duration": 4, "radius": 6}]})";

// Ready, the target taken from the card's markers, and shooting (set-up done).
inline void start_shooting(BackendProcess& backend) {
  ASSERT_TRUE(backend.wait_ready()) << backend.err();
  ASSERT_EQ(call(backend, "POST", "/api/aruco/apply")["status"], "ok");
  call(backend, "POST", "/api/calibrate");
}

}  // namespace quelzo::e2e
