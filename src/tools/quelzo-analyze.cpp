// quelzo-analyze: runs shot detection and accumulation over every frame of a video, as fast as it decodes.
//
//   quelzo-analyze [--mode absolute|adaptive|auto] [--explain] [--progress] [--plot shots.png] <video>
//
// The mode picks the detector's bright-pixel source (auto, the default, as the backend does); each switch of the
// auto mode is a line on standard error. --explain adds a line after each kept shot and one per refused group of
// spots, each naming the rule that decided (see explain_line).
// Prints one JSON line per kept shot (shot_id, frame, x, y, confidence, frames, method, area, first_frame,
// last_frame, time), then one summary line (frames, shots, discarded, seconds, fps, decode_ms_avg, detect_ms_avg,
// detect_ms_max). `seconds` and `fps` are the run's wall-clock time and rate; frames are numbered from 1 and `time`
// is the best frame's position in the clip in seconds. --progress keeps a progress line on standard error while it
// is a terminal; --plot draws the clip's first frame with every kept shot numbered and the discarded groups faded.
// A missing, unreadable or damaged file: one line on standard error, exit status 2, nothing on standard output and
// no plot; so does an unknown option. Files are read through FFmpeg's libraries to the end of their stream.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "quelzo/application/drawing_style.hpp"
#include "quelzo/infrastructure/camera.hpp"
#include "quelzo/infrastructure/video/video_reader.hpp"
#include "quelzo/domain/detection/detection_mode.hpp"
#include "quelzo/domain/shot_accumulator.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using quelzo::domain::FinalizedShot;
namespace detection = quelzo::domain::detection;
namespace style = quelzo::application::style;

const char* const USAGE =
    "usage: quelzo-analyze [--mode absolute|adaptive|auto] [--explain] [--progress] [--plot shots.png] <video>\n";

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

std::string explain_line(const Explained& e) {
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
    line["evidence"] = {{"peak", v.peak},
                        {"peak_rise", v.peak_rise},
                        {"risen_px", v.risen_px},
                        {"previous_px", v.previous_px},
                        {"open", v.open},
                        {"at_frame_edge", v.at_frame_edge},
                        {"surroundings", {v.surroundings.x, v.surroundings.y, v.surroundings.width, v.surroundings.height}}};
  }
  return line.dump();
}

std::string shot_line(const FinalizedShot& finalized) {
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
  return line.dump();
}

struct Options {
  detection::DetectionMode mode = detection::DetectionMode::AUTO;
  bool explain = false;
  bool progress = false;
  std::optional<std::string> plot;
  std::string video;
};

Options parse(int argc, char** argv) {
  Options options;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(argument + " needs a value\n" + USAGE);
      return argv[++i];
    };
    if (argument == "--mode") {
      const std::string text = value();
      const auto chosen = detection::detection_mode_from_string(text);
      if (!chosen) fail("unknown mode '" + text + "' (absolute, adaptive or auto)");
      options.mode = *chosen;
    } else if (argument == "--explain") {
      options.explain = true;
    } else if (argument == "--progress") {
      options.progress = true;
    } else if (argument == "--plot") {
      options.plot = value();
    } else if (argument.starts_with("--")) {
      fail("unknown option " + argument + "\n" + USAGE);
    } else {
      positional.push_back(argument);
    }
  }
  if (positional.size() != 1) {
    std::cerr << USAGE;
    std::exit(2);
  }
  options.video = positional.front();
  return options;
}

// One line on a terminal, rewritten in place a few times a second; nothing when standard error is not a terminal.
class ProgressLine {
 public:
  ProgressLine(bool wanted, std::optional<std::int64_t> total)
      : shown_(wanted && ::isatty(STDERR_FILENO) == 1), total_(total) {}

  void update(std::int64_t frames, int shots, Clock::time_point started, bool force = false) {
    if (!shown_) return;
    const auto now = Clock::now();
    if (!force && now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - started).count();
    const double fps = seconds > 0.0 ? frames / seconds : 0.0;
    std::string text = total_ ? fmt::format("frame {} of {} ({:.0f} %)", frames, *total_,
                                            100.0 * static_cast<double>(frames) / static_cast<double>(*total_))
                              : fmt::format("frame {}", frames);
    text += fmt::format(", {} shots, {:.0f} fps", shots, fps);
    if (total_ && fps > 0.0 && *total_ > frames) text += fmt::format(", {:.0f} s left", (*total_ - frames) / fps);
    std::cerr << "\r\033[K" << text << std::flush;
    drawn_ = true;
  }

  void clear() {
    if (drawn_) std::cerr << "\r\033[K" << std::flush;
    drawn_ = false;
  }

 private:
  bool shown_;
  std::optional<std::int64_t> total_;
  Clock::time_point last_{};
  bool drawn_ = false;
};

// The clip's first frame with every kept shot numbered in order and the discarded groups faded.
cv::Mat plot_shots(const cv::Mat& first_frame, const std::vector<FinalizedShot>& kept,
                   const std::vector<quelzo::domain::AccumulatedShot>& groups) {
  cv::Mat card = first_frame.clone();
  cv::Mat faded = card.clone();
  for (const auto& group : groups) {
    if (group.is_valid()) continue;
    const cv::Point at(cvRound(group.best_candidate()->position.x), cvRound(group.best_candidate()->position.y));
    cv::circle(faded, at, style::SHOT_OUTER_RADIUS, cv::Scalar(128, 128, 128), cv::FILLED, cv::LINE_AA);
    cv::drawMarker(faded, at, cv::Scalar(60, 60, 60), cv::MARKER_TILTED_CROSS, style::SHOT_INNER_RADIUS * 2, 2);
  }
  cv::addWeighted(card, 0.6, faded, 0.4, 0.0, card);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto& position = kept[i].shot.detected_position;
    const cv::Point at(cvRound(position.x), cvRound(position.y));
    cv::circle(card, at, style::SHOT_OUTER_RADIUS, style::SHOT_OUTER_COLOR, style::SHOT_OUTER_THICKNESS, cv::LINE_AA);
    cv::circle(card, at, style::SHOT_INNER_RADIUS, style::SHOT_COLOR_EXCELLENT, cv::FILLED, cv::LINE_AA);
    const cv::Point label = at + cv::Point(style::SCORE_TEXT_OFFSET_X, style::SCORE_TEXT_OFFSET_Y);
    const std::string number = std::to_string(i + 1);
    cv::putText(card, number, label, cv::FONT_HERSHEY_SIMPLEX, style::SCORE_TEXT_SCALE, cv::Scalar(0, 0, 0),
                style::SCORE_TEXT_THICKNESS + 2, cv::LINE_AA);
    cv::putText(card, number, label, cv::FONT_HERSHEY_SIMPLEX, style::SCORE_TEXT_SCALE, style::SCORE_TEXT_COLOR,
                style::SCORE_TEXT_THICKNESS, cv::LINE_AA);
  }
  return card;
}

}  // namespace

int main(int argc, char** argv) {
  quelzo::infrastructure::silence_opencv_logging();
  quelzo::infrastructure::silence_ffmpeg_logging();
  cv::setNumThreads(0);
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cerr << USAGE;
    return 0;
  }
  const Options options = parse(argc, argv);
  if (options.plot) {
    const std::string& plot = *options.plot;
    if (!cv::haveImageWriter(plot)) fail("cannot write a plot to " + plot + ": name a .png file");
  }

  try {
    quelzo::infrastructure::VideoFileReader video(options.video);
    double fps = video.fps();
    if (!std::isfinite(fps) || fps <= 0.0) fps = 210.0;

    detection::ModalDetector detector(options.mode);
    quelzo::domain::ShotAccumulator accumulator;
    std::vector<FinalizedShot> kept;
    // Everything for standard output waits for the end: a file that fails half-way prints nothing.
    std::ostringstream out;
    // For --explain: what opened the group being accumulated, and the refused spots of the frames just before.
    Explained opened;
    std::optional<Explained> refused;
    const auto explain = [&](const Explained& e) {
      if (options.explain) out << explain_line(e) << '\n';
    };
    const auto end_refused = [&] {
      if (refused) explain(*refused);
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
        kept.push_back(*finalized);
        out << shot_line(*finalized) << '\n';
        explain(group_explained(finalized->group, "kept", opened.rule));
      } else if (options.explain && !ended.is_empty()) {
        explain(group_explained(ended, "refused", detection::PulseRule::NO_VALID_SPOT));
      }
    };

    ProgressLine progress(options.progress, video.declared_frames());
    std::int64_t frames = 0;
    double decode_ms = 0.0;
    double detect_ms = 0.0;
    double detect_ms_max = 0.0;
    cv::Mat first_frame;
    const auto started = Clock::now();
    cv::Mat frame;
    for (;;) {
      const auto before_read = Clock::now();
      bool read = false;
      try {
        read = video.read(frame);
      } catch (...) {
        progress.clear();
        throw;
      }
      const auto after_read = Clock::now();
      if (!read) break;
      decode_ms += ms_between(before_read, after_read);
      ++frames;
      if (frames == 1 && options.plot) first_frame = frame;

      const auto outcome = detector.detect(frame, frames, (frames - 1) / fps);
      const auto& candidate = outcome.candidate;
      if (outcome.drop_group && accumulator.is_accumulating()) {
        if (options.explain) explain(group_explained(accumulator.open_group(), "refused", *outcome.drop_group));
        accumulator.drop_open_group();
      }
      if (outcome.switched_to) {
        progress.clear();
        std::cerr << "quelzo-analyze: frame " << frames << ": detection switched to "
                  << to_string(*outcome.switched_to) << '\n';
      }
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
        if (options.explain) ended = accumulator.open_group();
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
        refused = Explained{"refused", *outcome.rule, 0, frames, frames, {}, 0, std::nullopt};
        if (outcome.evidence) {
          const cv::Rect& box = outcome.evidence->spot_box;
          refused->at = {box.x + box.width / 2, box.y + box.height / 2};
          refused->area = outcome.evidence->area;
          refused->evidence = outcome.evidence;
        }
      }
      progress.update(frames, static_cast<int>(kept.size()), started);
    }
    progress.clear();
    if (frames == 0) fail(options.video + ": no frame could be decoded");
    end_refused();
    {
      const quelzo::domain::AccumulatedShot ended = accumulator.open_group();
      on_result(accumulator.force_finalize(), ended);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    if (options.plot && !cv::imwrite(*options.plot, plot_shots(first_frame, kept, accumulator.get_all_finalized())))
      fail("cannot write the plot " + *options.plot);

    nlohmann::ordered_json summary;
    summary["frames"] = frames;
    summary["shots"] = kept.size();
    summary["discarded"] = accumulator.finalized_count() - static_cast<int>(kept.size());
    summary["seconds"] = rounded(seconds, 3);
    summary["fps"] = rounded(seconds > 0.0 ? frames / seconds : 0.0, 1);
    summary["decode_ms_avg"] = rounded(decode_ms / frames, 4);
    summary["detect_ms_avg"] = rounded(detect_ms / frames, 4);
    summary["detect_ms_max"] = rounded(detect_ms_max, 4);
    out << summary.dump() << '\n';
    std::cout << out.str() << std::flush;
  } catch (const quelzo::infrastructure::VideoReadError& error) {
    fail(error.what());
  } catch (const cv::Exception& error) {
    fail(options.video + ": " + error.msg);
  }
  return 0;
}
