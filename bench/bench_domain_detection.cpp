// Candidate detection: the cases that decide the processing thread's per-frame budget. Single frames through the
// fixed threshold on 640 x 360, and streams through each detection mode: rendered cards with the few bright specks
// a real card always shows, the simulator's dark card, and webcam footage when /work/shared/footage (or
// QUELZO_FOOTAGE_DIR) holds it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "quelzo/domain/detection/detection_mode.hpp"
#include "quelzo/domain/detection/laser_detector.hpp"
#include "quelzo/domain/range_simulator.hpp"
#include "support/synthetic_frames.hpp"

namespace {

using quelzo::domain::detection::detect_shot_candidate;
using quelzo::domain::detection::DetectionMode;
using quelzo::domain::detection::ModalDetector;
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

// --- Streams through a mode --------------------------------------------------------------------------------------

// Feeds the frames in turn, over and over, at `fps`, after two seconds of them to start the background model.
void run_stream(benchmark::State& state, DetectionMode mode, const std::vector<cv::Mat>& frames, double fps) {
  cv::setNumThreads(0);
  ModalDetector detector(mode);
  std::int64_t frame_number = 0;
  const auto next = [&] {
    const cv::Mat& frame = frames[frame_number % frames.size()];
    ++frame_number;
    return detector.detect(frame, frame_number, frame_number / fps);
  };
  for (int i = 0; i < 2 * fps; ++i) next();
  for (auto _ : state) {
    auto outcome = next();
    benchmark::DoNotOptimize(outcome);
  }
}

// White card under the range light with sensor noise and JPEG ringing, and a dozen specks of one to three pixels
// above the spot threshold; a new noise pattern in each of 16 frames.
std::vector<cv::Mat> card_with_highlights(int width, int height) {
  std::vector<cv::Mat> frames;
  for (int k = 0; k < 16; ++k) {
    cv::Mat frame = FrameBuilder(width, height).paper(170).noise(4.0, k + 1).jpeg(80).build();
    for (int s = 0; s < 12; ++s) {
      const cv::Point at(37 + (53 * s) % (width - 80), 29 + (31 * s) % (height - 60));
      const int size = 1 + s % 3;
      frame(cv::Rect(at, cv::Size(size, 1 + (s / 3) % 2))).setTo(cv::Scalar::all(235));
    }
    frames.push_back(frame);
  }
  return frames;
}

void BM_CardWithHighlights(benchmark::State& state, DetectionMode mode, int width, int height) {
  run_stream(state, mode, card_with_highlights(width, height), 210.0);
}

BENCHMARK_CAPTURE(BM_CardWithHighlights, absolute_640x360, DetectionMode::ABSOLUTE, 640, 360)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CardWithHighlights, adaptive_640x360, DetectionMode::ADAPTIVE, 640, 360)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CardWithHighlights, auto_640x360, DetectionMode::AUTO, 640, 360)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CardWithHighlights, absolute_640x480, DetectionMode::ABSOLUTE, 640, 480)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CardWithHighlights, adaptive_640x480, DetectionMode::ADAPTIVE, 640, 480)
    ->Unit(benchmark::kMicrosecond);

// The simulator's dark card of bench/scenes/dark-card.json at 210 fps: its first three seconds, seven pulses of
// every size among frames with nothing to find.
void BM_DarkCard(benchmark::State& state, DetectionMode mode) {
  static const std::vector<cv::Mat> frames = [] {
    std::ifstream file(std::filesystem::path(QUELZO_SCENES_DIR) / "dark-card.json");
    std::ostringstream text;
    text << file.rdbuf();
    quelzo::domain::RangeSimulator camera(quelzo::domain::SimulatorScript::parse(text.str()));
    std::vector<cv::Mat> out;
    for (int i = 0; i < 3 * 210; ++i) out.push_back(camera.next_frame().clone());
    return out;
  }();
  run_stream(state, mode, frames, 210.0);
}

BENCHMARK_CAPTURE(BM_DarkCard, absolute, DetectionMode::ABSOLUTE)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DarkCard, adaptive, DetectionMode::ADAPTIVE)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DarkCard, auto, DetectionMode::AUTO)->Unit(benchmark::kMicrosecond);

// Webcam clips (640 x 480): their first frames, before any shot, at the clip's own rate.
std::filesystem::path footage_dir() {
  const char* dir = std::getenv("QUELZO_FOOTAGE_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::path("/work/shared/footage");
}

constexpr int FOOTAGE_FRAMES = 50;

void register_footage() {
  const std::vector<std::string> clips = {"c910_red_z.mp4", "lifecam-indoor-green.mp4", "logitech-outdoor-red.mp4"};
  for (const std::string& clip : clips) {
    const std::filesystem::path path = footage_dir() / clip;
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) continue;
    cv::VideoCapture capture(path.string(), cv::CAP_FFMPEG);
    double fps = capture.get(cv::CAP_PROP_FPS);
    if (!(fps > 0.0)) fps = 30.0;
    auto frames = std::make_shared<std::vector<cv::Mat>>();
    cv::Mat frame;
    while (static_cast<int>(frames->size()) < FOOTAGE_FRAMES && capture.read(frame)) frames->push_back(frame.clone());
    if (frames->empty()) continue;
    for (const DetectionMode mode : {DetectionMode::ABSOLUTE, DetectionMode::ADAPTIVE}) {
      const std::string name = "BM_Footage/" + std::string(to_string(mode)) + "/" + path.stem().string();
      benchmark::RegisterBenchmark(name.c_str(), [frames, mode, fps](benchmark::State& state) {
        run_stream(state, mode, *frames, fps);
      })->Unit(benchmark::kMicrosecond);
    }
  }
}

const bool footage_registered = (register_footage(), true);

}  // namespace
