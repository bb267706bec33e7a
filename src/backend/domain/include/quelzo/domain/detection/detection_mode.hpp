#pragma once
// Which bright-pixel source feeds the detector's stages: the fixed grey threshold, the rise over a background
// model, or the threshold for as long as it works. A lit room keeps some pixels above the threshold in every frame
// (white paper, a lamp, a window): their blob never leaves, the shot accumulator never closes its group, and no
// shot is ever reported; a webcam's pulses in such light often stay below the threshold or are only a few pixels
// across. `AUTO` sees either (the model learns alongside the threshold) and hands over to the background model
// until neither has been seen for a while.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "quelzo/domain/detection/background_model.hpp"
#include "quelzo/domain/detection/pulse_evidence.hpp"
#include "quelzo/domain/detection/types.hpp"

namespace quelzo::domain::detection {

class DetectionObserver;

enum class DetectionMode { ABSOLUTE, ADAPTIVE, AUTO };

// "absolute", "adaptive", "auto".
std::string_view to_string(DetectionMode mode);
std::optional<DetectionMode> detection_mode_from_string(std::string_view text);

template <typename Json>
void to_json(Json& json, DetectionMode mode) {
  json = std::string(to_string(mode));
}

// A kept threshold spot in every frame for this long, or one pulse only the model sees, makes `AUTO` switch to the
// background model; neither a threshold spot apart from the shots themselves nor such a pulse for the second
// time switches back.
inline constexpr double AUTO_TO_ADAPTIVE_S = 2.0;
inline constexpr double AUTO_TO_ABSOLUTE_S = 10.0;

// Within one pulse of the background model's, a spot further than this from the pulse's last place ends it.
inline constexpr double PULSE_MOVE_LIMIT_PX = 3.0;
// A spot this much longer than wide (ratio of its axes) is smeared by the laser's motion during the exposure; one
// below REST_ELONGATION is the laser at rest.
inline constexpr double SMEAR_ELONGATION = 2.0;
inline constexpr double REST_ELONGATION = 1.6;
// A smeared spot's confidence is scaled by this: it places its pulse worse than a spot at rest.
inline constexpr double SMEAR_CONFIDENCE_SCALE = 0.5;

// Ratio of the long to the short axis of the pixels of `mask` (255 where set), from their second moments; 1 for a
// disc, and for an empty or one-pixel mask.
double elongation_of(const cv::Mat& mask);

// A light that keeps coming back at one place (a flashing lamp) is scene, not laser: a kept threshold spot for
// FLASH_PRESENCE of the time or more (averaged over about FLASH_WINDOW_S), lit anew FLASH_ONSETS times in a row
// where it was lit the time before, within FLASH_ONSET_SPAN_S. A shooter's pulses last a few frames and come a second or more apart, far below that share.
// It ends once the share falls under half of FLASH_PRESENCE.
inline constexpr double FLASH_WINDOW_S = 1.0;
inline constexpr double FLASH_PRESENCE = 0.3;
inline constexpr int FLASH_ONSETS = 3;
inline constexpr double FLASH_ONSET_SPAN_S = 5.0;
// Around the flashing light's box, where its glow still rises.
inline constexpr int FLASH_MARGIN_PX = 5;

// A spot that jumps away from its pulse this much larger than the pulse's first spot is a growing object.
inline constexpr double GROWN_AREA_RATIO = 2.0;

// Where a rise was refused as no pulse, something moves: new spots there are refused for this long after.
inline constexpr double MOTION_MEMORY_S = 0.5;

// What the fixed threshold sees in the scene, whatever source is in charge.
struct SceneBrightness {
  // A kept threshold spot in every frame for AUTO_TO_ADAPTIVE_S or longer, or a flashing light.
  bool too_bright = false;
  bool flashing = false;
  int bright_area_px = 0;  // area of the largest kept threshold spot of the last frame, 0 without one
  cv::Rect bright_box;     // its bounding box; while a light flashes, the box of all its flashes
};

class ModalDetector {
 public:
  explicit ModalDetector(DetectionMode mode = DetectionMode::AUTO);

  struct Outcome {
    std::optional<ShotCandidate> candidate;
    std::optional<DetectionMode> switched_to;  // AUTO handed over to this source on this frame
    // What decided: with a candidate, the rule that kept it; without, the rule that refused this frame's spot.
    std::optional<PulseRule> rule;
    // The open group is no shot, by this rule: drop it before this frame's candidate is added.
    std::optional<PulseRule> drop_group;
    // Measured on the first frame of a background-model spot.
    std::optional<PulseEvidence> evidence;
  };

  // The candidate of one frame from the source in charge; `timestamp` in seconds, rising from frame to frame.
  Outcome detect(const cv::Mat& frame, std::int64_t frame_number, double timestamp,
                 DetectionObserver* observer = nullptr);

  // A new mode starts from a fresh background model and from the threshold when it is AUTO.
  void set_mode(DetectionMode mode);
  DetectionMode mode() const { return mode_; }
  // ABSOLUTE or ADAPTIVE: the source that produced the last candidate.
  DetectionMode active() const { return active_; }
  const SceneBrightness& scene() const { return scene_; }
  // The black disc's radius in pixels, which bounds a laser spot's size; absent: assumed from the frame's height.
  void set_disc_radius(std::optional<double> radius_px) { disc_radius_px_ = radius_px; }

 private:
  // The background model's candidate; with `wanted` false it only learns from the frame and follows no pulse.
  std::optional<ShotCandidate> adaptive_candidate(const cv::Mat& frame, std::int64_t frame_number, double timestamp,
                                                  DetectionObserver* observer, Outcome& outcome, bool wanted);
  void end_pulse();
  void remember_motion(const cv::Rect& box, double timestamp);
  // Follows how often a kept threshold spot comes and goes.
  void watch_flashing(const std::optional<Spot>& spot, double timestamp);
  cv::Rect around_flash() const;  // the light's box and its margin

  DetectionMode mode_;
  DetectionMode active_;
  BackgroundModel background_;
  std::vector<uchar> rows_over_limits_;  // this frame's, from the threshold's scan against the model's rise limits
  SceneBrightness scene_;
  std::optional<double> spot_since_;    // start of the unbroken run of frames with a kept threshold spot
  std::optional<double> static_last_;   // last frame whose threshold spot was no shot (adaptive in charge)
  std::optional<ShotCoord> pulse_at_;   // the background model's spot in the previous frame
  bool pulse_moved_ = false;            // its pulse jumped away: no candidate until it ends
  bool pulse_smeared_ = false;          // every spot of the pulse so far was smeared
  cv::Rect pulse_box_;                  // the pulse's first spot, one pixel around
  int pulse_level_ = 0;                 // the rise that made its first spot
  int pulse_risen_px_ = 0;              // pixels of pulse_box_ risen that much at its first frame
  int pulse_area_ = 0;                  // its first spot's
  // A rise refused as no pulse, followed while it lasts; and where things moved lately.
  std::optional<PulseRule> refused_;
  cv::Rect refused_box_;
  cv::Rect motion_box_;
  double motion_until_ = 0.0;
  std::optional<double> disc_radius_px_;
  // Flashing: the share of time with a kept threshold spot, the times it was lit anew at one place (a ring, oldest
  // first overwritten), the box it was last lit anew in, and the box its flashes covered.
  std::optional<double> last_timestamp_;
  bool had_spot_ = false;
  double presence_ = 0.0;
  std::array<std::optional<double>, FLASH_ONSETS> onsets_;
  std::size_t next_onset_ = 0;
  cv::Rect onset_box_;
  cv::Rect flash_box_;
};

}  // namespace quelzo::domain::detection
