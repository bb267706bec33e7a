// A simulator script as a user writes it: checked whole, refused with a message, or played. An accepted script
// must render its first frames.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "quelzo/domain/range_simulator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quelzo::domain::RangeSimulator;
  using quelzo::domain::SimulatorScript;
  try {
    SimulatorScript script = SimulatorScript::parse(std::string(reinterpret_cast<const char*>(data), size), "fuzz.json");
    RangeSimulator simulator(std::move(script));
    for (int i = 0; i < 3; ++i) (void)simulator.next_frame();
  } catch (const std::invalid_argument&) {
  } catch (const std::runtime_error&) {
  }
  return 0;
}
