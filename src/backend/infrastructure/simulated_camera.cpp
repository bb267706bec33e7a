/*
 * Serves frames generated from a simulator script through a camera's interface, optionally held to
 * the script's frame rate.
 */
#include "quelzo/infrastructure/simulated_camera.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "quelzo/logging/logging.hpp"

namespace quelzo::infrastructure {

// An unreadable file throws here; the path is also handed to the parser along with the text.
SimulatorScript load_simulator_script(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("Simulator script {}: cannot be read", path.string()));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error(fmt::format("Simulator script {}: cannot be read", path.string()));
  return SimulatorScript::parse(text.str(), path.string());
}

SimulatedCamera::SimulatedCamera(SimulatorScript script, bool paced) : RangeSimulator(std::move(script)) {
  // The base is already built from the script, so fps() can be used. Without a pacer, get_frame()
  // does not wait.
  if (paced) pacer_.emplace(fps());
}

cv::Mat SimulatedCamera::get_frame() {
  if (pacer_) pacer_->wait_for_next_frame();
  return next_frame();
}

void SimulatedCamera::release() { logging::get_logger("infrastructure.simulated_camera")->info("Simulated camera released"); }

}  // namespace quelzo::infrastructure
