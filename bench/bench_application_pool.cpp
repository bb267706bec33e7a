// Frames per second through the detection worker pool, fed as fast as it takes them, against detection on one
// thread. The frames are a mix as shooting gives them: mostly the bare card, every fourth with a laser spot.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "quelzo/application/detection_pool.hpp"
#include "quelzo/domain/detection/laser_detector.hpp"
#include "support/synthetic_frames.hpp"

namespace {
using namespace quelzo;
using namespace std::chrono_literals;

constexpr std::int64_t FRAMES_PER_ITERATION = 420;  // two seconds of camera frames

std::vector<cv::Mat> shooting_frames() {
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 8; ++i) {
    support::FrameBuilder builder;
    builder.paper();
    if (i % 4 == 3) builder.saturated_spot({300.0 + 7 * i, 190.0 - 3 * i}, 900);
    frames.push_back(builder.noise(4.0, i + 1).jpeg(80).build());
  }
  return frames;
}

void BM_DetectOnOneThread(benchmark::State& bench) {
  cv::setNumThreads(0);
  const auto frames = shooting_frames();
  std::int64_t n = 0;
  for (auto _ : bench) {
    for (std::int64_t i = 0; i < FRAMES_PER_ITERATION; ++i, ++n)
      benchmark::DoNotOptimize(domain::detection::detect_shot_candidate(frames[n % frames.size()], n + 1));
  }
  bench.SetItemsProcessed(bench.iterations() * FRAMES_PER_ITERATION);
}
BENCHMARK(BM_DetectOnOneThread)->UseRealTime()->Unit(benchmark::kMillisecond);

// The submitting thread waits a little whenever the pool refuses a frame, as the processing loop waits for the
// camera, so that it does not take a processor from the workers. submit_us: what handing over an accepted frame
// costs the processing thread.
void BM_DetectInPool(benchmark::State& bench) {
  using Clock = std::chrono::steady_clock;
  cv::setNumThreads(0);
  const auto frames = shooting_frames();
  application::DetectionWorkerPool pool(static_cast<int>(bench.range(0)));
  pool.start();
  std::int64_t next = 1;
  Clock::duration submitting{};
  for (auto _ : bench) {
    std::int64_t submitted = 0;
    std::int64_t delivered = 0;
    while (delivered < FRAMES_PER_ITERATION) {
      const auto started = Clock::now();
      if (submitted < FRAMES_PER_ITERATION && pool.submit_frame(frames[next % frames.size()], next)) {
        submitting += Clock::now() - started;
        ++next;
        ++submitted;
      } else {
        std::this_thread::sleep_for(100us);
      }
      delivered += static_cast<std::int64_t>(pool.get_completed_results().size());
    }
  }
  pool.stop();
  bench.SetItemsProcessed(bench.iterations() * FRAMES_PER_ITERATION);
  bench.counters["submit_us"] =
      std::chrono::duration<double, std::micro>(submitting).count() / static_cast<double>(next - 1);
}
BENCHMARK(BM_DetectInPool)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
