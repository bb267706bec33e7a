#pragma once
// Small stateless image and shape tests: the brightness pre-filter, outline shape measures, zone classification,
// and the colour-mask helpers that are kept beside the live detector.
//
// Frames are 8-bit: grey, blue-green-red, or blue-green-red-alpha (alpha ignored). Anything else (empty frames,
// other depths or channel counts) counts as a frame without a bright pixel: the pre-filter says false, masks are
// empty matrices.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "quelzo/domain/detector_settings.hpp"
#include "quelzo/domain/detection/types.hpp"

namespace quelzo::domain::detection {

using Contour = std::vector<cv::Point>;

// The grey image of a frame (the frame itself when it is already grey); absent for an unusable frame.
std::optional<cv::Mat> to_grey(const cv::Mat& frame);

// True when the brightest grey value is strictly above the threshold.
bool prefilter_frame(const cv::Mat& frame, int threshold = domain::BRIGHTNESS_THRESHOLD);

// 4π·area / perimeter², capped at 1; 0 for a zero perimeter.
double compute_circularity(const Contour& contour);

// Thin, elongated or hollow outlines: scratches, reflections, the laser dragged across the card.
bool is_line_pattern(const Contour& contour, double circularity);

// VALID inside the central zone (bounds included), NOISE in the border zone.
ShotType classify_spatial_zone(ShotCoord position, cv::Size frame_size,
                               double margin_ratio = domain::SPATIAL_MARGIN_RATIO);

// True when the position lies closer than `edge_margin` to any image edge.
bool is_center_near_edge(ShotCoord position, cv::Size image_size, int edge_margin = 25);

// 255 where minimum < value <= maximum, else 0.
cv::Mat threshold_channel(const cv::Mat& channel, int minimum, int maximum);

// Red hues of high saturation and value.
cv::Mat extract_laser_pixels_hsv(const cv::Mat& frame);

// Red clearly dominating green and blue: the laser on white paper, where it loses saturation.
cv::Mat extract_laser_pixels_rgb_ratio(const cv::Mat& frame);

// The hue mask, with the red-dominance mask added when USE_RGB_RATIO is on.
cv::Mat extract_laser_pixels(const cv::Mat& frame);

// Grey strictly above the threshold: for monochrome cameras.
cv::Mat extract_laser_pixels_brightness(const cv::Mat& frame, int threshold = 240);

// The outline enclosing the largest area (the first of equal ones) and that area; `contours` must not be empty.
struct LargestContour {
  std::size_t index = 0;
  double area = 0.0;
};
LargestContour find_largest_contour(const std::vector<Contour>& contours);

// Centroid of the largest blob of a mask, when its enclosing circle is wider than `min_radius`.
std::optional<ShotCoord> identify_laser_shot_coords(const cv::Mat& mask,
                                                    int min_radius = domain::MIN_LASER_RADIUS_PX);

// (position, now) when the position comes more than `cooldown_ns` after the previous accepted one,
// else (absent, previous).
std::pair<std::optional<ShotCoord>, std::int64_t> filter_laser_shots(
    std::optional<ShotCoord> position, std::int64_t previous_shot_time_ns,
    std::int64_t cooldown_ns = domain::SHOT_COOLDOWN_NS);

// The same with the clock reading given (nanoseconds since 1970-01-01 UTC).
std::pair<std::optional<ShotCoord>, std::int64_t> filter_laser_shots_at(
    std::optional<ShotCoord> position, std::int64_t previous_shot_time_ns, std::int64_t cooldown_ns,
    std::int64_t now_ns);

}  // namespace quelzo::domain::detection
