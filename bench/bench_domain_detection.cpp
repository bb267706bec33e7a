// Candidate detection on 640 x 360 frames: the cases that decide the processing thread's per-frame budget.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "quelzo/domain/detection/laser_detector.hpp"
#include "support/synthetic_frames.hpp"

namespace {

using quelzo::domain::detection::detect_shot_candidate;
using quelzo::support::FrameBuilder;

void run(benchmark::State& state, const cv::Mat& frame) {
  cv::setNumThreads(0);  // per-frame work stays on the calling thread, as in the processing loop
  std::int64_t frame_number = 0;
  for (auto _ : state) {
    auto candidate = detect_shot_candidate(frame, ++frame_number, 0.0);
    benchmark::DoNotOptimize(candidate);
  }
}

void BM_AllBlack(benchmark::State& state) { run(state, FrameBuilder().build()); }

void BM_SmallSpot300(benchmark::State& state) { run(state, FrameBuilder().disc({320, 180}, 300).build()); }

void BM_SaturatedSpotWithRings1600(benchmark::State& state) {
  run(state, FrameBuilder().saturated_spot({320, 180}, 1600).build());
}

// The card is bright enough that sensor noise alone crosses the spot threshold here and there.
void BM_NoisyPaperWithSpot(benchmark::State& state) {
  run(state, FrameBuilder().paper(180).noise(8.0, 7).disc({320, 180}, 300).build());
}

// A spot too flat for the ellipse search: the gradient vote runs instead.
void BM_FlatSaturatedSpot2500(benchmark::State& state) {
  run(state, FrameBuilder().saturated_spot({320, 180}, 2500).build());
}

BENCHMARK(BM_AllBlack)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmallSpot300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaturatedSpotWithRings1600)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NoisyPaperWithSpot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlatSaturatedSpot2500)->Unit(benchmark::kMicrosecond);

}  // namespace
