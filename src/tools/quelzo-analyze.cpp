// quelzo-analyze: runs shot detection and accumulation over every frame of a video, as fast as it decodes.
//
//   quelzo-analyze [--mode absolute|adaptive|auto] [--explain] <video>
//
// The mode picks the detector's bright-pixel source (auto, the default, as the backend does); each switch of the
// auto mode is a line on standard error. --explain adds a line after each kept shot and one per refused group of
// spots, each naming the rule that decided (see explain_line).
// Prints one JSON line per kept shot (shot_id, frame, x, y, confidence, frames, method, area, first_frame,
// last_frame, time), then one summary line (frames, shots, discarded, seconds, fps, decode_ms_avg, detect_ms_avg,
// detect_ms_max). `seconds` and `fps` are the run's wall-clock time and rate; frames are numbered from 1 and `time`
// is the best frame's position in the clip in seconds. A missing or unreadable file: one line on standard error,
// exit status 2; so does an unknown mode. Files are read through FFmpeg's libraries, which decode every clip this
// system writes, each frame's slices on every usable core.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "quelzo/infrastructure/camera.hpp"
#include "quelzo/infrastructure/video/video_reader.hpp"
#include "quelzo/domain/detection/detection_mode.hpp"
#include "quelzo/domain/shot_accumulator.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using quelzo::domain::FinalizedShot;

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "quelzo-analyze: " << message << '\n';
  std::exit(2);
}

double rounded(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

namespace detection = quelzo::domain::detection;

// What decided about one group of spots, for --explain: {"explain": "kept" or "refused", "rule", "shot_id" (kept or
// dropped groups), "first_frame", "last_frame", "at": [x, y], "area", and, for a spot of the background model, its
// "evidence"}. No "x", "y" or "frames" keys: these lines are no shots.
struct Explained {
  std::string verdict;
  detection::PulseRule rule = detection::PulseRule::PULSE;
  int shot_id = 0;
  std::int64_t first_frame = 0;
  std::int64_t last_frame = 0;
  detection::ShotCoord at;
  int area = 0;
  std::optional<detection::PulseEvidence> evidence;
};

void print_explained(const Explained& e) {
  nlohmann::ordered_json line;
  line["explain"] = e.verdict;
  line["rule"] = std::string(to_string(e.rule));
  if (e.shot_id) line["shot_id"] = e.shot_id;
  line["first_frame"] = e.first_frame;
  line["last_frame"] = e.last_frame;
  line["at"] = {e.at.x, e.at.y};
  line["area"] = e.area;
  if (e.evidence) {
    const detection::PulseEvidence& v = *e.evidence;
    line["evidence"] = {{"peak", v.peak}, {"peak_rise", v.peak_rise}, {"risen_px", v.risen_px}, {"previous_px", v.previous_px},
                        {"open", v.open},         {"at_frame_edge", v.at_frame_edge},
                        {"surroundings", {v.surroundings.x, v.surroundings.y, v.surroundings.width, v.surroundings.height}}};
  }
  std::cout << line.dump() << std::endl;
}

void print_shot(const FinalizedShot& finalized) {
  const auto best = finalized.group.best_candidate();
  nlohmann::ordered_json line;
  line["shot_id"] = finalized.group.shot_id;
  line["frame"] = best->frame_number;
  line["x"] = finalized.shot.detected_position.x;
  line["y"] = finalized.shot.detected_position.y;
  line["confidence"] = rounded(best->confidence, 4);
  line["frames"] = finalized.group.frame_count();
  line["method"] = best->detection_method;
  line["area"] = best->area;
  line["first_frame"] = *finalized.group.first_frame();
  line["last_frame"] = *finalized.group.last_frame();
  line["time"] = rounded(best->timestamp, 6);
  std::cout << line.dump() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  quelzo::infrastructure::silence_opencv_logging();
  quelzo::infrastructure::silence_ffmpeg_logging();
  cv::setNumThreads(0);
  const std::string usage = "usage: quelzo-analyze [--mode absolute|adaptive|auto] [--explain] <video>\n";
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cerr << usage;
    return 0;
  }
  detection::DetectionMode mode = detection::DetectionMode::AUTO;
  bool explain = false;
  int next = 1;
  for (; next < argc - 1; ++next) {
    const std::string option = argv[next];
    if (option == "--explain") {
      explain = true;
    } else if (option == "--mode" && next + 2 < argc) {
      const auto chosen = detection::detection_mode_from_string(argv[++next]);
      if (!chosen) fail("unknown mode '" + std::string(argv[next]) + "' (absolute, adaptive or auto)");
      mode = *chosen;
    } else {
      break;
    }
  }
  if (argc != next + 1) {
    std::cerr << usage;
    return 2;
  }
  const std::string path = argv[next];
  std::error_code error;
  if (!std::filesystem::exists(path, error)) fail("cannot open " + path + ": no such file");
  if (!std::filesystem::is_regular_file(path, error)) fail("cannot open " + path + ": not a file");

  std::optional<quelzo::infrastructure::VideoFileReader> video;
  try {
    video.emplace(path);
  } catch (const std::exception&) {
    fail("cannot read " + path + ": not a video this build can decode");
  }
  double fps = video->fps();
  if (!std::isfinite(fps) || fps <= 0.0) fps = 210.0;

  detection::ModalDetector detector(mode);
  quelzo::domain::ShotAccumulator accumulator;
  int shots = 0;
  // For --explain: what opened the group being accumulated, and the refused spots of the frames just before.
  Explained opened;
  std::optional<Explained> refused;
  const auto end_refused = [&] {
    if (refused && explain) print_explained(*refused);
    refused.reset();
  };
  const auto group_explained = [&](const quelzo::domain::AccumulatedShot& group, const std::string& verdict,
                                   detection::PulseRule rule) {
    Explained e = opened;
    e.verdict = verdict;
    e.rule = rule;
    e.shot_id = group.shot_id;
    e.first_frame = *group.first_frame();
    e.last_frame = *group.last_frame();
    const auto best = group.best_candidate();
    e.at = best->position;
    e.area = best->area;
    return e;
  };
  const auto on_result = [&](const std::optional<FinalizedShot>& finalized,
                             const quelzo::domain::AccumulatedShot& ended) {
    if (finalized) {
      ++shots;
      print_shot(*finalized);
      if (explain) print_explained(group_explained(finalized->group, "kept", opened.rule));
    } else if (explain && !ended.is_empty()) {
      print_explained(group_explained(ended, "refused", detection::PulseRule::NO_VALID_SPOT));
    }
  };

  std::int64_t frames = 0;
  double decode_ms = 0.0;
  double detect_ms = 0.0;
  double detect_ms_max = 0.0;
  const auto started = Clock::now();
  cv::Mat frame;
  for (;;) {
    const auto before_read = Clock::now();
    const bool read = video->read(frame);
    const auto after_read = Clock::now();
    if (!read) break;
    decode_ms += ms_between(before_read, after_read);
    ++frames;

    const auto outcome = detector.detect(frame, frames, (frames - 1) / fps);
    const auto& candidate = outcome.candidate;
    if (outcome.drop_group && accumulator.is_accumulating()) {
      if (explain) print_explained(group_explained(accumulator.open_group(), "refused", *outcome.drop_group));
      accumulator.drop_open_group();
    }
    if (outcome.switched_to)
      std::cerr << "quelzo-analyze: frame " << frames << ": detection switched to " << to_string(*outcome.switched_to)
                << '\n';
    std::optional<FinalizedShot> finalized;
    quelzo::domain::AccumulatedShot ended;
    if (candidate) {
      if (!accumulator.is_accumulating()) {
        opened = {};
        opened.rule = outcome.rule.value_or(detection::PulseRule::THRESHOLD_SPOT);
        opened.evidence = outcome.evidence;
      }
      accumulator.add_candidate(*candidate);
    } else {
      if (explain) ended = accumulator.open_group();
      finalized = accumulator.no_detection();
    }
    const double spent = ms_between(after_read, Clock::now());
    detect_ms += spent;
    detect_ms_max = std::max(detect_ms_max, spent);
    on_result(finalized, ended);
    if (candidate || !outcome.rule || outcome.rule == detection::PulseRule::SWEPT_ON) {
      end_refused();
    } else if (refused && refused->rule == *outcome.rule && refused->last_frame == frames - 1) {
      refused->last_frame = frames;
    } else {
      end_refused();
      refused = Explained{"refused", *outcome.rule, 0, frames, frames};
      if (outcome.evidence) {
        const cv::Rect& box = outcome.evidence->spot_box;
        refused->at = {box.x + box.width / 2, box.y + box.height / 2};
        refused->area = outcome.evidence->area;
        refused->evidence = outcome.evidence;
      }
    }
  }
  if (frames == 0) fail("cannot read " + path + ": no frame could be decoded");
  end_refused();
  {
    quelzo::domain::AccumulatedShot ended = accumulator.open_group();
    on_result(accumulator.force_finalize(), ended);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  nlohmann::ordered_json summary;
  summary["frames"] = frames;
  summary["shots"] = shots;
  summary["discarded"] = accumulator.finalized_count() - shots;
  summary["seconds"] = rounded(seconds, 3);
  summary["fps"] = rounded(seconds > 0.0 ? frames / seconds : 0.0, 1);
  summary["decode_ms_avg"] = rounded(decode_ms / frames, 4);
  summary["detect_ms_avg"] = rounded(detect_ms / frames, 4);
  summary["detect_ms_max"] = rounded(detect_ms_max, 4);
  std::cout << summary.dump() << std::endl;
  return 0;
}
