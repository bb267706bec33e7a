// The whole HTTP server as the backend assembles it, over stores kept in memory and a camera that hands out one
// frame: no database file, no network.
#include "quelzo/adapters/http_api.hpp"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "http_fixture.hpp"
#include "memory_stores.hpp"
#include "quelzo/application/match_service.hpp"

namespace quelzo::adapters {
namespace {
using nlohmann::json;
using testing::MemoryStores;
using testing::ServedApp;

// Each call builds a new all-white frame. Mat takes rows before columns, so this is 640 wide and
// 360 high, with the fixture's target centre (320, 180) in its middle.
class StillCamera final : public application::FrameProvider {
 public:
  cv::Mat get_frame() override { return cv::Mat(360, 640, CV_8UC3, cv::Scalar::all(255)); }
  void release() override {}
};

// Any call would mean the server reached for the network.
class NoOnlineService final : public application::OnlineService {
 public:
  // Answers with an empty reply instead of throwing, so a stray call would not stop the test by
  // itself; the check of the counter at the end is what reveals it.
  application::CloudReply send(const application::CloudRequest&) override {
    ++calls;
    return {};
  }
  std::atomic<int> calls{0};
};

// Members are built in the order of their declaration: the stores and the online stub come before
// the services that take them, and the served app comes last because it needs the finished api.
// Destruction runs the other way, so the server goes first. Keep this order when adding a member.
class ApiServer : public ::testing::Test {
 protected:
  ApiServer()
      : matches({.store = stores}),
        core(domain::TargetConfig(320, 180, 90, 120.0, false),
             application::CorePorts{.frames = std::make_shared<StillCamera>()}),
        auth({online, nullptr, nullptr}, {}),
        api({.core = core,
             .matches = matches,
             .profiles = *stores,
             .history = *stores,
             .auth = auth,
             .online = *online,
             .recording = nullptr},
            {.request_shutdown = [this] { ++shutdown_requests; }}) {
    // What the composition root does: finished shots go to storage.
    core.shots().connect_store(&matches.shot_store());
  }
  // Runs before any member is destroyed, so core lets go of the shot store while matches, which
  // owns it, still exists.
  ~ApiServer() override { core.shots().connect_store(nullptr); }

  // Every method but GET is sent as a POST. A status other than 200 fails the test without
  // stopping it, and the body is still parsed; only a missing answer throws.
  json call(const std::string& method, const std::string& path, const std::string& body = "{}") {
    auto client = served.client();
    auto res = method == "GET" ? client.Get(path) : client.Post(path, body, "application/json");
    if (!res) throw std::runtime_error("no answer from " + path);
    EXPECT_EQ(res->status, 200) << method << " " << path << ": " << res->body;
    return json::parse(res->body);
  }

  std::shared_ptr<MemoryStores> stores = std::make_shared<MemoryStores>();
  std::shared_ptr<NoOnlineService> online = std::make_shared<NoOnlineService>();
  application::MatchService matches;
  application::ApplicationCore core;
  application::RemoteAuthManager auth;
  int shutdown_requests = 0;
  APIServer api;
  ServedApp served{api.app()};
};

TEST_F(ApiServer, PlaysAMatchToItsHistoryOverStoresInMemory) {
  const std::string shooter = call("POST", "/api/users", R"({"name": "Ada"})")["user"]["id"];
  EXPECT_EQ(call("POST", "/api/training/start", R"({"shooter_id": ")" + shooter + R"("})")["status"], "ok");
  EXPECT_EQ(call("POST", "/api/match/start", R"({"game_type": "max_points_shots"})")["round_number"], 1);
  EXPECT_EQ(call("POST", "/api/calibrate")["calibration_mode"], false);  // the target is set up: shooting

  // The shots enter below the camera and the detector, with their scores already set: 9 and 8,
  // hence the 17 expected from the status and again at the end of the match.
  core.shots().add_shot({{330, 180}, {330, 180}, 9, 1700000000.5, false});
  core.shots().add_shot({{320, 200}, {320, 200}, 8, 1700000001.5, false});
  matches.flush();
  const json status = call("GET", "/api/match/status");
  EXPECT_EQ(status["round_stats"]["count"], 2);
  EXPECT_EQ(status["current_score"], 17);

  EXPECT_EQ(call("POST", "/api/round/complete")["stats"]["count"], 2);
  const json ended = call("POST", "/api/match/end");
  EXPECT_EQ(ended["final_score"], 17);
  const json sessions = call("GET", "/api/history/sessions")["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["shooter_id"], shooter);
  // The store is asked directly as well, so the test does not rest on the history route alone.
  EXPECT_EQ(stores->shot_count(), 2u);

  EXPECT_EQ(call("GET", "/api/status")["target_config"]["outer_radius"], 90);
  EXPECT_EQ(call("POST", "/api/shutdown")["message"], "Shutting down...");
  // The shutdown callback only counts, so the server outlives the request and the test can go on.
  EXPECT_EQ(shutdown_requests, 1);
  EXPECT_EQ(online->calls, 0);
}

}  // namespace
}  // namespace quelzo::adapters
