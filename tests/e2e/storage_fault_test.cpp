// The database's disk refusing writes on the real binary (a file-size limit put on the running backend): the shots
// fired meanwhile are kept, the status and a "storage_error" event say so, a profile write answers why, and once
// the disk takes writes again every shot is stored, none lost.
#include <sys/resource.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/ws_test_client.hpp"
#include "route_calls.hpp"

namespace quelzo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Every "storage_error" event, heard on a thread of its own.
class StorageEvents {
 public:
  explicit StorageEvents(int port) : client_(port), thread_([this] { run(); }) {}
  ~StorageEvents() {
    stop_ = true;
    thread_.join();
  }
  std::vector<json> heard() {
    std::lock_guard lock(mutex_);
    return heard_;
  }

 private:
  void run() {
    while (!stop_) {
      // A read that times out ends the client's stream: it waits long, as the shots' events come at the
      // simulator's pace, which a slow build or a loaded machine slows down.
      const auto text = client_.read(60s);
      if (!text) return;
      const json event = json::parse(*text);
      if (event["type"] != "storage_error") continue;
      std::lock_guard lock(mutex_);
      heard_.push_back(event["data"]);
    }
  }
  quelzo::testing::WsTestClient client_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<json> heard_;
  std::thread thread_;
};

// The largest file the backend may write, from now on: below its database's size, no page can be added or changed
// past the first.
void limit_file_size(pid_t pid, rlim_t bytes) {
  rlimit limit{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &limit), 0);
  limit.rlim_cur = bytes;
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr), 0);
}

int stored_shots(BackendProcess& backend, const std::string& match_id) {
  int stored = 0;
  const json details = call(backend, "GET", "/api/matches/" + match_id);
  for (const auto& round : details["rounds"])
    stored += static_cast<int>(round["shots"].size());
  return stored;
}

TEST(StorageFault, ShotsFiredWhileTheDiskRefusesWritesAreStoredOnceItTakesThemAgain) {
  BackendProcess backend(STEADY_SHOTS);
  start_shooting(backend);
  StorageEvents events(backend.ws_port());
  const std::string shooter = call(backend, "POST", "/api/users", R"({"name": "Ada"})")["user"]["id"];
  call(backend, "POST", "/api/training/start", json({{"shooter_id", shooter}}).dump());
  const std::string match = call(backend, "POST", "/api/match/start", R"({"game_type": "warm_up"})")["match_id"];
  ASSERT_TRUE(within(30s, [&] { return stored_shots(backend, match) >= 1; })) << backend.err();

  limit_file_size(backend.pid(), 4096);
  ASSERT_TRUE(within(30s, [&] { return !call(backend, "GET", "/api/status")["storage"]["ok"].get<bool>(); }));
  const json failing = call(backend, "GET", "/api/status")["storage"];
  EXPECT_TRUE(failing["reason"] == "disk_full" || failing["reason"] == "io_error") << failing.dump();
  const json refused = call(backend, "POST", "/api/users", R"({"name": "Bea"})");
  EXPECT_EQ(refused["status"], "error");
  EXPECT_EQ(refused["message"], failing["message"]);
  // Shots keep coming while the disk refuses them.
  const int queued = failing["queued"];
  ASSERT_TRUE(within(30s, [&] { return call(backend, "GET", "/api/status")["storage"]["queued"] >= queued + 3; }));

  limit_file_size(backend.pid(), RLIM_INFINITY);
  ASSERT_TRUE(within(30s, [&] { return call(backend, "GET", "/api/status")["storage"]["ok"].get<bool>(); }));
  // Every shot of the live series (cleared as the match started) is stored: none was lost.
  ASSERT_TRUE(within(10s, [&] {
    return stored_shots(backend, match) == static_cast<int>(call(backend, "GET", "/api/status")["shots"].size());
  }));
  EXPECT_EQ(call(backend, "GET", "/api/status")["storage"]["overflowed"], 0);
  EXPECT_EQ(call(backend, "POST", "/api/users", R"({"name": "Bea"})")["status"], "ok");

  ASSERT_TRUE(within(30s, [&] { return events.heard().size() >= 2; }));
  const auto heard = events.heard();
  EXPECT_EQ(heard.front()["ok"], false);
  EXPECT_EQ(heard.front()["message"], failing["message"]);
  EXPECT_EQ(heard.back()["ok"], true);
}

}  // namespace
}  // namespace quelzo::e2e
