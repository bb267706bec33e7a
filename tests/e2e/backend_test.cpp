// The backend as a browser meets it: `quelzo --backend-only` on the simulated camera, over HTTP and WebSocket.
#include <cmath>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../backend/adapters/ws_test_client.hpp"
#include "quelzo/domain/scoring.hpp"
#include "quelzo/domain/target.hpp"
#include "backend_process.hpp"

namespace quelzo::e2e {
namespace {
using nlohmann::json;
using quelzo::testing::WsTestClient;

// Two pulses on the card's black disc, repeated every 5 s: one at its centre, one 18 px to the right.
const char* TWO_SHOTS = R"({
  "seed": 3, "loop": true, "frames": 1050,
  "pulses": [
    {"frame": 420, "x": 320, "y": 131, "duration": 4, "radius": 6},
    {"frame": 840, "x": 338, "y": 131, "duration": 4, "radius": 6}
  ]
})";
// An empty pulse list is not the same as an empty script. With "" the constructor picks the plain
// simulator and its random shots; this text goes to script.json, so tests can rely on an empty
// shot list.
const char* NO_SHOTS = R"({"pulses": [], "frames": 100, "loop": false})";

// Throws only when there is no HTTP answer at all. An error status is handed back through
// `status`, and its body is parsed too, so a reply that is not JSON throws from the parser. Tests
// that expect such a reply use client() directly.
json post(BackendProcess& backend, const std::string& path, const std::string& body = "", int* status = nullptr) {
  auto res = backend.client().Post(path, body, "application/json");
  if (!res) throw std::runtime_error("no answer from POST " + path);
  if (status) *status = res->status;
  return json::parse(res->body);
}

json get(BackendProcess& backend, const std::string& path) {
  auto res = backend.client().Get(path);
  if (!res) throw std::runtime_error("no answer from GET " + path);
  return json::parse(res->body);
}

TEST(Backend, AnswersStatusStreamsVideoAndServesTheFrontEnd) {
  BackendProcess backend(NO_SHOTS);
  // wait_ready asks for a frame by default, so the resolution compared below is already filled in.
  ASSERT_TRUE(backend.wait_ready()) << backend.err();
  const auto status = get(backend, "/api/status");
  EXPECT_EQ(status["resolution"], json({{"width", 640}, {"height", 360}}));
  EXPECT_EQ(status["target_config"], json({{"center_x", 320}, {"center_y", 180}, {"outer_radius", 90}}));
  for (const char* key : {"fps", "frame_count", "shot_count", "last_shot_time"}) EXPECT_TRUE(status["stats"].contains(key));
  EXPECT_TRUE(status["shots"].empty());
  EXPECT_EQ(status["ws_port"], backend.ws_port());  // the page learns the event port from here

  // The first parts of the stream, as a browser's <img> reads them.
  std::string content_type;
  std::string body;
  auto client = backend.client();
  // The stream has no end of its own. Returning false from the second callback makes httplib
  // cancel the request, which it reports as an error, so the result of this Get is not checked.
  client.Get(
      "/video_feed",
      [&](const httplib::Response& r) {
        content_type = r.get_header_value("Content-Type");
        return true;
      },
      [&](const char* data, std::size_t length) {
        body.append(data, length);
        // Counts over everything received so far, not over this chunk, so a boundary split between
        // two chunks is still found. Reading stops at the third one.
        return count_lines_with(body, "--frame") < 3;
      });
  EXPECT_EQ(content_type, "multipart/x-mixed-replace; boundary=frame");
  // rfind with position 0 can only match at the very start, so this is a starts-with test. FF D8
  // is the marker that opens a JPEG image.
  EXPECT_EQ(body.rfind("--frame\r\nContent-Type: image/jpeg\r\n\r\n\xFF\xD8", 0), 0u);

  auto page = backend.client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-cache, no-store, must-revalidate");
  // The page's script, named by its content, is kept for a year and is what opens the stream.
  const auto script_at = page->body.find("/assets/");
  ASSERT_NE(script_at, std::string::npos) << page->body;
  // Cuts from "/assets/" up to the closing quote of the attribute: a match at 100 and a quote at
  // 130 give 30 characters. The script has to be the first asset the page names, since its body is
  // searched for the stream's path below.
  const std::string script = page->body.substr(script_at, page->body.find('"', script_at) - script_at);
  auto asset = backend.client().Get(script);
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->status, 200) << script;
  EXPECT_EQ(asset->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_NE(asset->body.find("/video_feed"), std::string::npos);
  // An unknown path under /api must give a 404 and not fall back to the page.
  EXPECT_EQ(backend.client().Get("/api/nothing/here")->status, 404);
}

TEST(Backend, AScriptedPulseArrivesAsShotDetectedWithItsScoreAndNormalisedPosition) {
  BackendProcess backend(TWO_SHOTS);
  ASSERT_TRUE(backend.wait_ready()) << backend.err();
  // Connected before the target is placed, so that shots detected after the placement are not
  // missed.
  WsTestClient events(backend.ws_port(), "/events");

  // Put the target on the card's disc from its markers, then take the shots that follow.
  const auto applied = post(backend, "/api/aruco/apply");
  ASSERT_EQ(applied["status"], "ok") << applied.dump();
  // Built from the answer, not from fixed numbers: the markers may put the centre up to 3 px off,
  // and the scores and positions expected below must follow the target the backend really uses.
  const domain::TargetConfig target(applied["center"]["x"], applied["center"]["y"], applied["radius"]);
  EXPECT_NEAR(target.center_x(), 320, 3);
  EXPECT_NEAR(target.center_y(), 131, 3);

  std::vector<json> shots;
  backend.within_frames(20 * FPS, [&] {
    // A read that times out ends the connection: it waits long, and then nothing more can come.
    const auto text = events.read(60s);
    if (!text) return true;
    auto event = json::parse(*text);
    EXPECT_TRUE(event.contains("type") && event.contains("data"));
    // Other event types may come in between. They must have the same envelope, but only shots are
    // collected.
    if (event["type"] == "shot_detected") shots.push_back(event["data"]);
    return shots.size() >= 2;
  });
  ASSERT_EQ(shots.size(), 2u) << backend.err();
  for (const auto& shot : shots) {
    SCOPED_TRACE(shot.dump());
    const int x = shot["position"]["x"];
    const int y = shot["position"]["y"];
    // The script loops and the connection opens at an arbitrary point of it, so either pulse may
    // come first. The windows 318 to 322 and 336 to 340 do not overlap, so a position tells which
    // pulse it was.
    const bool at_centre = std::abs(x - 320) <= 2;
    EXPECT_TRUE(at_centre || std::abs(x - 338) <= 2);
    EXPECT_NEAR(y, 131, 2);
    EXPECT_EQ(shot["score"], domain::calculate_score({x, y}, target));
    // The offset from the centre in units of the radius: with a centre of 320 and a radius of 90,
    // x = 338 gives 18 / 90 = 0.2. The cast comes before the division, which in whole numbers
    // would give 0.
    EXPECT_NEAR(shot["normalized_position"]["x"].get<double>(),
                static_cast<double>(x - target.center_x()) / target.outer_radius(), 1e-9);
    EXPECT_NEAR(shot["normalized_position"]["y"].get<double>(),
                static_cast<double>(y - target.center_y()) / target.outer_radius(), 1e-9);
    // The braces keep the macro, which expands to an if/else of its own, from pairing with this
    // if.
    if (at_centre) { EXPECT_EQ(shot["score"], 10); }
    EXPECT_FALSE(shot.contains("is_adjusted"));
  }
  // The looping script may have fired once more, or before the events were followed, by the time of this read.
  EXPECT_GE(get(backend, "/api/status")["stats"]["shot_count"].get<int>(), 2);

  // Its log and its debug frames went to the log folder it was given: one run folder, a summary per shot.
  const fs::path log_file = backend.log_dir() / "backend.log";
  EXPECT_NE(BackendProcess::read_file(log_file).find("=== Backend started, logging to " + log_file.string() + " ==="),
            std::string::npos);
  std::vector<fs::path> runs;
  for (const auto& entry : fs::directory_iterator(backend.log_dir() / "debug_frames")) runs.push_back(entry.path());
  // Must stop the test on failure, because the lambda below reads runs[0].
  ASSERT_EQ(runs.size(), 1u);
  // Lists the folder anew on each call, since files may still be appearing. Each matching name
  // adds 1, the value of true.
  const auto summaries = [&] {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(runs[0])) n += entry.path().string().ends_with("_summary.json");
    return n;
  };
  const auto written = std::chrono::steady_clock::now() + 5s;  // the writer may still be on it
  while (summaries() < 2 && std::chrono::steady_clock::now() < written) std::this_thread::sleep_for(20ms);
  EXPECT_GE(summaries(), 2u);
}

// Polls the status until `holds` is true of it, for at most 20 s of the simulator's frames.
bool status_becomes(BackendProcess& backend, const std::function<bool(const json&)>& holds) {
  // Each poll fetches the whole status again. A condition that is not met gives false, but a
  // request without an answer throws out of get().
  return backend.within_frames(20 * FPS, [&] { return holds(get(backend, "/api/status")); });
}

TEST(Backend, DetectsInTheModeAskedForAndReportsItUnderDetection) {
  BackendProcess backend(TWO_SHOTS, {{"QUELZO_DETECTION_MODE", "adaptive"}});
  ASSERT_TRUE(backend.wait_ready()) << backend.err();
  // Taken as raw text because nlohmann::json sorts the keys of an object, so the order in which
  // the backend wrote them would be lost after parsing.
  const std::string text = backend.client().Get("/api/status")->body;
  EXPECT_LT(text.find(R"("build_info":)"), text.find(R"("detection":{"mode":"adaptive","active":)")) << text;
  // "mode" is what was asked for and "active" what is in use. The second may follow later, so it
  // is polled.
  EXPECT_TRUE(status_becomes(backend, [](const json& s) { return s["detection"]["active"] == "adaptive"; }));
  // The background model sees the scripted pulses as the threshold does.
  EXPECT_TRUE(status_becomes(backend, [](const json& s) { return s["stats"]["shot_count"] >= 1; }));
  // The centre pulse is expected here: it comes at frame 420 of the script, the other at 840.
  const json shot = get(backend, "/api/status")["shots"][0]["position"];
  EXPECT_NEAR(shot["x"].get<int>(), 320, 2);
  EXPECT_NEAR(shot["y"].get<int>(), 131, 2);

  int status = 0;
  // Compares the whole object, so an extra or missing key fails as well as a wrong value.
  EXPECT_EQ(post(backend, "/api/detection/mode", R"({"mode":"absolute"})", &status),
            json({{"status", "ok"}, {"message", "Detection mode set"}, {"mode", "absolute"}}));
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(status_becomes(backend, [](const json& s) { return s["detection"]["active"] == "absolute"; }));
  // An unknown name, a value of the wrong type, a missing key and a body that is no object. post()
  // parses each answer, so the refusals must be JSON too.
  for (const char* body : {R"({"mode":"brightest"})", R"({"mode":1})", R"({})", "[]"}) {
    post(backend, "/api/detection/mode", body, &status);
    EXPECT_EQ(status, 422) << body;
  }
  // Still the mode of the last accepted request: the four refused ones must not have changed it.
  const json detection = get(backend, "/api/status")["detection"];
  EXPECT_EQ(detection["mode"], "absolute");
  EXPECT_EQ(detection["scene_too_bright"], false);
  // The parser gives this type to whole numbers without a minus sign, so null, a fraction or a
  // negative number would fail.
  EXPECT_EQ(detection["bright_area_px"].type(), json::value_t::number_unsigned);

  // The simulated camera has no exposure of its own.
  EXPECT_EQ(get(backend, "/api/camera/exposure"),
            json({{"status", "ok"}, {"message", "Camera exposure"}, {"supported", false}, {"auto_exposure", nullptr},
                  {"exposure", nullptr}}));
  // The refusal is told by the "status" field of the body; the HTTP status is not looked at here.
  EXPECT_EQ(post(backend, "/api/camera/exposure", R"({"auto":false,"exposure":-6})"),
            json({{"status", "error"}, {"message", "The camera offers no exposure settings"}}));
  const std::string log = BackendProcess::read_file(backend.log_dir() / "backend.log");
  // No request in this test asks for adaptive, so this entry comes from the mode given in the
  // environment at the start.
  EXPECT_NE(log.find("Detection mode set to adaptive"), std::string::npos);
  EXPECT_NE(log.find("Detection mode set to absolute"), std::string::npos);
}

TEST(Backend, MovesTheTargetAndPlacesItFromTheMarkers) {
  BackendProcess backend(NO_SHOTS);
  ASSERT_TRUE(backend.wait_ready()) << backend.err();
  // Image rows count downwards, so "up" lowers y: 180 becomes 178, a step of 2 px when only a
  // direction is sent.
  EXPECT_EQ(post(backend, "/api/move_target", R"({"direction": "up"})")["center"], json({{"x", 320}, {"y", 178}}));
  // The fraction is cut off, not rounded, which would give 151.
  EXPECT_EQ(post(backend, "/api/set_radius", R"({"radius": 150.9})")["radius"], 150);
  EXPECT_EQ(get(backend, "/api/status")["target_config"],
            json({{"center_x", 320}, {"center_y", 178}, {"outer_radius", 150}}));
  EXPECT_EQ(post(backend, "/api/reset_target")["center"], json({{"x", 320}, {"y", 180}}));

  // This request only reports what the markers suggest; the target moves with the apply request
  // below, which must land on the same centre.
  const auto markers = get(backend, "/api/aruco/status");
  EXPECT_EQ(markers["message"], "ArUco detection complete");
  EXPECT_EQ(markers["markers_detected"], 4);
  EXPECT_EQ(markers["marker_positions"].size(), 4u);
  const auto applied = post(backend, "/api/aruco/apply");
  EXPECT_EQ(applied["message"], "ArUco configuration applied");
  EXPECT_EQ(applied["center"], markers["estimated_center"]);
  EXPECT_EQ(get(backend, "/api/status")["target_config"]["outer_radius"], applied["radius"]);

  // Saved into the working directory; the next start loads it.
  EXPECT_EQ(post(backend, "/api/save_config")["message"], "Configuration saved");
  // The child changes into workdir() before exec, so a file it saves under a relative name lands
  // there.
  const auto saved = json::parse(BackendProcess::read_file(backend.workdir() / "target_config.json"));
  EXPECT_EQ(saved["center_x"], applied["center"]["x"]);
}

TEST(Backend, RefusesBadInputWith422AndAnOversizedBodyWith413) {
  BackendProcess backend(NO_SHOTS);
  ASSERT_TRUE(backend.wait_ready()) << backend.err();
  int status = 0;
  post(backend, "/api/move_target", "[1, 2]", &status);
  EXPECT_EQ(status, 422);
  post(backend, "/api/resize_target", "", &status);
  EXPECT_EQ(status, 422);
  const auto refused = post(backend, "/api/set_radius", R"({"radius": "abc"})", &status);
  EXPECT_EQ(status, 422);
  // nlohmann::json makes an object of a braced list only when each element is a pair that starts
  // with a string. These are two plain strings, so this is the array ["body", "radius"].
  EXPECT_EQ(refused["detail"][0]["loc"], json({"body", "radius"}));
  // One byte more than 1 MiB (1,048,577). Sent through the client itself, as only the status
  // matters and the answer need not be JSON.
  EXPECT_EQ(backend.client().Post("/api/set_radius", std::string(1024 * 1024 + 1, ' '), "application/json")->status,
            413);
  // None of the refused requests may have touched the target: the radius is still the one it
  // started with.
  EXPECT_EQ(get(backend, "/api/status")["target_config"]["outer_radius"], 90);
  EXPECT_NE(backend.err().find("HTTP 422: POST /api/move_target"), std::string::npos);
}

TEST(Backend, AForeignPageCannotShutItDown) {
  BackendProcess backend(NO_SHOTS);
  ASSERT_TRUE(backend.wait_ready()) << backend.err();
  // Browsers send a cross-origin text/plain POST without asking the server first, so the request
  // does arrive and the server has to judge it by its Origin header.
  auto refused = backend.client().Post("/api/shutdown", {{"Origin", "http://evil.example"}}, "", "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  std::this_thread::sleep_for(1s);
  // With no patience wait_exit polls once, and an empty result means that the process still runs.
  // The second of sleep before it gives a shutdown time to show.
  EXPECT_FALSE(backend.wait_exit(0ms));
  const std::string origin = "http://localhost:" + std::to_string(backend.http_port());
  auto own = backend.client().Post("/api/clear_shots", {{"Origin", origin}}, "", "text/plain");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
  // The caller's own origin is echoed, not a wildcard.
  EXPECT_EQ(own->get_header_value("Access-Control-Allow-Origin"), origin);
}

TEST(Backend, TerminationSignalsShutDownOnceWithStatusZero) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    BackendProcess backend(NO_SHOTS);
    ASSERT_TRUE(backend.wait_ready()) << backend.err();
    // Stays open during the shutdown, which must finish even with a client connected.
    WsTestClient events(backend.ws_port());
    backend.signal(signo);
    backend.signal(signo);  // a second signal changes nothing
    const auto status = backend.wait_exit(15s);
    ASSERT_TRUE(status) << backend.err();
    // A process killed by the signal would show as 128 + signal, 143 for SIGTERM or 130 for
    // SIGINT. Zero means that it ended by its own exit.
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(count_lines_with(backend.err(), "Shutting down..."), 1u) << backend.err();
    EXPECT_NE(backend.err().find("Video processor stopped"), std::string::npos);
  }
}

TEST(Backend, ShutdownRouteAnswersThenEndsTheProcess) {
  BackendProcess backend(NO_SHOTS);
  ASSERT_TRUE(backend.wait_ready()) << backend.err();
  auto res = backend.client().Post("/api/shutdown");
  ASSERT_TRUE(res);
  // Compared as text, which also fixes the order of the keys.
  EXPECT_EQ(res->body, R"({"status":"ok","message":"Shutting down..."})");
  const auto status = backend.wait_exit(10s);
  ASSERT_TRUE(status) << backend.err();
  EXPECT_EQ(*status, 0);
  // Read after the process has ended, so its stderr is complete.
  EXPECT_NE(backend.err().find("Shutdown requested via API"), std::string::npos);
}

TEST(Backend, BackendOnlyModeWritesItsTraceUnderTheHome) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* dir;
    std::vector<std::string> lines;
  };
  // The fixture removes these variables from the inherited environment, so the first case shows
  // the defaults whatever the developer's shell has set.
  const Case cases[] = {
      {{}, ".quelzo/logs", {"camera_index=0", "build_env=prod", "bundle_dir=None"}},
      {{{"QUELZO_BACKEND_BUILD_ENV", "staging"}, {"QUELZO_BACKEND_CAMERA_INDEX", "2"}},
       ".quelzo-dev/logs",
       {"camera_index=2", "build_env=staging"}},
  };
  for (const auto& c : cases) {
    BackendProcess backend(NO_SHOTS, c.env);
    ASSERT_TRUE(backend.wait_ready()) << backend.err();
    const auto trace = BackendProcess::read_file(backend.home() / c.dir / "backend_debug.log");
    EXPECT_EQ(trace.rfind("Backend subprocess started (--backend-only mode)\n", 0), 0u) << trace;
    // The added line break makes the value match to its end: "camera_index=2" must not be
    // satisfied by "camera_index=20".
    for (const auto& line : c.lines) EXPECT_NE(trace.find(line + "\n"), std::string::npos) << line;
    EXPECT_NE(trace.find("Importing backend.main...\nStarting backend_main()...\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(backend.home() / c.dir / "backend_error.log"));
  }
}

TEST(Backend, AResourceDirectoryGivesTheFrontEndAndIsRecordedInTheTrace) {
  // Declared before the backend and so destroyed after it: the child is gone before this folder's
  // destructor runs.
  support::TempDir bundle;
  fs::create_directories(bundle.path() / "frontend" / "dist");
  // The temporary stream closes at the end of the statement, so the page is fully written before
  // the backend starts.
  std::ofstream(bundle.path() / "frontend" / "dist" / "index.html") << "<html>BUNDLED FRONT END</html>";
  BackendProcess backend(NO_SHOTS, {{"QUELZO_BACKEND_BUNDLE_DIR", bundle.path().string()}});
  ASSERT_TRUE(backend.wait_ready()) << backend.err();
  EXPECT_NE(backend.client().Get("/")->body.find("BUNDLED FRONT END"), std::string::npos);
  const auto trace = BackendProcess::read_file(backend.home() / ".quelzo/logs/backend_debug.log");
  EXPECT_NE(trace.find("bundle_dir=" + bundle.path().string() + "\n"), std::string::npos) << trace;
  EXPECT_EQ(count_lines_with(trace, bundle.path().string()), 2u) << trace;
}

TEST(Backend, AFailedStartIsRecordedInTheErrorFile) {
  // x = 700 does not fit a picture 640 px wide, so the start fails. The test therefore waits for
  // the exit and not for readiness.
  BackendProcess backend("{\"pulses\": [{\"frame\": 1, \"x\": 700, \"y\": 100}]}");
  const auto status = backend.wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  const auto error = BackendProcess::read_file(backend.home() / ".quelzo/logs/backend_error.log");
  EXPECT_EQ(error.rfind("Backend startup error: Simulator script ", 0), 0u) << error;
  EXPECT_NE(error.find("lies outside"), std::string::npos) << error;
}

TEST(Backend, ADatabaseFileThatIsNoDatabaseIsKeptAsideAndANewOneServes) {
  support::TempDir data;
  const fs::path folder = data.path() / "quelzo";
  fs::create_directories(folder);
  const std::string garbage(5000, '\x5a');
  std::ofstream(folder / "quelzo.db", std::ios::binary) << garbage;
  // extra_env is applied after the fixture's own variables, so this replaces its data folder.
  // data_dir() does not follow the change, which is why the test looks in `folder`.
  BackendProcess backend(NO_SHOTS, {{"XDG_DATA_HOME", data.path().string()}});
  ASSERT_TRUE(backend.wait_ready()) << backend.err();

  int status = 0;
  const json created = post(backend, "/api/users", R"({"name": "Ann"})", &status);
  ASSERT_EQ(status, 200) << created.dump();
  const json users = get(backend, "/api/users");
  // Exactly one user: the new database started out empty.
  ASSERT_EQ(users["users"].size(), 1u) << users.dump();
  EXPECT_EQ(users["users"][0]["name"], "Ann");

  std::vector<fs::path> aside;
  // Only the start of the new name is fixed, so the file is looked up by its prefix.
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with("quelzo.db.corrupt-")) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(BackendProcess::read_file(aside.front()), garbage);  // kept as it was
  const json notice = get(backend, "/api/status")["database_notice"];
  ASSERT_TRUE(notice.is_string()) << notice.dump();
  EXPECT_NE(notice.get<std::string>().find(aside.front().filename().string()), std::string::npos);
  // The notice names the file that was set aside but must not reveal the folder it lies in.
  EXPECT_EQ(notice.get<std::string>().find(data.path().string()), std::string::npos);
  EXPECT_EQ(count_lines_with(BackendProcess::read_file(backend.log_dir() / "backend.log"), "failed its check"), 1u);
}

TEST(Backend, ADatabaseThatCannotBeOpenedAnswersWithoutItsPath) {
  support::TempDir data;
  // A plain file under the name of the data folder: nothing can be created below it, so the
  // database cannot be opened. The backend must still start and answer its status.
  std::ofstream(data.path() / "quelzo") << "a file where the data folder should be";
  BackendProcess backend(NO_SHOTS, {{"XDG_DATA_HOME", data.path().string()}});
  ASSERT_TRUE(backend.wait_ready()) << backend.err();
  for (const char* path : {"/api/users", "/api/history/matches"}) {
    const auto answer = backend.client().Get(path);
    ASSERT_TRUE(answer);
    // The status code is left open; what counts is that the folder's path does not appear in the
    // body.
    EXPECT_EQ(answer->body.find(data.path().string()), std::string::npos) << path << ": " << answer->body;
  }
  // The same rule for a request that writes.
  const auto created = backend.client().Post("/api/users", R"({"name": "Ann"})", "application/json");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->body.find(data.path().string()), std::string::npos) << created->body;
}

}  // namespace
}  // namespace quelzo::e2e
