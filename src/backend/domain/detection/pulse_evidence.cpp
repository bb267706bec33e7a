/*
 * Measures how brightness rose in and around a bright spot and decides from the figures whether
 * the rise looks like a pulse. Measurement condenses the frame, the current rise and the previous
 * one into an evidence record; judgement reads only that record and an area limit, and returns the
 * first rule that rejects it, or PULSE. The three images are indexed with the same coordinates, so
 * they must be of equal size.
 */
#include "quelzo/domain/detection/pulse_evidence.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "quelzo/domain_kernel/enum_names.hpp"

namespace quelzo::domain::detection {
namespace {

constexpr domain_kernel::EnumNames<PulseRule, 12> PULSE_RULE_NAMES{{
    {PulseRule::THRESHOLD_SPOT, "threshold_spot"},
    {PulseRule::PULSE, "pulse"},
    {PulseRule::TOO_LARGE, "too_large"},
    {PulseRule::FROM_FRAME_EDGE, "from_frame_edge"},
    {PulseRule::PART_OF_LARGER_RISE, "part_of_larger_rise"},
    {PulseRule::ALREADY_RISEN, "already_risen"},
    {PulseRule::NOT_SATURATED, "not_saturated"},
    {PulseRule::IN_MOTION, "in_motion"},
    {PulseRule::STAYED_RISEN, "stayed_risen"},
    {PulseRule::SWEPT_ON, "swept_on"},
    {PulseRule::AUTO_HANDOVER, "auto_handover"},
    {PulseRule::NO_VALID_SPOT, "no_valid_spot"},
}};

// Whether a pixel of `rise` above `threshold` lies on the border of `box`.
bool risen_on_border(const cv::Mat& rise, const cv::Rect& box, int threshold) {
  const auto row_risen = [&](int y) {
    const uchar* row = rise.ptr<uchar>(y);
    return std::any_of(row + box.x, row + box.x + box.width, [threshold](uchar v) { return v > threshold; });
  };
  if (row_risen(box.y) || row_risen(box.y + box.height - 1)) return true;
  for (int y = box.y; y < box.y + box.height; ++y) {
    const uchar* row = rise.ptr<uchar>(y);
    if (row[box.x] > threshold || row[box.x + box.width - 1] > threshold) return true;
  }
  return false;
}

}  // namespace

std::string_view to_string(PulseRule rule) { return domain_kernel::name_of(PULSE_RULE_NAMES, rule); }

// Area of a disc with the given radius, or with a fixed share of the frame height when none is
// known. A radius of 10 px gives about 314.
double largest_spot_area(std::optional<double> disc_radius_px, int frame_rows) {
  const double radius = disc_radius_px ? *disc_radius_px : ASSUMED_DISC_RADIUS_SHARE_OF_HEIGHT * frame_rows;
  return M_PI * radius * radius;
}

int risen_pixels(const cv::Mat& rise, const cv::Rect& box, int threshold) {
  if (rise.empty() || box.empty()) return 0;
  int count = 0;
  for (int y = box.y; y < box.y + box.height; ++y) {
    const uchar* row = rise.ptr<uchar>(y);
    count += static_cast<int>(std::count_if(row + box.x, row + box.x + box.width, [threshold](uchar v) { return v > threshold; }));
  }
  return count;
}

PulseEvidence measure_pulse(const cv::Mat& frame, const cv::Mat& rise, const cv::Mat& previous, const cv::Rect& spot_box,
                            int area, int rise_threshold) {
  PulseEvidence evidence;
  const cv::Rect whole(0, 0, frame.cols, frame.rows);
  evidence.spot_box = spot_box & whole;
  evidence.area = area;
  // For a 10 x 6 box the margin is at least 10, so the surroundings span at least 30 x 26 before
  // clipping.
  const int margin = std::max(SURROUNDINGS_MIN_MARGIN_PX, std::max(spot_box.width, spot_box.height));
  const cv::Rect grown(spot_box.x - margin, spot_box.y - margin, spot_box.width + 2 * margin,
                       spot_box.height + 2 * margin);
  evidence.surroundings = grown & whole;
  double peak = 0.0;
  // Reshaped to one channel, the frame yields its largest byte over all channels.
  cv::minMaxLoc(frame(evidence.spot_box).reshape(1), nullptr, &peak);
  evidence.peak = static_cast<int>(peak);
  double peak_rise = 0.0;
  cv::minMaxLoc(rise(evidence.spot_box), nullptr, &peak_rise);
  evidence.peak_rise = static_cast<int>(peak_rise);
  evidence.risen_px = risen_pixels(rise, evidence.surroundings, rise_threshold);
  evidence.previous_px = risen_pixels(previous, evidence.surroundings, rise_threshold);
  evidence.open = risen_on_border(rise, evidence.surroundings, rise_threshold);
  // Clipping alone makes the two boxes differ: the rise reaches the border of a box that the frame
  // cuts off.
  evidence.at_frame_edge = evidence.open && evidence.surroundings != grown;
  return evidence;
}

// The order matters: at_frame_edge implies open, so testing open first would hide FROM_FRAME_EDGE.
PulseRule judge_onset(const PulseEvidence& evidence, double largest_area) {
  if (evidence.area > largest_area) return PulseRule::TOO_LARGE;
  if (evidence.at_frame_edge) return PulseRule::FROM_FRAME_EDGE;
  if (evidence.open) return PulseRule::PART_OF_LARGER_RISE;
  if (evidence.previous_px > ALREADY_RISEN_SHARE * evidence.risen_px) return PulseRule::ALREADY_RISEN;
  // The room the spot had to brighten: a peak of 240 that rose by 200 started near 40, which
  // leaves 215.
  const int headroom = 255 - (evidence.peak - evidence.peak_rise);
  // Either a peak at the saturated level or a rise that used enough of the headroom is sufficient;
  // only failing both rejects.
  if (evidence.peak < SATURATED_LEVEL && evidence.peak_rise < SATURATED_SHARE_OF_HEADROOM * headroom)
    return PulseRule::NOT_SATURATED;
  return PulseRule::PULSE;
}

}  // namespace quelzo::domain::detection
