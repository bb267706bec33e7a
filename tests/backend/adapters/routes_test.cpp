// The core, stream and target routes on a live state of their own.
#include <sys/socket.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "quelzo/adapters/http_api.hpp"
#include "quelzo/adapters/routes/stream_routes.hpp"
#include "quelzo/adapters/routes/target_routes.hpp"
#include "quelzo/adapters/serializers.hpp"
#include "quelzo/domain/aruco.hpp"
#include "quelzo/domain/range_simulator.hpp"
#include "quelzo/infrastructure/target_store.hpp"
#include "http_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quelzo::adapters {
namespace {
namespace fs = std::filesystem;
using domain::AppState;
using domain::TargetConfig;
using testing::eventually;
// Server threads may still log when a capture ends, so its sink stays with the logger, switched off.
using support::LogCapture;
using testing::ServedApp;
using namespace std::chrono_literals;

// Marker search and encoding run on the caller's thread, as the backend's entry point arranges. OpenCV's worker
// pool hands work over inside a library ThreadSanitizer cannot see into.
const bool opencv_single_threaded = (cv::setNumThreads(0), true);

// The simulator's empty card: the target with its four markers, no noise.
cv::Mat marker_card() {
  // An empty pulse list leaves the card without shots. The clone gives the caller pixels of its
  // own, which one test paints over.
  domain::SimulatorScript script;
  script.pulses = std::vector<domain::SimulatedPulse>{};
  return domain::RangeSimulator(script).card().clone();
}

// A core whose target is kept in the configuration file at `path`.
application::CorePorts saving_to(fs::path path) {
  // The target store is the one port filled in here; the others keep their default values.
  application::CorePorts ports;
  ports.target_store = std::make_shared<infrastructure::TargetConfigFile>(std::move(path));
  return ports;
}

// Three route groups share one core, and each test starts its own ServedApp, usually as a local.
// That local is destroyed before the fixture's members, so the server is gone before the core,
// cache and application its handlers use. Tests set the state directly through the core, send
// requests, and then compare both the answer and the new state.
class Routes : public ::testing::Test {
 protected:
  // The configuration path is read from `tmp` while `core` is being built, so `tmp` has to be
  // declared before `core`. The cache is created by its own initializer and therefore exists when
  // the body hands it to the stream routes.
  Routes()
      : core(TargetConfig(320, 240, 100, 120.0, false), saving_to(tmp.path() / "target_config.json")),
        app(CorsPolicy::for_product(5001, 5173, ""), limits()) {
    // The stop callback can run on a server thread while the test thread reads the count, hence
    // the atomic. The number 5103 comes back as `ws_port` in the status answer.
    setup_core_routes(app.router(), core, [this] { ++shutdown_requests; }, {}, 5103);
    routes::setup_stream_routes(app.router(), core, {cache});
    routes::setup_target_routes(app.router(), core);
  }
  // One second keeps the test with the stalled viewer short, as the server drops that viewer once
  // a write has waited this long.
  static HttpLimits limits() {
    HttpLimits l;
    l.write_timeout = std::chrono::seconds(1);
    return l;
  }

  // The HTTP status is kept in `last_status` instead of being checked, so that refusals can go
  // through here too. The answer must be JSON whatever its status, because parsing throws
  // otherwise.
  nlohmann::json post(ServedApp& served, const std::string& path, const std::string& body = "") {
    auto res = served.client().Post(path, body, "application/json");
    if (!res) throw std::runtime_error("no answer from " + path);
    last_status = res->status;
    return nlohmann::json::parse(res->body);
  }
  nlohmann::json get(ServedApp& served, const std::string& path) {
    auto res = served.client().Get(path);
    if (!res) throw std::runtime_error("no answer from " + path);
    last_status = res->status;
    return nlohmann::json::parse(res->body);
  }
  // Both pictures are cloned because a cv::Mat copy shares its pixels: without the clones, a test
  // that reuses its Mat would alter a frame that server threads may be reading.
  void set_frame(const cv::Mat& display, const cv::Mat& raw) {
    core.state().update([&](const AppState& s) {
      return s.with_frames(domain::share_frame(display.clone()), domain::share_frame(raw.clone()));
    });
  }
  void set_target(const TargetConfig& config) { core.state().set(&AppState::target_config, config); }
  // The returned snapshot is const and held by a shared pointer, so it stays valid when a later
  // update replaces the state. Call this again after a request to see the change.
  std::shared_ptr<const AppState> state() const { return core.state().get_state(); }
  // The zero timeout makes this return at once, with an empty optional when no event is queued.
  std::optional<domain::Event> event() { return core.events().take(0s); }

  support::TempDir tmp;
  application::ApplicationCore core;
  // The test keeps a share of the cache it gives to the routes, so it can read the encoding count
  // afterwards.
  std::shared_ptr<application::video::MjpegPartCache> cache = std::make_shared<application::video::MjpegPartCache>();
  HttpApplication app;
  std::atomic<int> shutdown_requests{0};
  int last_status = 0;
};

TEST_F(Routes, StatusAnswersTheLiveStateInItsKeyOrder) {
  ServedApp served(app);
  auto before = get(served, "/api/status");
  EXPECT_TRUE(before["resolution"].is_null());
  // nlohmann::json sorts keys; check the wire order on the raw text instead.
  const std::string text = served.client().Get("/api/status")->body;
  // Each search starts where the previous key was found, so a key that appears only earlier in the
  // text is not found and the test fails. The quotes in the search texts keep `"shots"` from
  // matching inside a longer key.
  std::size_t at = 0;
  for (const char* key : {"\"stats\"", "\"shots\"", "\"calibration_mode\"", "\"resolution\"", "\"target_config\"",
                          "\"build_info\"", "\"detection\"", "\"ws_port\""}) {
    const auto found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  // The comparison covers the whole object, so the answer may carry these three fields and no
  // others, although the target also has a diameter and a scoring mode.
  EXPECT_EQ(before["target_config"], nlohmann::json({{"center_x", 320}, {"center_y", 240}, {"outer_radius", 100}}));
  EXPECT_EQ(before["stats"]["last_shot_time"], nullptr);
  EXPECT_TRUE(before["build_info"].contains("env") && before["build_info"].contains("date"));
  EXPECT_EQ(before["ws_port"], 5103);

  set_frame(cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(255)), cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(255)));
  // With the centre at 320, 240 and a radius of 100, a shot at 300, 200 lies at (300 - 320) / 100
  // = -0.2 and (200 - 240) / 100 = -0.4, which is the normalized position expected below.
  domain::detection::Shot shot{{300, 200}, {300, 200}, 7, 1700000000.5, false};
  core.shots().add_shot(shot);
  auto after = get(served, "/api/status");
  EXPECT_EQ(after["resolution"], nlohmann::json({{"width", 640}, {"height", 480}}));
  EXPECT_EQ(after["shots"].size(), 1u);
  EXPECT_EQ(after["shots"][0]["score"], 7);
  // Where it scored, so a reader draws it there after the target moves.
  EXPECT_EQ(after["shots"][0]["normalized_position"].dump(), R"({"x":-0.2,"y":-0.4})");
  EXPECT_EQ(after["stats"]["shot_count"], 1);
}

TEST_F(Routes, ShutdownAnswersAfterAskingForTheStop) {
  ServedApp served(app);
  EXPECT_EQ(served.client().Post("/api/shutdown")->body, R"({"status":"ok","message":"Shutting down..."})");
  // The count is read right after the answer without any waiting, so the callback must have run
  // before the answer reached the client.
  EXPECT_EQ(shutdown_requests, 1);
}

TEST_F(Routes, ClearShotsEmptiesTheSeriesAndQueuesClear) {
  ServedApp served(app);
  core.shots().add_shot({{1, 2}, {1, 2}, 5, 1.0, false});
  // Adding the shot may queue events of its own. Emptying the queue first makes sure that the
  // event read below comes from the clear request.
  while (event()) {
  }
  EXPECT_EQ(post(served, "/api/clear_shots"), nlohmann::json({{"status", "ok"}, {"message", "Shots cleared"}}));
  EXPECT_TRUE(state()->shots->empty());
  auto cleared = event();
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->type, "clear");
}

TEST_F(Routes, CalibrateTwiceReturnsToTheFirstValue) {
  ServedApp served(app);
  // The starting value is read instead of assumed, so the test holds whichever mode a new core
  // begins in.
  const bool first = state()->calibration_mode;
  auto one = post(served, "/api/calibrate");
  EXPECT_EQ(one["message"], "Calibration mode toggled");
  EXPECT_EQ(one["calibration_mode"], !first);
  EXPECT_EQ(post(served, "/api/calibrate")["calibration_mode"], first);
  EXPECT_EQ(state()->calibration_mode, first);
}

TEST_F(Routes, TargetChangesFollowTheirRules) {
  ServedApp served(app);
  // One row is a full round trip: the target before, the request, the kind of answer, and the
  // target afterwards. `answer` is read according to `status`: as JSON for "ok" and "422", as
  // plain text for "error".
  struct Case {
    TargetConfig start;
    const char* path;
    const char* body;
    const char* status;  // "ok", "error" or "422"
    const char* answer;  // the key that matters and its JSON, the error message, or the refusal's detail
    TargetConfig expected;
  };
  // The rows fix the arithmetic. A move is 2 pixels, and up lowers y: 240 becomes 238. Larger
  // multiplies by 1.05 and smaller divides by it, dropping the fraction: 20 gives 21, 19 gives
  // 19.95 and stays 19, 1000 gives 952.38 and so 952. Results are held to 20 .. 400, but 1000 made
  // larger stays 1000 instead of falling to 400, and 10 made smaller stays 10.
  const TargetConfig c320(320, 240, 100, 120.0, false);
  // Values that no longer fit an int are refused before any limit applies: INT_MAX * 1.05 is
  // 2254857829.35 and INT_MAX - 1 + 2 is 2147483648, so the sums need a wider type. `set_radius`
  // instead pulls numbers into 20 .. 400, even 1e300. It drops the fraction of a JSON number
  // (150.9 gives 150) and accepts whole numbers as text, with spaces around them, but refuses
  // "150.5" as text. A null counts as a missing parameter.
  const Case cases[] = {
      {c320, "/api/move_target", R"({"direction": "up"})", "ok", R"({"center":{"x":320,"y":238}})", c320.with_center(320, 238)},
      {c320, "/api/move_target", R"({"direction": "right"})", "ok", R"({"center":{"x":322,"y":240}})", c320.with_center(322, 240)},
      {c320, "/api/move_target", R"({"direction": "diagonal"})", "error",
       "Invalid direction: diagonal. Must be 'up', 'down', 'left', or 'right'", c320},
      {c320, "/api/move_target", R"({"direction": 5})", "error",
       "Invalid direction: 5. Must be 'up', 'down', 'left', or 'right'", c320},
      {c320, "/api/move_target", R"({})", "error", "Missing 'direction' parameter", c320},
      {c320, "/api/move_target", R"({"direction": null})", "error", "Missing 'direction' parameter", c320},
      {c320.with_outer_radius(19), "/api/resize_target", R"({"action": "larger"})", "ok", R"({"radius":19})",
       c320.with_outer_radius(19)},
      {c320.with_outer_radius(20), "/api/resize_target", R"({"action": "larger"})", "ok", R"({"radius":21})",
       c320.with_outer_radius(21)},
      {c320.with_outer_radius(10), "/api/resize_target", R"({"action": "smaller"})", "ok", R"({"radius":10})",
       c320.with_outer_radius(10)},
      // Resizing keeps the radius within 20 .. 400, like set_radius, without taking one from outside further out.
      {c320.with_outer_radius(20), "/api/resize_target", R"({"action": "smaller"})", "ok", R"({"radius":20})",
       c320.with_outer_radius(20)},
      {c320.with_outer_radius(381), "/api/resize_target", R"({"action": "larger"})", "ok", R"({"radius":400})",
       c320.with_outer_radius(400)},
      {c320.with_outer_radius(400), "/api/resize_target", R"({"action": "larger"})", "ok", R"({"radius":400})",
       c320.with_outer_radius(400)},
      {c320.with_outer_radius(1000), "/api/resize_target", R"({"action": "larger"})", "ok", R"({"radius":1000})",
       c320.with_outer_radius(1000)},
      {c320.with_outer_radius(1000), "/api/resize_target", R"({"action": "smaller"})", "ok", R"({"radius":952})",
       c320.with_outer_radius(952)},
      {c320.with_outer_radius(INT_MAX), "/api/resize_target", R"({"action": "larger"})", "error",
       "outer_radius out of range: 2254857829.35", c320.with_outer_radius(INT_MAX)},
      {c320.with_center(INT_MAX - 1, 240), "/api/move_target", R"({"direction": "right"})", "error",
       "center_x out of range: 2147483648", c320.with_center(INT_MAX - 1, 240)},
      {c320.with_center(320, INT_MIN + 1), "/api/move_target", R"({"direction": "up"})", "error",
       "center_y out of range: -2147483649", c320.with_center(320, INT_MIN + 1)},
      {c320, "/api/resize_target", R"({"action": "bigger"})", "error",
       "Invalid action: bigger. Must be 'larger' or 'smaller'", c320},
      {c320, "/api/resize_target", R"({})", "error", "Missing 'action' parameter", c320},
      {c320, "/api/set_radius", R"({"radius": 5})", "ok", R"({"radius":20})", c320.with_outer_radius(20)},
      {c320, "/api/set_radius", R"({"radius": 1000})", "ok", R"({"radius":400})", c320.with_outer_radius(400)},
      {c320, "/api/set_radius", R"({"radius": 150.9})", "ok", R"({"radius":150})", c320.with_outer_radius(150)},
      {c320, "/api/set_radius", R"({"radius": "150"})", "ok", R"({"radius":150})", c320.with_outer_radius(150)},
      {c320, "/api/set_radius", R"({"radius": "-3"})", "ok", R"({"radius":20})", c320.with_outer_radius(20)},
      {c320, "/api/set_radius", R"({"radius": 1e300})", "ok", R"({"radius":400})", c320.with_outer_radius(400)},
      {c320, "/api/set_radius", R"({})", "error", "Missing 'radius' parameter", c320},
      {c320, "/api/set_radius", R"({"radius": " 99999999999999999999 "})", "ok", R"({"radius":400})",
       c320.with_outer_radius(400)},
      {c320, "/api/set_radius", R"({"radius": null})", "error", "Missing 'radius' parameter", c320},
      // A radius that is no number is the router's refusal, in the form of every 422.
      {c320, "/api/set_radius", R"({"radius": "abc"})", "422",
       R"({"loc":["body","radius"],"msg":"Input should be a valid integer, unable to parse string as an integer",)"
       R"("type":"int_parsing"})",
       c320},
      {c320, "/api/set_radius", R"({"radius": "150.5"})", "422",
       R"({"loc":["body","radius"],"msg":"Input should be a valid integer, unable to parse string as an integer",)"
       R"("type":"int_parsing"})",
       c320},
      {c320, "/api/set_radius", R"({"radius": ""})", "422",
       R"({"loc":["body","radius"],"msg":"Input should be a valid integer, unable to parse string as an integer",)"
       R"("type":"int_parsing"})",
       c320},
      {c320, "/api/set_radius", R"({"radius": [150]})", "422",
       R"({"loc":["body","radius"],"msg":"Input should be a valid integer","type":"int_type"})", c320},
      {c320, "/api/set_radius", R"({"radius": true})", "422",
       R"({"loc":["body","radius"],"msg":"Input should be a valid integer","type":"int_type"})", c320},
      {c320, "/api/set_radius", R"({"radius": {"value": 150}})", "422",
       R"({"loc":["body","radius"],"msg":"Input should be a valid integer","type":"int_type"})", c320},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    // Target and auto-detection are set anew for each row, so no row depends on the one before.
    // Auto-detection starts switched on because the checks below tell a manual change from a
    // refusal by whether it went off.
    set_target(c.start);
    core.state().set(&AppState::aruco_auto_detect, true);
    auto res = served.client().Post(c.path, c.body, "application/json");
    ASSERT_TRUE(res);
    const auto body = nlohmann::json::parse(res->body);
    // A 422 row holds just the single entry, which is wrapped in the `detail` list here. Comparing
    // parsed JSON leaves the key order out of it.
    if (std::string(c.status) == "422") {
      EXPECT_EQ(res->status, 422);
      EXPECT_EQ(body, nlohmann::json::parse(std::string(R"({"detail":[)") + c.answer + "]}"));
    } else {
      // An "error" row is still HTTP 200: the handler understood the body and reports the refusal
      // in its `status` field.
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(body["status"], c.status);
    }
    if (std::string(c.status) == "ok") {
      const auto answer = nlohmann::json::parse(c.answer);
      // Only the keys named in the row are compared, so the answer may contain more, such as a
      // message. An "ok" answer switches auto-detection off even where the radius did not change,
      // as with 19 staying 19.
      for (const auto& [key, value] : answer.items()) EXPECT_EQ(body[key], value) << key;
      EXPECT_FALSE(state()->aruco_auto_detect) << "a manual change switches marker auto-detection off";
    } else {
      if (std::string(c.status) == "error") {
        EXPECT_EQ(body["message"], c.answer);
      }
      EXPECT_TRUE(state()->aruco_auto_detect) << "a refused request changes nothing";
    }
    // This holds for all three outcomes; in refused rows the expected target equals the starting
    // one.
    EXPECT_EQ(state()->target_config, c.expected);
  }
}

TEST_F(Routes, BodiesThatAreNoObjectsAreRefusedWith422) {
  ServedApp served(app);
  for (const char* path : {"/api/move_target", "/api/resize_target", "/api/set_radius"}) {
    // The three bodies are empty, valid JSON of the wrong kind, and no JSON at all. As `post`
    // parses each answer, the refusals themselves must be JSON.
    for (const char* body : {"", "[1]", "not json"}) {
      post(served, path, body);
      EXPECT_EQ(last_status, 422) << path << " " << body;
    }
  }
  EXPECT_EQ(state()->target_config, TargetConfig(320, 240, 100, 120.0, false));
}

// Every move reads the centre and writes it back changed. If two requests could both start from
// the same old centre, one step would vanish and the totals at the end would fall short.
TEST_F(Routes, ConcurrentMovesAreNotLost) {
  ServedApp served(app);
  constexpr int PER_THREAD = 50;
  std::vector<std::thread> threads;
  for (const char* direction : {"right", "right", "down", "down"}) {
    // `direction` is captured by value because the loop variable changes while the threads run.
    // Each thread also uses a client of its own.
    threads.emplace_back([&, direction] {
      auto client = served.client();
      for (int i = 0; i < PER_THREAD; ++i)
        client.Post("/api/move_target", std::string(R"({"direction": ")") + direction + "\"}", "application/json");
    });
  }
  for (auto& t : threads) t.join();
  // Two threads go each way with 50 moves of 2 pixels, so x must end at 320 + 200 = 520 and y at
  // 240 + 200 = 440. The threads are joined first, so no move is still under way.
  EXPECT_EQ(state()->target_config.center_x(), 320 + 2 * PER_THREAD * 2);
  EXPECT_EQ(state()->target_config.center_y(), 240 + 2 * PER_THREAD * 2);
}

TEST_F(Routes, ResetTakesTheFrameSizeAndDefaultsButKeepsAutoDetection) {
  ServedApp served(app);
  EXPECT_EQ(post(served, "/api/reset_target"), nlohmann::json({{"status", "error"}, {"message", "No frame available"}}));
  // The pixels are left uninitialized, since this test relies on nothing but the frame's size.
  set_frame(cv::Mat(480, 640, CV_8UC3), cv::Mat(480, 640, CV_8UC3));
  // Switched off beforehand, so that a reset which turned it on again would show in the last
  // check.
  core.state().set(&AppState::aruco_auto_detect, false);
  auto answer = post(served, "/api/reset_target");
  EXPECT_EQ(answer["message"], "Target reset");
  EXPECT_EQ(answer["center"], nlohmann::json({{"x", 320}, {"y", 240}}));
  // The centre is half of 640 by 480. Radius, diameter and scoring mode all differ from the
  // fixture's 100, 120.0 and false, so each of them is seen to be replaced.
  EXPECT_EQ(state()->target_config, TargetConfig(320, 240, 120, 115.0, true));
  EXPECT_FALSE(state()->aruco_auto_detect);
}

TEST_F(Routes, MarkerRoutesLookAtTheCameraImageNotTheDisplayFrame) {
  ServedApp served(app);
  EXPECT_EQ(get(served, "/api/aruco/status")["message"], "No frame available");
  EXPECT_EQ(post(served, "/api/aruco/apply")["message"], "No frame available");

  const cv::Mat card = marker_card();
  // A display frame without markers in view: only the camera image shows them.
  set_frame(cv::Mat(card.size(), card.type(), cv::Scalar::all(255)), card);
  auto status = get(served, "/api/aruco/status");
  EXPECT_EQ(status["status"], "ok");
  EXPECT_EQ(status["message"], "ArUco detection complete");
  EXPECT_EQ(status["markers_detected"], 4);
  EXPECT_FALSE(status["estimated_center"].is_null());
  EXPECT_EQ(status["marker_positions"].size(), 4u);

  // The expected values come from the same detector on the same pixels. The test therefore checks
  // that the route picks the right picture and passes the result on, not how exact the detector
  // is.
  const auto expected = domain::detect_aruco_markers(card);
  // Both optionals are dereferenced below, so the test has to stop here if either is empty.
  ASSERT_TRUE(expected.estimated_center && expected.estimated_radius);
  core.state().set(&AppState::aruco_auto_detect, false);
  auto applied = post(served, "/api/aruco/apply");
  EXPECT_EQ(applied["message"], "ArUco configuration applied");
  EXPECT_EQ(applied["center"], nlohmann::json(expected.estimated_center->to_dict()));
  EXPECT_EQ(applied["radius"], *expected.estimated_radius);
  EXPECT_EQ(applied["target_type"], expected.target_type ? nlohmann::json(std::string(domain::to_string(*expected.target_type)))
                                                         : nlohmann::json(nullptr));
  // Centre and radius from the markers; diameter and scoring mode kept; auto-detection untouched.
  EXPECT_EQ(state()->target_config, TargetConfig(expected.estimated_center->x, expected.estimated_center->y,
                                                 *expected.estimated_radius, 120.0, false));
  EXPECT_FALSE(state()->aruco_auto_detect);
}

TEST_F(Routes, ApplyWithTwoMarkersKeepsTheTarget) {
  ServedApp served(app);
  cv::Mat card = marker_card();
  domain::SimulatorScript script;
  script.pulses = std::vector<domain::SimulatedPulse>{};
  // A second simulator with the same script supplies the marker positions for the card drawn
  // above. They are indexed by marker id in the loop.
  const auto origins = domain::RangeSimulator(script).marker_origins();
  const int size = domain::RangeSimulator::MARKER_SIZE_PX;
  // Markers 2 and 3 are painted over in white with a margin of 4 pixels on every side, hence the 8
  // added to the size. Two of the four remain, one fewer than an estimate needs.
  for (int id : {2, 3})
    cv::rectangle(card, cv::Rect(origins[id].x - 4, origins[id].y - 4, size + 8, size + 8), cv::Scalar::all(255),
                  cv::FILLED);
  set_frame(card, card);
  EXPECT_EQ(get(served, "/api/aruco/status")["markers_detected"], 2);
  EXPECT_EQ(post(served, "/api/aruco/apply"),
            nlohmann::json({{"status", "error"}, {"message", "Cannot estimate target position - need at least 3 markers"}}));
  EXPECT_EQ(state()->target_config, TargetConfig(320, 240, 100, 120.0, false));
}

TEST_F(Routes, StatusWithoutMarkersReportsNoMarkers) {
  ServedApp served(app);
  const cv::Mat blank(360, 640, CV_8UC3, cv::Scalar::all(255));
  set_frame(blank, blank);
  auto status = get(served, "/api/aruco/status");
  EXPECT_EQ(status["markers_detected"], 0);
  EXPECT_EQ(status["zoom_status"], "no_markers");
  EXPECT_TRUE(status["target_type"].is_null());
  EXPECT_TRUE(status["estimated_center"].is_null());
  EXPECT_TRUE(status["estimated_radius"].is_null());
  // With nothing found, the positions are an empty object, while the estimates above are null.
  EXPECT_EQ(status["marker_positions"], nlohmann::json::object());
}

TEST_F(Routes, EnableTurnsSetUpModeAndAutoDetectionBackOn) {
  ServedApp served(app);
  // Both flags go off in a single update: `with` returns a changed copy, so the calls can be
  // chained. The request then has to turn on each of the two.
  core.state().update([](const AppState& s) {
    return s.with(&AppState::calibration_mode, false).with(&AppState::aruco_auto_detect, false);
  });
  EXPECT_EQ(post(served, "/api/aruco/enable")["message"], "ArUco auto-detect enabled");
  EXPECT_TRUE(state()->calibration_mode);
  EXPECT_TRUE(state()->aruco_auto_detect);
}

TEST_F(Routes, SaveConfigWritesTheFileOrAnswersTheFailure) {
  ServedApp served(app);
  EXPECT_EQ(post(served, "/api/save_config"), nlohmann::json({{"status", "ok"}, {"message", "Configuration saved"}}));
  // The file is opened as soon as the answer is in, so it must be complete by then. It holds all
  // five settings, two more than the status answer shows.
  std::ifstream in(tmp.path() / "target_config.json");
  const auto saved = nlohmann::json::parse(in);
  EXPECT_EQ(saved, nlohmann::json({{"center_x", 320}, {"center_y", 240}, {"outer_radius", 100},
                                   {"target_diameter_mm", 120.0}, {"use_biathlon_scoring", false}}));

  // The folder `missing` is never created, so the file cannot be opened for writing. This needs a
  // second core and application, because the store is fixed when a core is built.
  application::ApplicationCore unsaved(TargetConfig(320, 240, 100), saving_to(tmp.path() / "missing" / "target_config.json"));
  HttpApplication other(CorsPolicy::for_product(5001, 5173, ""));
  routes::setup_target_routes(other.router(), unsaved);
  ServedApp served_other(other);
  auto failed = nlohmann::json::parse(served_other.client().Post("/api/save_config")->body);
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["message"], "Cannot save configuration to " + (tmp.path() / "missing" / "target_config.json").string());
}

// Reads a stream until `parts` parts have arrived, then leaves.
std::vector<std::string> read_parts(ServedApp& served, std::size_t parts, std::string* content_type = nullptr) {
  // The network delivers chunks of arbitrary length, so one part may be spread over several of
  // them. All bytes are gathered here and searched again after every chunk.
  std::string body;
  std::vector<std::string> found;
  auto client = served.client();
  // Get blocks until the receiver below returns false or the stream ends. Leaving early counts as
  // a cancelled request in httplib, so `res` is not examined.
  auto res = client.Get(
      "/video_feed",
      [&](const httplib::Response& r) {
        if (content_type) *content_type = r.get_header_value("Content-Type");
        return true;
      },
      [&](const char* data, std::size_t length) {
        body.append(data, length);
        std::size_t start = 0;
        found.clear();
        while ((start = body.find("--frame\r\n", start)) != std::string::npos) {
          // A part counts only when the boundary of the next one has arrived: with two boundaries
          // in the body, one part is found. Searching from `start + 1` skips the boundary the part
          // begins with.
          const auto next = body.find("--frame\r\n", start + 1);
          if (next == std::string::npos) break;
          found.push_back(body.substr(start, next - start));
          start = next;
        }
        // False ends the transfer. One chunk can complete several parts, so the result may hold
        // more than were asked for, and callers compare with "at least".
        return found.size() < parts;
      });
  return found;
}

TEST_F(Routes, VideoFeedSendsJpegPartsAndEndsWhenTheViewerLeaves) {
  // The capture is declared before the server, so it is destroyed after it and still receives what
  // is logged while the stream ends.
  LogCapture log("application.video.streamer", {.stay_attached = true});
  set_frame(marker_card(), marker_card());
  ServedApp served(app);
  std::string content_type;
  const auto parts = read_parts(served, 3, &content_type);
  EXPECT_EQ(content_type, "multipart/x-mixed-replace; boundary=frame");
  ASSERT_GE(parts.size(), 3u);
  for (const auto& part : parts) {
    const std::string head = "--frame\r\nContent-Type: image/jpeg\r\n\r\n";
    ASSERT_EQ(part.substr(0, head.size()), head);
    // A JPEG image starts with the bytes FF D8. The cast is needed because plain char may be
    // signed, and 0xFF would then compare as -1.
    EXPECT_EQ(static_cast<unsigned char>(part[head.size()]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(part[head.size() + 1]), 0xD8);
    EXPECT_EQ(part.substr(part.size() - 2), "\r\n");
  }
  // The server notices that the viewer has left only some time after the client returns, so the
  // log line is waited for.
  EXPECT_TRUE(eventually([&] { return log.contains_text("MJPEG stream stopped"); }));
}

TEST_F(Routes, ViewersShareOneEncodingPerFrame) {
  // The frame is set once and does not change. The viewers still receive at least 16 parts between
  // them, so the stream repeats the picture and the count of 1 proves that the encoded part is
  // reused.
  set_frame(marker_card(), marker_card());
  ServedApp served(app);
  std::vector<std::thread> viewers;
  for (int i = 0; i < 4; ++i) viewers.emplace_back([&] { EXPECT_GE(read_parts(served, 4).size(), 4u); });
  for (auto& v : viewers) v.join();
  EXPECT_EQ(cache->encode_count(), 1u);
}

TEST_F(Routes, ViewersHoldNoThreadWhileTheyWaitForTheNextFrame) {
  // One I/O thread for 20 viewers and the API: each viewer is a timer between its parts.
  HttpLimits one_thread;
  one_thread.io_threads = 1;
  HttpApplication single(CorsPolicy::for_product(5001, 5173, ""), one_thread);
  // These routes are set up on the fixture's core, so `set_frame` feeds this application as well.
  // No stop callback is given, as this test does not send a shutdown request.
  setup_core_routes(single.router(), core, {});
  routes::setup_stream_routes(single.router(), core, {cache});
  set_frame(marker_card(), marker_card());
  ServedApp served(single);
  std::atomic<int> watching{0};
  std::vector<std::thread> viewers;
  for (int i = 0; i < 20; ++i)
    viewers.emplace_back([&] {
      // The count goes up just before each viewer connects, so the status request below is sent
      // once all 20 threads have got this far.
      ++watching;
      EXPECT_GE(read_parts(served, 3).size(), 3u);
    });
  ASSERT_TRUE(eventually([&] { return watching == 20; }));
  EXPECT_EQ(served.client().Get("/api/status")->status, 200);
  for (auto& v : viewers) v.join();
}

TEST_F(Routes, AViewerThatStopsReadingIsDroppedAndOthersGoOn) {
  LogCapture log("application.video.streamer", {.stay_attached = true});
  // Noise encodes large, so the stalled viewer's socket buffers fill quickly.
  cv::Mat noise(360, 640, CV_8UC3);
  // The picture is random because JPEG compresses noise badly.
  cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(255));
  ServedApp served(app);
  std::atomic<bool> changing{true};
  // A new picture every 20 ms keeps large, fresh parts coming for as long as the test runs.
  std::thread frames([&] {
    while (changing) {
      cv::Mat next = noise.clone();
      cv::randu(next, cv::Scalar::all(0), cv::Scalar::all(255));
      set_frame(next, next);
      std::this_thread::sleep_for(20ms);
    }
  });
  // A bare socket is used because the HTTP client would keep reading, and this viewer must leave
  // its data where it is.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // The receive buffer is made small before connecting, since TCP settles its window during the
  // handshake. The less the kernel takes in for this viewer, the sooner the server's writes stall.
  const int small = 4096;
  ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(served.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The empty line ends the headers and so completes the request. MSG_NOSIGNAL turns a write to a
  // closed connection into an error instead of a SIGPIPE that would end the process.
  const std::string request = "GET /video_feed HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
  // This is the only viewer so far, so both log lines waited for here belong to it.
  ASSERT_TRUE(eventually([&] { return log.contains_text("Starting MJPEG stream"); }));
  // Never read: the server gives up on this viewer after its write timeout.
  EXPECT_TRUE(eventually([&] { return log.contains_text("MJPEG stream stopped"); }, 30s));
  // The stalled socket is still open at this point: it was the server that ended that stream, and
  // a new viewer gets its parts all the same.
  EXPECT_GE(read_parts(served, 2).size(), 2u);
  // The flag has to be cleared before the join, or the frame thread would never leave its loop.
  changing = false;
  frames.join();
  ::close(sock);
}

}  // namespace
}  // namespace quelzo::adapters
