#pragma once
// The processing loop run for some seconds as the backend runs it (someone takes the events, as browsers would),
// its frame rate read once a second after the first, which includes start-up.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "quelzo/application/core.hpp"
#include "quelzo/application/video_pipeline.hpp"
#include "quelzo/domain/range_simulator.hpp"

namespace quelzo::paced {

// A 4-frame pulse every 0.5 s somewhere near the card's centre, for ever: ten places, every third a large spot.
inline domain::SimulatorScript pulse_every_half_second() {
  std::vector<domain::SimulatedPulse> pulses;
  for (int k = 0; k < 10; ++k)
    pulses.push_back({1 + 105 * k + 50, 4, 290.0 + 6.0 * k, 110.0 + 4.0 * k, k % 3 == 0 ? 10.0 : 5.0});
  domain::SimulatorScript script;
  script.pulses = std::move(pulses);
  script.loop = true;
  script.frames = 1050;
  return script;
}

struct LoopRun {
  double fps_min = 0.0;
  double fps_mean = 0.0;
  double seconds = 0.0;  // from start to stop
};

inline LoopRun run_loop(application::ApplicationCore& core, application::VideoProcessor& processor, int seconds) {
  std::atomic<bool> draining{true};
  std::thread events([&] {
    while (draining) core.events().take(std::chrono::milliseconds(100));
  });
  const auto started = std::chrono::steady_clock::now();
  processor.start();
  double fps_min = 1e9, fps_total = 0.0;
  int samples = 0;
  for (int s = 2; s <= seconds; ++s) {
    std::this_thread::sleep_until(started + std::chrono::seconds(s));
    const double fps = core.state().get_state()->stats.fps;
    fps_min = std::min(fps_min, fps);
    fps_total += fps;
    ++samples;
  }
  processor.stop();
  draining = false;
  events.join();
  return {.fps_min = samples ? fps_min : 0.0,
          .fps_mean = samples ? fps_total / samples : 0.0,
          .seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()};
}

inline void report(benchmark::State& bench, const LoopRun& run) {
  bench.counters["fps_min"] = run.fps_min;
  bench.counters["fps_mean"] = run.fps_mean;
}

}  // namespace quelzo::paced
