// Round videos: what one 640x360 camera frame costs to encode (FFV1 through FFmpeg's libraries, and OpenCV's own
// writer for comparison), how fast a round video decodes through the reader quelzo-analyze uses and through OpenCV's,
// and (opt-in) a recorded round on the paced simulator.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "quelzo/application/core.hpp"
#include "quelzo/application/recording_service.hpp"
#include "quelzo/application/video_pipeline.hpp"
#include "quelzo/domain/range_simulator.hpp"
#include "quelzo/infrastructure/camera.hpp"
#include "quelzo/infrastructure/recording_files.hpp"
#include "quelzo/infrastructure/simulated_camera.hpp"
#include "quelzo/infrastructure/video/video_reader.hpp"
#include "quelzo/infrastructure/video/video_writer.hpp"
#include "quelzo/infrastructure/video/webm_transcoder.hpp"
#include "quelzo/logging/logging.hpp"
#include "paced_loop.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quelzo;

// Noisy frames of the simulated range, as the camera gives them.
const std::vector<cv::Mat>& camera_frames() {
  static const std::vector<cv::Mat> frames = [] {
    domain::RangeSimulator camera(domain::SimulatorScript::parse(R"({"pulses": []})"));
    std::vector<cv::Mat> list;
    for (int i = 0; i < 64; ++i) list.push_back(camera.next_frame());
    return list;
  }();
  return frames;
}

void quiet() { logging::get_logger("infrastructure.video_writer")->set_level(spdlog::level::warn); }

// The writer thread's work for one frame.
void BM_EncodeFrameFfv1(benchmark::State& state) {
  cv::setNumThreads(0);
  support::TempDir dir;
  auto encoder = infrastructure::open_round_video_encoder(dir.path() / "clip.avi", "FFV1", 210.0, {640, 360});
  std::size_t i = 0;
  for (auto _ : state) encoder->encode(camera_frames()[i++ % camera_frames().size()]);
  encoder->finish();
  state.counters["MB_per_frame"] = static_cast<double>(fs::file_size(dir.path() / "clip.avi")) / 1e6 /
                                   static_cast<double>(state.iterations());
}
// CPU time of every encoder thread: the cores a 210 fps round needs are 0.21 per millisecond.
BENCHMARK(BM_EncodeFrameFfv1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_EncodeFrameOpenCvWriter(benchmark::State& state) {
  cv::setNumThreads(0);
  support::TempDir dir;
  cv::VideoWriter writer((dir.path() / "clip.avi").string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('F', 'F', 'V', '1'),
                         210.0, {640, 360}, true);
  std::size_t i = 0;
  for (auto _ : state) writer.write(camera_frames()[i++ % camera_frames().size()]);
}
BENCHMARK(BM_EncodeFrameOpenCvWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the processing thread pays to hand a frame over.
void BM_HandFrameToWriter(benchmark::State& state) {
  quiet();
  support::TempDir dir;
  auto writer = infrastructure::create_video_writer(dir.path() / "clip.avi", 640, 360, 210.0);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(writer->write(camera_frames()[i++ % camera_frames().size()]));
  writer->release();
  state.counters["dropped"] = static_cast<double>(writer->dropped_frames());
}
BENCHMARK(BM_HandFrameToWriter)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// Decoding a one-second round video, per frame: argument 0 through quelzo-analyze's reader, 1 through OpenCV's.
void BM_DecodeRoundVideo(benchmark::State& state) {
  quiet();
  cv::setNumThreads(0);
  support::TempDir dir;
  const fs::path path = dir.path() / "round_01.avi";
  {
    auto writer = infrastructure::create_video_writer(path, 640, 360, 210.0);
    for (int i = 0; i < 210; ++i) {
      while (writer->frame_count() - writer->frames_written() > 32) std::this_thread::yield();
      writer->write(camera_frames()[static_cast<std::size_t>(i) % camera_frames().size()]);
    }
    writer->release();
  }
  cv::Mat frame;
  std::int64_t frames = 0;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      infrastructure::VideoFileReader reader(path);
      while (reader.read(frame)) ++frames;
    } else {
      cv::VideoCapture capture(path.string(), cv::CAP_FFMPEG);
      while (capture.read(frame)) ++frames;
    }
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["ms_per_frame"] = benchmark::Counter(static_cast<double>(frames) / 1000.0,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeRoundVideo)->ArgName("opencv")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->MeasureProcessCPUTime()->Iterations(3);

// --- A round video replayed as the live camera ------------------------------------------------------------------
//
// Opt-in, as it first records a round video of that many seconds:
//   QUELZO_BENCH_REPLAY_SECONDS=10 taskset -c 0-3 bench_infrastructure_video --benchmark_filter=Replay
// The processing loop reads the video through the live file source, unpaced (paced:0) or at its own rate (paced:1).

// A round video of the simulated card with a pulse every half second, `seconds` long at 210 fps, as the recorder
// writes it.
void write_round_video(const fs::path& path, int seconds) {
  infrastructure::SimulatedCamera camera(paced::pulse_every_half_second(), /*paced=*/false);
  auto writer = infrastructure::create_video_writer(path, infrastructure::SimulatedCamera::WIDTH,
                                                    infrastructure::SimulatedCamera::HEIGHT, 210.0);
  for (int i = 0; i < seconds * 210; ++i) {
    while (writer->frame_count() - writer->frames_written() > 64) std::this_thread::yield();
    writer->write(camera.get_frame());
  }
  writer->release();
}

void BM_ReplayRoundVideo(benchmark::State& bench, int seconds) {
  quiet();
  cv::setNumThreads(0);
  logging::get_logger("domain.camera")->set_level(spdlog::level::warn);
  support::TempDir dir;
  const fs::path path = dir.path() / "round_01.avi";
  write_round_video(path, seconds);
  for (auto _ : bench) {
    auto video = std::make_shared<infrastructure::VideoFileCapture>(path.string(), bench.range(0) == 1);
    domain::RangeSimulator card(domain::SimulatorScript::parse(R"({"pulses": []})"));
    const domain::TargetConfig target(card.target_center().x, card.target_center().y, card.target_radius());
    auto core = std::make_shared<application::ApplicationCore>(target, application::CorePorts{.frames = video});
    core->state().set(&domain::AppState::calibration_mode, false);
    application::VideoProcessor processor(core);
    paced::report(bench, paced::run_loop(*core, processor, seconds));
  }
}

}  // namespace

// --- A recorded round on the paced simulator --------------------------------------------------------------------
//
// Opt-in, as it lasts as long as asked and writes about 60 MB a second into a temporary folder:
//   QUELZO_BENCH_RECORDED_ROUND_SECONDS=60 bench_infrastructure_video --benchmark_filter=RecordedRound
// Reports the loop's lowest and mean fps statistic, the share of the camera's frames the video kept and (as the
// label) the codec it was written in; QUELZO_RECORDING_CODEC chooses as in the backend.
namespace {

void BM_RecordedRound(benchmark::State& bench, int seconds) {
  quiet();
  cv::setNumThreads(0);
  support::TempDir dir;
  const domain::SimulatorScript script = paced::pulse_every_half_second();

  for (auto _ : bench) {
    auto camera = std::make_shared<infrastructure::SimulatedCamera>(script, /*paced=*/true);
    const char* codec = std::getenv("QUELZO_RECORDING_CODEC");
    auto recording = std::make_shared<application::RecordingService>(
        infrastructure::recording_ports(dir.path(), codec != nullptr ? codec : "auto"));
    recording->enable();
    recording->start_match_recording("m1", "warm_up");
    recording->start_round_recording("m1", 1, infrastructure::SimulatedCamera::WIDTH,
                                     infrastructure::SimulatedCamera::HEIGHT);
    const domain::TargetConfig target(camera->target_center().x, camera->target_center().y, camera->target_radius());
    auto core = std::make_shared<application::ApplicationCore>(
        target, application::CorePorts{.frames = camera, .recording = recording});
    core->state().set(&domain::AppState::calibration_mode, false);
    application::VideoProcessor processor(core);
    const paced::LoopRun run = paced::run_loop(*core, processor, seconds);
    const auto summary = recording->stop_round_recording();
    const auto metadata = nlohmann::ordered_json::parse(std::ifstream(dir.path() / "m1" / "round_01_metadata.json"));
    const double delivered = camera->frame_number();
    paced::report(bench, run);
    bench.counters["frames_delivered"] = delivered;
    bench.counters["frames_written"] = static_cast<double>(summary ? summary->total_frames : 0);
    bench.counters["frames_dropped"] = metadata["dropped_frames"].get<double>();
    bench.counters["kept_percent"] = summary ? 100.0 * static_cast<double>(summary->total_frames) / delivered : 0.0;
    bench.counters["video_MB"] = static_cast<double>(fs::file_size(dir.path() / "m1" / "round_01.avi")) / 1e6;
    bench.counters["shots"] = static_cast<double>(core->state().get_state()->shots->size());
    bench.counters["detections"] = static_cast<double>(metadata["detections"].size());
    bench.SetLabel(metadata["codec"].get<std::string>());
    // With none dropped, every frame decodes to the very frame the camera gave (the simulator renders them again).
    domain::RangeSimulator again(script);
    infrastructure::VideoFileReader video(dir.path() / "m1" / "round_01.avi");
    double exact = 0.0;
    for (cv::Mat frame; video.read(frame);) exact += cv::norm(frame, again.next_frame(), cv::NORM_INF) == 0.0;
    bench.counters["bit_exact_frames"] = exact;
  }
}

// --- A round video made ready for the browser --------------------------------------------------------------------
//
// Opt-in, as it first records a round video of that many seconds (about 58 MB a second, in a temporary folder):
//   QUELZO_BENCH_TRANSCODE_SECONDS=60 bench_infrastructure_video --benchmark_filter=Transcode
// first_bytes_s: from the start until a player has its first second of frames; the WebM's size and frame rate.

class TimedProgress final : public application::TranscodeProgress {
 public:
  void header(std::string) override {}
  void written(std::uint64_t end) override {
    if (first_ < 0.0) first_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    end_ = end;
  }
  bool cancelled() override { return false; }
  double first() const { return first_; }
  std::uint64_t end() const { return end_; }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  double first_ = -1.0;
  std::uint64_t end_ = 0;
};

void BM_TranscodeRound(benchmark::State& bench, int seconds) {
  quiet();
  cv::setNumThreads(0);
  support::TempDir dir;
  const fs::path path = dir.path() / "round_01.avi";
  write_round_video(path, seconds);
  std::vector<double> first;
  for (auto _ : bench) {
    TimedProgress progress;
    infrastructure::transcode_round_video(path, dir.path() / "round_01.webm", {}, progress);
    first.push_back(progress.first());
    bench.counters["webm_MB"] = static_cast<double>(progress.end()) / 1e6;
  }
  std::sort(first.begin(), first.end());
  bench.counters["first_bytes_s"] = first[first.size() / 2];
  bench.counters["video_s_per_s"] = benchmark::Counter(seconds * static_cast<double>(bench.iterations()),
                                                       benchmark::Counter::kIsRate);
}

const bool transcode_registered = [] {
  const char* seconds = std::getenv("QUELZO_BENCH_TRANSCODE_SECONDS");
  if (seconds == nullptr || std::atoi(seconds) < 2) return false;
  benchmark::RegisterBenchmark("BM_TranscodeRound", BM_TranscodeRound, std::atoi(seconds))
      ->Iterations(5)
      ->Unit(benchmark::kSecond)
      ->UseRealTime();
  return true;
}();

const bool recorded_round_registered = [] {
  const char* seconds = std::getenv("QUELZO_BENCH_RECORDED_ROUND_SECONDS");
  if (seconds == nullptr || std::atoi(seconds) < 3) return false;
  benchmark::RegisterBenchmark("BM_RecordedRound", BM_RecordedRound, std::atoi(seconds))
      ->Iterations(1)
      ->Unit(benchmark::kSecond)
      ->UseRealTime();
  return true;
}();

const bool replay_registered = [] {
  const char* seconds = std::getenv("QUELZO_BENCH_REPLAY_SECONDS");
  if (seconds == nullptr || std::atoi(seconds) < 3) return false;
  benchmark::RegisterBenchmark("BM_ReplayRoundVideo", BM_ReplayRoundVideo, std::atoi(seconds))
      ->ArgName("paced")
      ->Arg(0)
      ->Arg(1)
      ->Iterations(1)
      ->Unit(benchmark::kSecond)
      ->UseRealTime();
  return true;
}();

}  // namespace
