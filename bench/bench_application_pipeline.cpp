// The processing thread's own per-frame work besides detection (drawing and publishing the display frame), the
// stream's JPEG encoding, and what a viewer costs once the frame is encoded.
//
// The long run of the real loop on the paced simulator is opt-in, as it lasts a minute:
//   QUELZO_BENCH_PACED_LOOP_SECONDS=60 bench_application_pipeline --benchmark_filter=PacedLoop
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <opencv2/core.hpp>

#include "quelzo/application/event_queue.hpp"
#include "quelzo/application/video/renderer.hpp"
#include "quelzo/application/video/streamer.hpp"
#include "quelzo/application/video_pipeline.hpp"
#include "quelzo/infrastructure/debug_frames.hpp"
#include "quelzo/infrastructure/simulated_camera.hpp"
#include "quelzo/domain/state.hpp"
#include "paced_loop.hpp"
#include "support/temp_dir.hpp"

namespace {
using namespace quelzo;
using domain::detection::Shot;

cv::Mat simulator_frame() {
  infrastructure::SimulatedCamera camera({}, /*paced=*/false);
  return camera.get_frame();
}

// A shooting-mode state with a full series on the target and a shooting box, as a busy display looks.
domain::AppState busy_state(const infrastructure::SimulatedCamera& camera) {
  const domain::TargetConfig target(camera.target_center().x, camera.target_center().y, camera.target_radius());
  auto state = domain::AppState::create_initial(target).with(&domain::AppState::calibration_mode, false);
  for (int i = 0; i < 10; ++i) {
    Shot shot;
    shot.detected_position = {300 + 4 * i, 120 + 2 * i};
    shot.adjusted_position = shot.detected_position;
    shot.score = 10 - i;
    state = state.with_shot(shot);
  }
  return state.with(&domain::AppState::shooting_box, domain::ShootingBox{280, 100, 80, 60});
}

// The end of an iteration: the snapshot, the drawing on a copy and the publication of both frames.
void BM_RenderAndPublish(benchmark::State& bench) {
  cv::setNumThreads(0);
  infrastructure::SimulatedCamera camera({}, false);
  domain::StateManager state(busy_state(camera));
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 8; ++i) frames.push_back(camera.get_frame());
  std::size_t i = 0;
  for (auto _ : bench) {
    const cv::Mat& raw = frames[i++ % frames.size()];
    const auto snapshot = state.get_state();
    cv::Mat display = application::video::render_display_frame(raw, *snapshot);
    state.update([&](const domain::AppState& s) {
      return s.with_frames(domain::share_frame(std::move(display)), domain::share_frame(raw));
    });
  }
}
BENCHMARK(BM_RenderAndPublish)->Unit(benchmark::kMicrosecond);

// One event queued and taken: the cost the processing thread pays per shot or marker status, plus the consumer's.
void BM_EmitAndTakeEvent(benchmark::State& bench) {
  application::EventQueue events;
  const nlohmann::ordered_json data{{"markers_detected", 4}};
  for (auto _ : bench) {
    events.publish(domain::make_aruco_status_event(data));
    benchmark::DoNotOptimize(events.take(std::chrono::milliseconds(0)));
  }
}
BENCHMARK(BM_EmitAndTakeEvent);

// One new display frame for the stream: 640 x 360 at quality 40.
void BM_EncodeDisplayFrameJpeg(benchmark::State& bench) {
  cv::setNumThreads(0);
  infrastructure::SimulatedCamera camera({}, false);
  const cv::Mat display =
      application::video::render_display_frame(camera.get_frame(), busy_state(camera));
  std::size_t bytes = 0;
  for (auto _ : bench) {
    auto jpeg = application::video::encode_frame_to_jpeg(display, application::JPEG_QUALITY);
    bytes = jpeg ? jpeg->size() : 0;
    benchmark::DoNotOptimize(jpeg);
  }
  bench.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeDisplayFrameJpeg)->Unit(benchmark::kMicrosecond);

// What each further viewer of an already encoded frame costs.
void BM_PartForAnotherViewer(benchmark::State& bench) {
  application::video::MjpegPartCache cache;
  const cv::Mat display = simulator_frame();
  cache.part_for(display);
  for (auto _ : bench) benchmark::DoNotOptimize(cache.part_for(display));
}
BENCHMARK(BM_PartForAnotherViewer);

// The processing thread's share of a debug save: a copy of the frame handed to the writer.
void BM_DebugSaveHandOff(benchmark::State& bench) {
  support::TempDir dir;
  const cv::Mat frame = simulator_frame();
  domain::detection::ShotCandidate candidate;
  candidate.position = {320, 131};
  std::int64_t dropped = 0;
  {
    infrastructure::DebugFrameSaver saver({.root = dir.path(), .queue_capacity = 1 << 20});
    std::int64_t n = 0;
    for (auto _ : bench) {
      candidate.frame_number = ++n;
      saver.save_candidate_frame(frame, candidate, 1);
      bench.PauseTiming();
      saver.flush();  // keep the writer out of the measured time
      bench.ResumeTiming();
    }
    dropped = static_cast<std::int64_t>(saver.dropped_frames());
  }
  bench.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_DebugSaveHandOff)->Unit(benchmark::kMicrosecond)->Iterations(200);

// The writer's work for one candidate frame (two PNG images and a JSON file): what the processing thread would
// spend per candidate if it wrote the files itself.
void BM_DebugFilesOfOneCandidate(benchmark::State& bench) {
  support::TempDir dir;
  const cv::Mat frame = simulator_frame();
  domain::detection::ShotCandidate candidate;
  candidate.position = {320, 131};
  infrastructure::DebugFrameSaver saver({.root = dir.path(), .queue_capacity = 1 << 20});
  std::int64_t n = 0;
  for (auto _ : bench) {
    candidate.frame_number = ++n;
    saver.save_candidate_frame(frame, candidate, 1);
    saver.flush();
  }
}
BENCHMARK(BM_DebugFilesOfOneCandidate)->Unit(benchmark::kMillisecond)->Iterations(200);

// --- The real loop on the paced simulator --------------------------------------------------------------------------

// 210 frames per second, a 4-frame pulse every 0.5 s somewhere on the card, debug saver on, for the given seconds.
// Reports the lowest and mean fps statistic, the frames the camera delivered against those the loop processed and
// those 210 fps would have delivered, and the shots against the pulses.
void BM_PacedLoop(benchmark::State& bench, int seconds) {
  cv::setNumThreads(0);
  support::TempDir dir;
  const domain::SimulatorScript script = paced::pulse_every_half_second();

  for (auto _ : bench) {
    auto camera = std::make_shared<infrastructure::SimulatedCamera>(script, /*paced=*/true);
    infrastructure::DebugFrameSaver saver({.root = dir.path()});
    const domain::TargetConfig target(camera->target_center().x, camera->target_center().y, camera->target_radius());
    auto core = std::make_shared<application::ApplicationCore>(
        target, application::CorePorts{.frames = camera, .debug_frames = &saver});
    core->state().set(&domain::AppState::calibration_mode, false);
    application::VideoProcessor processor(core);

    const paced::LoopRun run = paced::run_loop(*core, processor, seconds);
    saver.flush();

    const int delivered = camera->frame_number();
    const auto pulses_lit = camera->pulses_until(delivered);
    paced::report(bench, run);
    bench.counters["frames_delivered"] = delivered;
    bench.counters["frames_expected_210fps"] = run.seconds * infrastructure::SimulatedCamera::FPS;
    bench.counters["pulses"] = static_cast<double>(pulses_lit.size());
    bench.counters["shots"] = static_cast<double>(core->state().get_state()->shots->size());
    bench.counters["debug_files_dropped"] = static_cast<double>(saver.dropped_frames());
  }
}

const bool paced_loop_registered = [] {
  const char* seconds = std::getenv("QUELZO_BENCH_PACED_LOOP_SECONDS");
  if (seconds == nullptr || std::atoi(seconds) < 3) return false;
  benchmark::RegisterBenchmark("BM_PacedLoop", BM_PacedLoop, std::atoi(seconds))
      ->Iterations(1)
      ->Unit(benchmark::kSecond)
      ->UseRealTime();
  return true;
}();

}  // namespace
