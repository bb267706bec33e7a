#pragma once
// What tells a laser pulse from anything else that rises over the background: it appears within one frame, stays
// put, is small for the target's scale, is saturated in its laser's channel or at its core, and when it goes the
// scene is background again. A rise that belongs to a larger risen region (a moving object, a person, a swinging
// sheet), grows in from the frame's edge or was already there a frame before is no pulse. Pure functions of one
// frame, its rise image and the frame before's.
#include <optional>
#include <string_view>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace quelzo::domain::detection {

// The rule that decided about a spot or a group of spots.
enum class PulseRule {
  THRESHOLD_SPOT,      // kept: a spot above the fixed threshold
  PULSE,               // kept: every rule of a pulse holds
  TOO_LARGE,           // larger than a laser spot can be at the target's scale
  FROM_FRAME_EDGE,     // its rise touches the frame's edge
  PART_OF_LARGER_RISE, // its rise reaches beyond the spot's surroundings
  ALREADY_RISEN,       // much of it had risen in the frame before: it grew, it did not appear
  NOT_SATURATED,       // neither its channel nor its core is near saturation
  IN_MOTION,           // in a region where something moved a moment ago
  STAYED_RISEN,        // when it went, its place did not return to the background
  SWEPT_ON,            // the laser moved on after the pulse: the rest of it is no shot
  AUTO_HANDOVER,       // auto handed over to the background model: the threshold's open group was the lit scene
  NO_VALID_SPOT,       // the group's spots all lay in the border zone, were line-like or at the image edge
};

// "threshold_spot", "pulse", "too_large", ...
std::string_view to_string(PulseRule rule);

// A laser spot is no wider than the target's black disc; without a known disc, one a tenth of the frame's height
// across is assumed.
inline constexpr double ASSUMED_DISC_RADIUS_SHARE_OF_HEIGHT = 0.1;
double largest_spot_area(std::optional<double> disc_radius_px, int frame_rows);

// The spot's surroundings: its box grown by its own larger side, at least this much.
inline constexpr int SURROUNDINGS_MIN_MARGIN_PX = 4;
// A laser saturates its channel, or at least its core, on any camera set up for it: its brightest channel reaches
// this level, or rises over this share of the way from the background to saturation (a lit room's dim exposure).
inline constexpr int SATURATED_LEVEL = 200;
inline constexpr double SATURATED_SHARE_OF_HEADROOM = 0.5;
// Of the rise now at a new spot, the frame before may already have held this share (a pulse half-lit in the
// exposure before, as rolling shutters show it) and no more.
inline constexpr double ALREADY_RISEN_SHARE = 0.5;
// When a pulse goes, its surroundings may keep this share of their rise (glow, compression smear) and no more.
inline constexpr double STAYED_RISEN_SHARE = 0.5;

struct PulseEvidence {
  cv::Rect spot_box;      // frame coordinates
  cv::Rect surroundings;  // the spot's box grown, within the frame
  int area = 0;
  int peak = 0;            // largest channel value in the spot's box
  int peak_rise = 0;       // largest rise there
  int risen_px = 0;        // pixels of the surroundings above the rise threshold now
  int previous_px = 0;     // the same pixels in the frame before
  bool open = false;       // the rise reaches the surroundings' border
  bool at_frame_edge = false;
};

// `rise` is this frame's rise image (whole frame), `previous` the frame before's or empty when nothing rose.
PulseEvidence measure_pulse(const cv::Mat& frame, const cv::Mat& rise, const cv::Mat& previous, const cv::Rect& spot_box,
                            int area, int rise_threshold);

// The first rule a new spot breaks, or PULSE.
PulseRule judge_onset(const PulseEvidence& evidence, double largest_area);

// Pixels of `rise` (empty: none) above `threshold` in `box`.
int risen_pixels(const cv::Mat& rise, const cv::Rect& box, int threshold);

}  // namespace quelzo::domain::detection
