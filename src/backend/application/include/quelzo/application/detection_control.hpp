#pragma once
// The detection's side of the requests: the mode asked for (the processing loop takes it from the next frame on)
// and the camera's exposure.
#include <memory>

#include "quelzo/application/camera_control.hpp"
#include "quelzo/domain/detection/detection_mode.hpp"
#include "quelzo/domain/state.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::application {

class DetectionControl {
 public:
  // Without camera control, exposure is not supported.
  DetectionControl(domain::StateManager& state, std::shared_ptr<CameraControl> camera);
  DetectionControl(const DetectionControl&) = delete;
  DetectionControl& operator=(const DetectionControl&) = delete;

  // Stores the mode in the state and logs "Detection mode set to {mode}".
  void set_mode(domain::detection::DetectionMode mode);
  ExposureReport exposure();
  // Logged with what the camera took. Not supported: nothing is asked of the camera.
  ExposureChange set_exposure(const ExposureRequest& request);

 private:
  domain::StateManager& state_;
  std::shared_ptr<CameraControl> camera_;
  logging::Logger log_;
};

}  // namespace quelzo::application
