// The detection mode and camera exposure routes on a live state of their own.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quelzo/adapters/http_api.hpp"
#include "quelzo/adapters/routes/detection_routes.hpp"
#include "http_fixture.hpp"
#include "support/log_capture.hpp"

namespace quelzo::adapters {
namespace {
using application::ExposureChange;
using application::ExposureReport;
using application::ExposureRequest;
using domain::detection::DetectionMode;
using testing::ServedApp;

// A camera whose exposure settings are there or not, and which takes a change or not.
class FakeCamera : public application::CameraControl {
 public:
  // The tests flip these two switches between requests. With this one off, the camera reports a
  // default, empty exposure.
  bool supported = true;
  // When off, a request is still recorded but changes neither the mode nor the value.
  bool takes = true;
  // Holds every request that reached the camera, including those it did not take, so its size
  // tells whether a route stopped earlier.
  std::vector<ExposureRequest> asked;

  ExposureReport exposure() override {
    std::lock_guard lock(mutex_);
    return supported ? ExposureReport{true, auto_exposure_, value_} : ExposureReport{};
  }
  // The inner block ends before exposure() is called because that method locks the same mutex, and
  // a std::mutex must not be locked twice by one thread.
  ExposureChange set_exposure(const ExposureRequest& request) override {
    {
      std::lock_guard lock(mutex_);
      asked.push_back(request);
      if (takes) {
        auto_exposure_ = request.auto_exposure;
        // A request without a value keeps the last one, which is why -6 is still reported after
        // the switch back to automatic.
        if (request.exposure) value_ = *request.exposure;
      }
    }
    return {exposure(), takes};
  }

 private:
  std::mutex mutex_;
  bool auto_exposure_ = true;
  double value_ = 156.0;
};

class DetectionRoutes : public ::testing::Test {
 protected:
  // The core is built from ports(), which reads the camera member, so the camera must already
  // exist at that point.
  DetectionRoutes() : core(domain::TargetConfig(320, 240, 100), ports()), app(CorsPolicy::for_product(5001, 5173, "")) {
    setup_core_routes(app.router(), core, {});
    routes::setup_detection_routes(app.router(), core);
  }
  application::CorePorts ports() {
    application::CorePorts p;
    // The core gets the same camera object the tests hold, so switches flipped in a test affect
    // the routes at once.
    p.camera_control = camera;
    return p;
  }
  // (HTTP status, body).
  std::pair<int, nlohmann::ordered_json> call(ServedApp& served, const std::string& method, const std::string& path,
                                              const std::string& body = "") {
    auto res = method == "GET" ? served.client().Get(path) : served.client().Post(path, body, "application/json");
    // Turns a failed connection into an exception naming the path, instead of reading from an
    // empty result.
    if (!res) throw std::runtime_error("no answer from " + path);
    // Refusals are parsed too, so an answer that is not JSON throws and fails the test.
    return {res->status, nlohmann::ordered_json::parse(res->body)};
  }
  DetectionMode mode() const { return core.state().get_state()->detection.mode; }

  // Must stay declared before the core: members are initialised in declaration order, whatever the
  // constructor's list says.
  std::shared_ptr<FakeCamera> camera = std::make_shared<FakeCamera>();
  application::ApplicationCore core;
  HttpApplication app;
};

TEST_F(DetectionRoutes, ModeIsSetByNameAndAnythingElseIsRefusedWith422) {
  // The cases share one core and run in order, so the expected mode carries over from row to row.
  struct Case {
    std::string body;
    int status;
    std::string answer;  // for 200
    DetectionMode after;
  };
  // The first row moves away from the initial AUTO, so the refused rows show that the mode is kept
  // and not reset. Names must match exactly, as "Auto" is refused, while an extra key is ignored.
  const std::vector<Case> cases = {
      {R"({"mode":"adaptive"})", 200, R"({"status":"ok","message":"Detection mode set","mode":"adaptive"})",
       DetectionMode::ADAPTIVE},
      {R"({"mode":"Auto"})", 422, "", DetectionMode::ADAPTIVE},
      {R"({"mode":"fast"})", 422, "", DetectionMode::ADAPTIVE},
      {R"({"mode":2})", 422, "", DetectionMode::ADAPTIVE},
      {R"({"mode":null})", 422, "", DetectionMode::ADAPTIVE},
      {R"({})", 422, "", DetectionMode::ADAPTIVE},
      {"", 422, "", DetectionMode::ADAPTIVE},
      {R"({"mode":"absolute"})", 200, R"({"status":"ok","message":"Detection mode set","mode":"absolute"})",
       DetectionMode::ABSOLUTE},
      {R"({"mode":"auto","extra":1})", 200, R"({"status":"ok","message":"Detection mode set","mode":"auto"})",
       DetectionMode::AUTO},
  };
  // Created before the first request so that it catches the messages checked at the end.
  support::LogCapture log("application.detection");
  ServedApp served(app);
  EXPECT_EQ(mode(), DetectionMode::AUTO);
  for (const Case& c : cases) {
    const auto [status, body] = call(served, "POST", "/api/detection/mode", c.body);
    EXPECT_EQ(status, c.status) << c.body;
    if (c.status == 200) { EXPECT_EQ(body.dump(), c.answer) << c.body; }
    if (c.status == 422) { EXPECT_TRUE(body.contains("detail")) << c.body << " " << body.dump(); }
    EXPECT_EQ(mode(), c.after) << c.body;
  }
  EXPECT_TRUE(log.contains_text("Detection mode set to adaptive"));
  EXPECT_TRUE(log.contains_text("Detection mode set to absolute"));
}

TEST_F(DetectionRoutes, StatusCarriesTheDetectionAfterTheBuildInfo) {
  ServedApp served(app);
  // Kept as raw text because the position of the keys is what is being checked.
  const std::string text = served.client().Get("/api/status")->body;
  EXPECT_LT(text.find(R"("build_info")"), text.find(R"("detection")"));
  // The leading brace and comma require detection to follow directly after a closed object. This
  // check also covers a missing key, for which find returns the largest position and the
  // comparison above would still hold.
  EXPECT_NE(text.find(R"(},"detection":{"mode":"auto","active":"absolute","scene_too_bright":false,"bright_area_px":0})"),
            std::string::npos)
      << text;
  call(served, "POST", "/api/detection/mode", R"({"mode":"adaptive"})");
  EXPECT_EQ(call(served, "GET", "/api/status").second["detection"]["mode"], "adaptive");
}

TEST_F(DetectionRoutes, ExposureIsChangedOnlyOnRequestAndAnswersWhatTheCameraTook) {
  // All rows act on one camera, so the exposure value and the count of requests build up from row
  // to row.
  struct Case {
    const char* name;
    bool supported;
    bool takes;
    std::string body;
    int status;
    std::string answer;  // for 200
    std::size_t asked;   // requests that reached the camera, in all
  };
  // A setting the camera does not take still raises the count to 4. A camera without exposure
  // settings is answered before any request reaches it, and so are the malformed bodies, so the
  // count stays at 4.
  const std::vector<Case> cases = {
      {"manual at a value", true, true, R"({"auto":false,"exposure":-6})", 200,
       R"({"status":"ok","message":"Camera exposure set","supported":true,"auto_exposure":false,"exposure":-6.0})", 1},
      {"manual at the current value", true, true, R"({"auto":false})", 200,
       R"({"status":"ok","message":"Camera exposure set","supported":true,"auto_exposure":false,"exposure":-6.0})", 2},
      {"back to automatic", true, true, R"({"auto":true})", 200,
       R"({"status":"ok","message":"Camera exposure set","supported":true,"auto_exposure":true,"exposure":-6.0})", 3},
      {"not taken", true, false, R"({"auto":false,"exposure":20})", 200,
       R"({"status":"error","message":"The camera did not take the exposure setting"})", 4},
      {"no exposure settings", false, true, R"({"auto":false,"exposure":20})", 200,
       R"({"status":"error","message":"The camera offers no exposure settings"})", 4},
      {"auto is no boolean", true, true, R"({"auto":"no"})", 422, "", 4},
      {"auto missing", true, true, R"({"exposure":20})", 422, "", 4},
      {"exposure is no number", true, true, R"({"auto":false,"exposure":"dark"})", 422, "", 4},
  };
  ServedApp served(app);
  EXPECT_EQ(call(served, "GET", "/api/camera/exposure").second.dump(),
            R"({"status":"ok","message":"Camera exposure","supported":true,"auto_exposure":true,"exposure":156.0})");
  EXPECT_TRUE(camera->asked.empty()) << "reading changes nothing";
  for (const Case& c : cases) {
    camera->supported = c.supported;
    camera->takes = c.takes;
    const auto [status, body] = call(served, "POST", "/api/camera/exposure", c.body);
    EXPECT_EQ(status, c.status) << c.name;
    if (c.status == 200) { EXPECT_EQ(body.dump(), c.answer) << c.name; }
    EXPECT_EQ(camera->asked.size(), c.asked) << c.name;
  }
  // Reading from a camera without exposure settings is still answered with ok and null values,
  // whereas trying to change them gives an error.
  camera->supported = false;
  EXPECT_EQ(call(served, "GET", "/api/camera/exposure").second.dump(),
            R"({"status":"ok","message":"Camera exposure","supported":false,"auto_exposure":null,"exposure":null})");
}

}  // namespace
}  // namespace quelzo::adapters
