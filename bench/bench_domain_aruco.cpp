// Marker localisation on one 640 x 360 camera frame (the processing thread runs it every 5th frame in target
// set-up, and the target routes on demand).
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "quelzo/domain/aruco.hpp"
#include "quelzo/domain/range_simulator.hpp"

namespace {

using namespace quelzo::domain;

cv::Mat simulated_frame() {
  SimulatorScript script;
  script.pulses = std::vector<SimulatedPulse>{};
  RangeSimulator camera(script);
  return camera.next_frame().clone();
}

void BM_DetectMarkersSimulatedCard(benchmark::State& state) {
  cv::setNumThreads(0);
  const cv::Mat frame = simulated_frame();
  for (auto _ : state) benchmark::DoNotOptimize(detect_aruco_markers(frame));
  state.counters["markers"] = detect_aruco_markers(frame).markers_detected;
}

// No card in view: a plain wall with the simulated camera's sensor noise.
void BM_DetectMarkersNoCard(benchmark::State& state) {
  cv::setNumThreads(0);
  cv::Mat noise(360, 640, CV_8UC3);
  cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(1.5));
  cv::Mat frame(360, 640, CV_8UC3, cv::Scalar::all(100));
  frame += noise;
  for (auto _ : state) benchmark::DoNotOptimize(detect_aruco_markers(frame));
}

// The worst case seen: every pixel independent uniform noise of +-10 grey levels, which gives the detector a
// candidate outline nearly everywhere.
void BM_DetectMarkersUniformNoise(benchmark::State& state) {
  cv::setNumThreads(0);
  cv::Mat frame(360, 640, CV_8UC3);
  cv::randu(frame, cv::Scalar::all(90), cv::Scalar::all(110));
  for (auto _ : state) benchmark::DoNotOptimize(detect_aruco_markers(frame));
}

void BM_DrawOverlay(benchmark::State& state) {
  cv::setNumThreads(0);
  const cv::Mat frame = simulated_frame();
  const auto result = detect_aruco_markers(frame);
  cv::Mat canvas = frame.clone();
  for (auto _ : state) benchmark::DoNotOptimize(draw_aruco_overlay(canvas, result).data);
}

BENCHMARK(BM_DetectMarkersSimulatedCard)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectMarkersNoCard)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectMarkersUniformNoise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawOverlay)->Unit(benchmark::kMicrosecond);

}  // namespace
