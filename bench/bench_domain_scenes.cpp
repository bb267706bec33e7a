// The detection modes over the generated scenes of bench/scenes/: for each scene and mode, the pulses found
// within 2 px (recall), the shots no pulse explains (extras) and the position error of the found ones, as the
// benchmark's counters. Scenes without a laser must give no shot; the scripts are the simulator's, with the
// scene keys of the README.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "quelzo/domain/detection/detection_mode.hpp"
#include "quelzo/domain/range_simulator.hpp"
#include "quelzo/domain/shot_accumulator.hpp"

namespace {

using quelzo::domain::RangeSimulator;
using quelzo::domain::SimulatedPulse;
using quelzo::domain::SimulatorScript;
using quelzo::domain::detection::DetectionMode;

// Every JSON scene becomes one benchmark per detection mode, registered while the program's static
// variables are set up, before main runs. A run feeds the simulator's frames in order through a
// detector and a shot accumulator, both new for that run since they carry state from frame to
// frame. The finalized shots are then paired with the scripted pulses by frame number and
// distance, and the resulting tallies become the counters.
constexpr double FOUND_WITHIN_PX = 2.0;

// Each finalized shot adds one to either found or extras, so the two sum to the shot count. The
// error fields cover found pulses alone, which is why the mean divides by found and not by pulses.
struct Score {
  int pulses = 0;
  int found = 0;
  int extras = 0;
  double error_sum = 0.0;
  double error_max = 0.0;
};

Score play(const SimulatorScript& script, DetectionMode mode) {
  RangeSimulator camera(script);
  // A script without a length plays a single frame.
  const int frames = script.length_frames().value_or(1);
  const std::vector<SimulatedPulse> pulses = camera.pulses_until(frames);
  quelzo::domain::detection::ModalDetector detector(mode);
  quelzo::domain::ShotAccumulator accumulator;
  std::vector<quelzo::domain::FinalizedShot> shots;
  const auto keep = [&shots](std::optional<quelzo::domain::FinalizedShot> shot) {
    if (shot) shots.push_back(std::move(*shot));
  };
  for (int i = 1; i <= frames; ++i) {
    const cv::Mat frame = camera.next_frame();
    // Frame numbers start at 1 but time starts at 0: at 210 fps, frame 211 is stamped 1.0 s.
    auto outcome = detector.detect(frame, i, (i - 1) / script.fps);
    // The drop comes before the candidate is added, so a candidate from this same frame is not
    // thrown away with the old group.
    if (outcome.drop_group) accumulator.drop_open_group();
    if (outcome.candidate)
      accumulator.add_candidate(*outcome.candidate);
    else
      keep(accumulator.no_detection());
  }
  // A group still open after the last frame has had no empty frame to close it; without this call
  // its shot would be lost.
  keep(accumulator.force_finalize());

  Score score;
  score.pulses = static_cast<int>(pulses.size());
  // A pulse can be claimed once, so a second shot on the same pulse counts as an extra.
  std::vector<bool> taken(pulses.size(), false);
  for (const auto& shot : shots) {
    const auto best = shot.group.best_candidate();
    bool matched = false;
    for (std::size_t k = 0; k < pulses.size() && !matched; ++k) {
      const SimulatedPulse& pulse = pulses[k];
      // The shot's best frame may lie one frame past the pulse: for a pulse lit in frames 10 to
      // 14, frame 15 still matches and 16 does not.
      if (taken[k] || best->frame_number < pulse.first_frame || best->frame_number > pulse.last_frame() + 1) continue;
      const double error = std::hypot(shot.shot.detected_position.x - pulse.x, shot.shot.detected_position.y - pulse.y);
      // The first free pulse that passes both tests wins, not the nearest one.
      if (error > FOUND_WITHIN_PX) continue;
      taken[k] = matched = true;
      ++score.found;
      score.error_sum += error;
      score.error_max = std::max(score.error_max, error);
    }
    if (!matched) ++score.extras;
  }
  return score;
}

void BM_Scene(benchmark::State& state, const SimulatorScript& script, DetectionMode mode) {
  cv::setNumThreads(0);
  Score score;
  for (auto _ : state) score = play(script, mode);
  state.counters["pulses"] = score.pulses;
  // A scene without pulses reports a recall of 1.0, so there a false detection shows up in extras
  // alone.
  state.counters["recall"] = score.pulses ? static_cast<double>(score.found) / score.pulses : 1.0;
  state.counters["extras"] = score.extras;
  state.counters["err_mean_px"] = score.found ? score.error_sum / score.found : 0.0;
  state.counters["err_max_px"] = score.error_max;
}

const bool registered = [] {
  std::vector<std::filesystem::path> scripts;
  for (const auto& entry : std::filesystem::directory_iterator(QUELZO_SCENES_DIR))
    if (entry.path().extension() == ".json") scripts.push_back(entry.path());
  // Directory order is unspecified; sorting keeps the benchmark order the same between runs.
  std::sort(scripts.begin(), scripts.end());
  for (const auto& path : scripts) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    const SimulatorScript script = SimulatorScript::parse(text.str(), path.filename().string());
    for (const DetectionMode mode : {DetectionMode::ABSOLUTE, DetectionMode::ADAPTIVE, DetectionMode::AUTO}) {
      const std::string name = path.stem().string() + "/" + std::string(to_string(mode));
      // The library stores copies of the script and mode, so they outlive this loop.
      benchmark::RegisterBenchmark(name.c_str(), BM_Scene, script, mode)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
