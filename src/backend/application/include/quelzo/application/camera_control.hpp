#pragma once
// The port to the camera's own exposure. The backend never changes it on its own: only a user's request does, and
// the answer says what the camera took.
#include <memory>
#include <optional>

namespace quelzo::application {

// The camera's exposure as it reports it; the values are the camera back end's own units.
struct ExposureReport {
  bool supported = false;             // the camera offers its exposure settings at all
  std::optional<bool> auto_exposure;  // absent when the camera does not say
  std::optional<double> exposure;     // absent when the camera does not say
  bool operator==(const ExposureReport&) const = default;
};

// Automatic exposure, or manual at `exposure` (absent: at the camera's current value).
struct ExposureRequest {
  bool auto_exposure = true;
  std::optional<double> exposure;
};

// What a request changed: the camera's report after it, and whether every setting asked for was taken.
struct ExposureChange {
  ExposureReport report;
  bool accepted = false;
};

class CameraControl {
 public:
  virtual ~CameraControl() = default;
  virtual ExposureReport exposure() = 0;
  // Called from request threads while the processing thread reads frames.
  virtual ExposureChange set_exposure(const ExposureRequest& request) = 0;
};

// A frame source without camera settings (a video file, the simulated camera): not supported, changes nothing.
std::shared_ptr<CameraControl> no_camera_control();

}  // namespace quelzo::application
