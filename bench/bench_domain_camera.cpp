// The simulated range camera's cost per frame: it runs inside the processing thread's frame read, so one frame
// must stay well inside 0.5 ms whatever the pulse.
#include <string>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "quelzo/domain/range_simulator.hpp"

namespace {

using namespace quelzo::domain;

// One pulse lit on every frame (a pulse as long as the looping script).
SimulatorScript steady_pulse(double radius) {
  return SimulatorScript::parse(R"({"loop": true, "frames": 100000, "pulses": [{"frame": 1, "x": 400, "y": 180,
      "duration": 100000, "radius": )" + std::to_string(radius) + "}]}");
}

void run(benchmark::State& state, const SimulatorScript& script) {
  cv::setNumThreads(0);
  RangeSimulator camera(script);
  for (auto _ : state) benchmark::DoNotOptimize(camera.next_frame());
}

void BM_SimulatedFrameNoPulse(benchmark::State& state) { run(state, SimulatorScript::parse(R"({"pulses": []})")); }

void BM_SimulatedFrameSteadyPulse(benchmark::State& state) { run(state, steady_pulse(static_cast<double>(state.range(0)))); }

// Pulses of every size one after another (4 frames lit, 2 dark), so sprite preparation is part of the cost.
void BM_SimulatedFrameShotSequence(benchmark::State& state) {
  std::string pulses;
  int frame = 1;
  for (int radius : {3, 6, 10, 14, 20, 30, 40}) {
    if (!pulses.empty()) pulses += ",";
    pulses += R"({"frame": )" + std::to_string(frame) + R"(, "x": 320, "y": 180, "duration": 4, "radius": )" +
              std::to_string(radius) + "}";
    frame += 6;
  }
  run(state, SimulatorScript::parse(R"({"loop": true, "frames": )" + std::to_string(frame) + R"(, "pulses": [)" +
                                    pulses + "]}"));
}

// Random shots, as `QUELZO_VIDEO_SOURCE=simulator` runs it.
void BM_SimulatedFrameRandomShots(benchmark::State& state) { run(state, SimulatorScript{}); }

}  // namespace

BENCHMARK(BM_SimulatedFrameNoPulse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimulatedFrameSteadyPulse)->Arg(6)->Arg(16)->Arg(40)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimulatedFrameShotSequence)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimulatedFrameRandomShots)->Unit(benchmark::kMicrosecond);
