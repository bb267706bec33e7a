// A recorded clip with known pulses, played through the video file source as fast as it decodes, into the
// processing loop with its real detector, accumulator, scoring and debug saver.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core/utility.hpp>

#include "quelzo/application/video_pipeline.hpp"
#include "quelzo/infrastructure/camera.hpp"
#include "quelzo/infrastructure/debug_frames.hpp"
#include "quelzo/domain/scoring.hpp"
#include "support/temp_dir.hpp"

namespace quelzo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using domain::detection::ShotCoord;

// Hands out the clip's frames once, then blocks (the file source itself would loop).
class OnePass : public application::FrameProvider {
 public:
  // The frame count must match the clip: a smaller one would leave the end of the clip unplayed,
  // and a larger one would ask the source for frames after its last and so start it again from the
  // beginning.
  OnePass(std::unique_ptr<application::FrameProvider> source, int frames) : source_(std::move(source)), frames_(frames) {}
  cv::Mat get_frame() override {
    std::unique_lock lock(mutex_);
    // The end is marked by the request after the last frame, not by the last frame itself. A
    // caller that finishes each frame before asking for the next has therefore handled the whole
    // clip once done_ is true.
    if (served_ == frames_) {
      done_ = true;
      changed_.notify_all();
      // The wait gives up the mutex, so wait_done and unblock can take it while the caller is held
      // here. Since released_ stays true once set, a further call returns its empty frame at once.
      changed_.wait(lock, [this] { return released_; });
      return {};
    }
    ++served_;
    return source_->get_frame();
  }
  void release() override { source_->release(); }
  // Gives false when the limit passes first. The predicate is tested before sleeping, so a clip
  // that ended before this call is still noticed.
  bool wait_done(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return done_; });
  }
  // Without this call a thread held in get_frame would never return, so it has to come before
  // anything that waits for that thread.
  void unblock() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::unique_ptr<application::FrameProvider> source_;
  const int frames_;
  // The count and the two flags are read and written only with mutex_ held, because the reading
  // thread and the test thread share them.
  int served_ = 0;
  bool done_ = false;
  bool released_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Rounds to the nearest pixel where a plain cast would cut the fraction off: 130.7 becomes 131,
// not 130.
ShotCoord rounded(double x, double y) {
  return {static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))};
}

TEST(PipelineOnARecordedClip, EachPulseIsExactlyOneShotScoredAtItsTruePosition) {
  // Zero makes OpenCV run its parallel sections one after another in the calling thread.
  cv::setNumThreads(0);
  support::TempDir dir;
  const fs::path script = dir.path() / "script.json";
  const fs::path clip = dir.path() / "clip.avi";
  const fs::path truth_file = dir.path() / "truth.json";

  // Pulses over the card, small and large spots, short and long pulses, and two misses. Each lies in the middle of
  // its ring, so that the detector's pixel of tolerance cannot change the score (checked below).
  const nlohmann::json pulses = nlohmann::json::array({
      {{"time", 0.3}, {"x", 320}, {"y", 131}, {"duration", 4}, {"radius", 4}},
      {{"time", 0.6}, {"x", 312}, {"y", 131}, {"duration", 3}, {"radius", 6}},
      {{"time", 0.9}, {"x", 320}, {"y", 119}, {"duration", 6}, {"radius", 9}},
      {{"time", 1.2}, {"x", 336}, {"y", 131}, {"duration", 2}, {"radius", 3}},
      {{"time", 1.5}, {"x", 320}, {"y", 151}, {"duration", 5}, {"radius", 12}},
      {{"time", 1.8}, {"x", 300}, {"y", 144}, {"duration", 4}, {"radius", 5}},
      {{"time", 2.1}, {"x", 292}, {"y", 131}, {"duration", 8}, {"radius", 7}},
      {{"time", 2.4}, {"x", 334}, {"y", 160}, {"duration", 4}, {"radius", 6}},
      {{"time", 2.7}, {"x", 220}, {"y", 250}, {"duration", 3}, {"radius", 10}},
      {{"time", 3.0}, {"x", 450}, {"y", 90}, {"duration", 4}, {"radius", 6}},
  });
  // The temporary stream is destroyed at the end of this statement, which writes out and closes
  // the script before the tool reads it.
  std::ofstream(script) << nlohmann::json{{"pulses", pulses}, {"seed", 7}}.dump();

  const fs::path synth = fs::path(QUELZO_BIN_DIR) / "quelzo-synth";
  ASSERT_TRUE(fs::exists(synth)) << "build the quelzo-synth tool first";
  const std::string command = synth.string() + " --script '" + script.string() + "' --out '" + clip.string() +
                              "' --truth '" + truth_file.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  nlohmann::json truth;
  std::ifstream(truth_file) >> truth;
  // Target and frame count come from the tool's own truth file, so the expectations follow the
  // clip as it was really made.
  const domain::TargetConfig target(truth["target"]["x"].get<int>(), truth["target"]["y"].get<int>(),
                                    truth["target"]["radius"].get<int>());
  const int frames = truth["frames"].get<int>();
  ASSERT_EQ(truth["pulses"].size(), pulses.size());

  auto provider = std::make_shared<OnePass>(
      std::make_unique<infrastructure::VideoFileCapture>(clip.string(), /*paced=*/false), frames);
  infrastructure::DebugFrameSaver saver({.root = dir.path() / "debug"});
  // The core gets a plain pointer to the saver, which is declared earlier and therefore destroyed
  // after the core.
  auto core = std::make_shared<application::ApplicationCore>(
      target, application::CorePorts{.frames = provider, .debug_frames = &saver});
  // Set before the processor starts, so that the first frame is already handled outside
  // calibration.
  core->state().set(&domain::AppState::calibration_mode, false);
  application::VideoProcessor processor(core);
  processor.start();
  // The order matters: the clip must be used up first, then the held call let go, and only then
  // the processor stopped.
  ASSERT_TRUE(provider->wait_done(120s));
  provider->unblock();
  processor.stop();

  const auto shots = core->state().get_state()->shots;
  ASSERT_EQ(shots->size(), truth["pulses"].size());
  // Shots and pulses are paired by index, so a shot out of order fails as well as a missing one.
  for (std::size_t i = 0; i < shots->size(); ++i) {
    const auto& pulse = truth["pulses"][i];
    const ShotCoord expected = rounded(pulse["x"].get<double>(), pulse["y"].get<double>());
    SCOPED_TRACE(::testing::Message() << "pulse " << i + 1 << " at (" << expected.x << ", " << expected.y << ")");
    const int score = domain::calculate_score(expected, target);
    // Tries the nine positions within one pixel, so (320, 131) is scored from (319, 130) to (321,
    // 132). The same score everywhere means the tolerance allowed below cannot hide or cause a
    // score error.
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy)
        ASSERT_EQ(domain::calculate_score(ShotCoord{expected.x + dx, expected.y + dy}, target), score)
            << "the script puts this pulse too near a ring edge";
    const auto& shot = (*shots)[i];
    EXPECT_LE(std::abs(shot.detected_position.x - expected.x), 1);
    EXPECT_LE(std::abs(shot.detected_position.y - expected.y), 1);
    EXPECT_EQ(shot.score, score);
  }

  // quelzo-analyze finds the very same shots in the same file.
  const fs::path analyze = fs::path(QUELZO_BIN_DIR) / "quelzo-analyze";
  const fs::path analysed = dir.path() / "analysed.jsonl";
  ASSERT_EQ(std::system((analyze.string() + " '" + clip.string() + "' > '" + analysed.string() + "'").c_str()), 0);
  std::vector<nlohmann::json> lines;
  std::ifstream in(analysed);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  // Ten pulses give eleven lines. The check is fatal because the loop below indexes the lines by
  // shot.
  ASSERT_EQ(lines.size(), shots->size() + 1) << "a line per shot, then the summary";
  for (std::size_t i = 0; i < shots->size(); ++i) {
    EXPECT_EQ(lines[i]["x"], (*shots)[i].detected_position.x) << "shot " << i + 1;
    EXPECT_EQ(lines[i]["y"], (*shots)[i].detected_position.y) << "shot " << i + 1;
  }

  // The debug trace holds one summary per shot.
  saver.flush();
  // Each matching name adds one and every other file adds zero, so the rest of the trace does not
  // affect the count.
  int summaries = 0;
  for (const auto& entry : fs::directory_iterator(*saver.run_folder()))
    summaries += entry.path().filename().string().ends_with("_summary.json");
  EXPECT_EQ(summaries, static_cast<int>(shots->size()));
}

}  // namespace
}  // namespace quelzo
