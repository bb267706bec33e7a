// The recording group over a recording service writing into a temporary folder.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "http_fixture.hpp"
#include "quelzo/adapters/routes/recording_routes.hpp"
#include "quelzo/infrastructure/recording_files.hpp"
#include "support/temp_dir.hpp"

namespace quelzo::adapters {
namespace {
using nlohmann::ordered_json;
namespace fs = std::filesystem;

// The service, the core and a real HTTP server run in one process: tests steer the service and
// `playing` directly and read the outcome over HTTP. Members are built in the order declared, so
// `tmp` must stand before `recordings` and `service`, and `served` comes last so that it is
// destroyed before the application and the objects its routes refer to.
class RecordingRoutes : public ::testing::Test {
 protected:
  // The comma expression creates the folder first and then yields its path, so the folder exists
  // before the service gets its ports.
  RecordingRoutes()
      : recordings((fs::create_directories(tmp.path() / "recordings"), tmp.path() / "recordings")),
        service(infrastructure::recording_ports(recordings)),
        core(domain::TargetConfig(320, 240, 100, 120.0, false)),
        app(CorsPolicy::for_product(5001, 5173, ""), HttpLimits{}) {
    // The callback returns `playing` as it stands at each call, so a test changes what the route
    // sees by assigning to the member between requests.
    routes::setup_recording_routes(app.router(), core, service, [this] { return playing; });
    served = std::make_unique<testing::ServedApp>(app);
  }
  // A refused start-round also comes with status 200, so it passes here and the caller checks the
  // body. Ordered JSON keeps the keys as sent, which lets `dump()` be compared with the literal
  // answer.
  ordered_json call(const std::string& method, const std::string& path) {
    auto client = served->client();
    auto res = method == "GET" ? client.Get(path) : method == "DELETE" ? client.Delete(path) : client.Post(path);
    if (!res) throw std::runtime_error("no answer from " + path);
    EXPECT_EQ(res->status, 200) << path;
    return ordered_json::parse(res->body);
  }
  // cv::Mat takes rows first, so both pictures are 64 wide and 48 high.
  void camera_frame() {
    core.state().update([](const domain::AppState& s) {
      return s.with_frames(domain::share_frame(cv::Mat(48, 64, CV_8UC3, cv::Scalar(1, 2, 3))),
                           domain::share_frame(cv::Mat(48, 64, CV_8UC3, cv::Scalar(4, 5, 6))));
    });
  }

  support::TempDir tmp;
  fs::path recordings;
  application::RecordingService service;
  application::ApplicationCore core;
  routes::PlayingMatch playing;
  HttpApplication app;
  std::unique_ptr<testing::ServedApp> served;
};

TEST_F(RecordingRoutes, ARoundIsRecordedListedAndDeleted) {
  EXPECT_EQ(call("POST", "/api/recording/start-round").dump(),
            R"({"status":"ok","message":"Recording not enabled","started":false})");
  EXPECT_EQ(call("POST", "/api/recording/enable").dump(), R"({"status":"ok","message":"Recording enabled"})");
  EXPECT_EQ(call("POST", "/api/recording/start-round")["message"], "No active match for recording");
  service.start_match_recording("match-1", "max_points_shots");
  EXPECT_EQ(call("POST", "/api/recording/start-round")["message"], "No active match for recording");  // not playing
  playing.match_id = "match-1";
  EXPECT_EQ(call("POST", "/api/recording/start-round")["message"], "No frame available for recording");
  camera_frame();
  EXPECT_EQ(call("POST", "/api/recording/start-round").dump(),
            R"({"status":"ok","message":"Recording started","started":true,"round_number":1})");
  const auto status = call("GET", "/api/recording/status");
  EXPECT_EQ(status["is_recording"], true);
  EXPECT_EQ(status["current_match_id"], "match-1");
  EXPECT_EQ(status["current_round_number"], 1);
  for (int i = 0; i < 5; ++i) service.record_frame(cv::Mat(48, 64, CV_8UC3, cv::Scalar(i, i, i)));
  service.stop_round_recording();
  playing.round_number = 2;
  EXPECT_EQ(call("POST", "/api/recording/start-round")["round_number"], 2);
  service.stop_round_recording();
  ASSERT_TRUE(service.finalize_match());

  const auto listed = call("GET", "/api/recordings")["recordings"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["match_id"], "match-1");
  // Disabling leaves what is recorded alone.
  EXPECT_EQ(call("POST", "/api/recording/disable").dump(), R"({"status":"ok","message":"Recording disabled"})");
  EXPECT_EQ(call("DELETE", "/api/recordings/match-1").dump(),
            R"({"status":"ok","message":"Recording deleted","match_id":"match-1"})");
  EXPECT_FALSE(fs::exists(recordings / "match-1"));
  EXPECT_EQ(call("GET", "/api/recordings")["recordings"].size(), 0u);
}

// Decoded, three of the names mean `../outside` or `..`, which would lead out of the recordings
// folder; the others are an unknown plain name, quotes with a semicolon, and 4000 characters. Each
// may miss the route (404) or get a 200 that says nothing was found; either way both folders must
// remain.
TEST_F(RecordingRoutes, DeletionTouchesNothingButAPlainRecordingName) {
  fs::create_directories(tmp.path() / "outside");
  std::ofstream(tmp.path() / "outside" / "keep.txt") << "x";
  fs::create_directories(recordings / "kept");
  for (const auto& id : {std::string("..%2Foutside"), std::string(".."), std::string("%2E%2E"), std::string("nothing"),
                         std::string("%22%27%3B"), std::string(4000, 'x')}) {
    SCOPED_TRACE(id.substr(0, 40));
    auto client = served->client();
    auto res = client.Delete("/api/recordings/" + id);
    ASSERT_TRUE(res);
    if (res->status == 200) EXPECT_EQ(ordered_json::parse(res->body)["message"], "Recording not found");
    EXPECT_TRUE(res->status == 200 || res->status == 404) << res->status;
  }
  EXPECT_TRUE(fs::exists(tmp.path() / "outside" / "keep.txt"));
  EXPECT_TRUE(fs::exists(recordings / "kept"));
  // This last request shows that the server still answers after the odd names and that no
  // recording is running.
  EXPECT_FALSE(call("GET", "/api/recording/status")["is_recording"]);
}

}  // namespace
}  // namespace quelzo::adapters
