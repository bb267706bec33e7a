// The per-frame cost of the live state: the processing thread replaces the snapshot for every frame, so a frame
// change must not grow with the shots and calibration shots the state holds.
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "quelzo/domain/state.hpp"

namespace {

using quelzo::domain::AppState;
using quelzo::domain::FramePtr;
using quelzo::domain::StateManager;
using quelzo::domain::TargetConfig;
using quelzo::domain::detection::Shot;
using quelzo::domain::detection::ShotCoord;

// A state holding `count` shots and `count` calibration shots, built directly rather than shot by shot.
AppState loaded_state(int count) {
  AppState s = AppState::create_initial(TargetConfig(320, 180, 90));
  auto shots = std::make_shared<std::vector<Shot>>();
  auto points = std::make_shared<std::vector<ShotCoord>>();
  for (int i = 0; i < count; ++i) {
    shots->push_back(Shot{{i % 640, i % 360}, {i % 640, i % 360}, i % 11, 1.0 * i, false});
    points->push_back({i % 640, i % 360});
  }
  s.shots = std::move(shots);
  s.calibration_shots = std::move(points);
  s.stats.shot_count = count;
  return s;
}

struct Frames {
  FramePtr display[2];
  FramePtr raw[2];
  Frames() {
    for (int i = 0; i < 2; ++i) {
      display[i] = quelzo::domain::share_frame(cv::Mat(360, 640, CV_8UC3, cv::Scalar(i, i, i)));
      raw[i] = quelzo::domain::share_frame(cv::Mat(360, 640, CV_8UC3, cv::Scalar(i, i, i)));
    }
  }
};

void BM_UpdateWithFrame(benchmark::State& state) {
  cv::setNumThreads(0);
  StateManager manager(loaded_state(static_cast<int>(state.range(0))));
  const Frames frames;
  std::size_t i = 0;
  for (auto _ : state) {
    const FramePtr& frame = frames.display[++i & 1];
    benchmark::DoNotOptimize(manager.set(&AppState::latest_frame, frame));
  }
}
BENCHMARK(BM_UpdateWithFrame)->Arg(0)->Arg(100)->Arg(10'000);

// What the processing thread calls: display and raw frame in one snapshot change.
void BM_SetFrames(benchmark::State& state) {
  cv::setNumThreads(0);
  StateManager manager(loaded_state(static_cast<int>(state.range(0))));
  const Frames frames;
  std::size_t i = 0;
  for (auto _ : state) {
    ++i;
    manager.update([&](const AppState& s) { return s.with_frames(frames.display[i & 1], frames.raw[i & 1]); });
  }
}
BENCHMARK(BM_SetFrames)->Arg(0)->Arg(100)->Arg(10'000);

void BM_GetState(benchmark::State& state) {
  StateManager manager(loaded_state(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(manager.get_state());
}
BENCHMARK(BM_GetState)->Arg(0)->Arg(10'000);

}  // namespace
