#pragma once
// The processing loop's detection: one detector in the mode the state asks for, each hand-over between its sources
// logged, and the scene's health kept for the state. A scene too bright for the threshold is told once per
// SCENE_WARNING_INTERVAL_S while it lasts: a warning line and a "scene_too_bright" event with the bright area.
// Processing thread only; nothing here grows with the frames seen.
#include <cstdint>
#include <optional>

#include <opencv2/core/mat.hpp>

#include "quelzo/application/event_queue.hpp"
#include "quelzo/domain/detection/detection_mode.hpp"
#include "quelzo/domain/state.hpp"
#include "quelzo/domain/target.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::application {

inline constexpr double SCENE_WARNING_INTERVAL_S = 10.0;

class LiveDetection {
 public:
  explicit LiveDetection(EventQueue& events);
  LiveDetection(const LiveDetection&) = delete;
  LiveDetection& operator=(const LiveDetection&) = delete;

  struct Outcome {
    std::optional<domain::detection::ShotCandidate> candidate;
    // The open group is no shot: auto handed over from the threshold (its group was the bright scene), or the
    // background model's rise proved to be no pulse when it went.
    bool drop_open_group = false;
  };

  // `timestamp` in seconds, rising from frame to frame; `mode` and `target` apply from this frame on. The target's
  // radius bounds a laser spot's size: in biathlon scoring it is the black disc's, in simple scoring the whole
  // target's, a looser bound that no spot reaches either.
  Outcome detect(const cv::Mat& frame, std::int64_t frame_number, double timestamp,
                 domain::detection::DetectionMode mode, const domain::TargetConfig& target);

  // The health after the last frame (its mode is the one it ran in).
  const domain::DetectionHealth& report() const { return report_; }

 private:
  void warn_when_too_bright(double timestamp);

  EventQueue& events_;
  logging::Logger log_;
  domain::detection::ModalDetector detector_;
  domain::DetectionHealth report_;
  std::optional<double> last_warning_;
};

}  // namespace quelzo::application
