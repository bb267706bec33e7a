/*
 * Applies requested changes of the detection mode to the shared state and changes of exposure to
 * the camera, and logs the outcome. A null camera is replaced at construction, so the methods call
 * camera_ without checking it.
 */
#include "quelzo/application/detection_control.hpp"

#include <fmt/format.h>

namespace quelzo::application {
namespace {

class NoCameraControl : public CameraControl {
 public:
  ExposureReport exposure() override { return {}; }
  ExposureChange set_exposure(const ExposureRequest&) override { return {}; }
};

std::string describe(const ExposureReport& report) {
  // The outer test asks whether the camera reported the setting, the inner one what it is, so a
  // missing value reads "unknown" and not "manual". With auto_exposure false and exposure 120 the
  // text is "manual, value 120".
  const std::string automatic =
      report.auto_exposure ? (*report.auto_exposure ? "auto" : "manual") : std::string("unknown");
  const std::string value = report.exposure ? fmt::format("{}", *report.exposure) : std::string("unknown");
  return fmt::format("{}, value {}", automatic, value);
}

}  // namespace

std::shared_ptr<CameraControl> no_camera_control() { return std::make_shared<NoCameraControl>(); }

DetectionControl::DetectionControl(domain::StateManager& state, std::shared_ptr<CameraControl> camera)
    : state_(state),
      camera_(camera ? std::move(camera) : no_camera_control()),
      log_(logging::get_logger("application.detection")) {}

void DetectionControl::set_mode(domain::detection::DetectionMode mode) {
  // Works on a copy of the current state and changes one field, so the rest of the state is
  // carried over.
  state_.update([mode](const domain::AppState& s) {
    domain::AppState next = s;
    next.detection.mode = mode;
    return next;
  });
  log_->info("Detection mode set to {}", domain::detection::to_string(mode));
}

ExposureReport DetectionControl::exposure() { return camera_->exposure(); }

ExposureChange DetectionControl::set_exposure(const ExposureRequest& request) {
  // Without exposure support the request does not reach the camera, nothing is logged and the
  // caller gets a default ExposureChange.
  if (!camera_->exposure().supported) return {};
  const ExposureChange change = camera_->set_exposure(request);
  // Automatic takes precedence in the text: a request with auto_exposure set reads "auto" even if
  // it also carries a value.
  const std::string asked = request.auto_exposure ? "auto"
                            : request.exposure    ? fmt::format("manual, value {}", *request.exposure)
                                                  : std::string("manual");
  if (change.accepted)
    log_->info("Camera exposure set to {} on request; the camera reports {}", asked, describe(change.report));
  else
    log_->warn("Camera exposure {} asked for and not taken; the camera reports {}", asked, describe(change.report));
  return change;
}

}  // namespace quelzo::application
