#pragma once
// The simulated range camera: the range simulator's frames at the camera's pace, and scripts read from files.
#include <filesystem>
#include <optional>

#include "quelzo/application/frame_source.hpp"
#include "quelzo/domain/range_simulator.hpp"
#include "quelzo/infrastructure/camera.hpp"

namespace quelzo::infrastructure {

using domain::SimulatedPulse;
using domain::SimulatorScript;

// Throws std::runtime_error "Simulator script <path>: cannot be read", or the fault parse() names.
SimulatorScript load_simulator_script(const std::filesystem::path& path);

class SimulatedCamera : public domain::RangeSimulator, public application::FrameProvider {
 public:
  // Pacing holds get_frame to the script's frame rate; tools and tests that want frames as fast as possible turn it off.
  explicit SimulatedCamera(SimulatorScript script = {}, bool paced = true);

  cv::Mat get_frame() override;
  void release() override;

 private:
  std::optional<FramePacer> pacer_;
};

}  // namespace quelzo::infrastructure
