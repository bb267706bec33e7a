/*
 * Picks out laser-coloured or bright pixels as masks, measures contours, and judges positions by
 * place and time. The masks are 8-bit with one channel, as the position search expects, and the
 * position it finds fits the cooldown filter. An unusable frame gives an empty mask, which the
 * search answers with no position. Nothing is stored between calls: the time of the last accepted
 * shot goes in as an argument and comes back in the result.
 */
#include "quelzo/domain/detection/filters.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include <opencv2/imgproc.hpp>

#include "quelzo/domain/detection/frame_scan.hpp"

namespace quelzo::domain::detection {
namespace {

// A three-channel blue-green-red view of a usable frame (grey frames become three equal channels).
cv::Mat as_bgr(const cv::Mat& frame) {
  // This shares the caller's pixels instead of copying them, so the result must only be read.
  if (frame.channels() == 3) return frame;
  cv::Mat bgr;
  cv::cvtColor(frame, bgr, frame.channels() == 4 ? cv::COLOR_BGRA2BGR : cv::COLOR_GRAY2BGR);
  return bgr;
}

}  // namespace

std::optional<cv::Mat> to_grey(const cv::Mat& frame) {
  if (!is_usable_frame(frame)) return std::nullopt;
  return grey_of_rows(frame, 0, frame.rows - 1);
}

bool prefilter_frame(const cv::Mat& frame, int threshold) {
  const BrightRows rows = find_bright_rows(frame, threshold);
  if (!rows.any()) return false;
  // With one channel the bytes are the grey values already. In a colour frame a single channel may
  // be bright while the grey stays below the threshold, so the grey of those rows is checked as
  // well.
  if (frame.channels() == 1) return true;
  double max_grey = 0.0;
  cv::minMaxLoc(grey_of_rows(frame, rows.first, rows.last), nullptr, &max_grey);
  return max_grey > threshold;
}

// Compares the area with that of a circle of the same perimeter: a circle gives 1, a square of
// side 10 gives 4π·100/40², about 0.79. An empty contour or a single point gives 0.
double compute_circularity(const Contour& contour) {
  if (contour.empty()) return 0.0;
  const double area = cv::contourArea(contour);
  const double perimeter = cv::arcLength(contour, true);
  if (perimeter == 0.0) return 0.0;
  return std::min(1.0, 4.0 * std::numbers::pi * area / (perimeter * perimeter));
}

// Each of the three tests gives at most 2 points and 3 are needed, so no test decides alone. A
// filled bar of 60 by 4 px has aspect 60/5 = 12 and circularity about 0.14: 4 points, a line. At
// 40 by 4 px the aspect is 8 but the circularity about 0.21: 2 points, no line.
bool is_line_pattern(const Contour& contour, double circularity) {
  int points = 0;
  if (circularity < 0.2) points += 2;

  if (!contour.empty()) {
    const cv::Rect box = cv::boundingRect(contour);
    const double longer = std::max(box.width, box.height);
    const double shorter = std::min(box.width, box.height);
    // The added 1 tempers very thin shapes: 6 by 1 px counts as 3.0, not 6, and earns no point.
    const double aspect = longer / (shorter + 1.0);
    if (aspect > 5.0) {
      points += 2;
    } else if (aspect > 3.0) {
      points += 1;
    }
  }

  if (contour.size() >= 3) {
    Contour hull;
    cv::convexHull(contour, hull);
    const double hull_area = cv::contourArea(hull);
    // Points all on one straight line have a hull without area; the solidity test is then skipped
    // rather than dividing by zero.
    if (hull_area > 0.0) {
      const double solidity = cv::contourArea(contour) / hull_area;
      if (solidity < 0.3) {
        points += 2;
      } else if (solidity < 0.5) {
        points += 1;
      }
    }
  }
  return points >= 3;
}

// The margins are cut down to whole pixels and their borders count as inside: at width 640 and
// ratio 0.125, x from 80 to 560 is valid.
ShotType classify_spatial_zone(ShotCoord position, cv::Size frame_size, double margin_ratio) {
  const int w = frame_size.width;
  const int h = frame_size.height;
  const int margin_x = static_cast<int>(w * margin_ratio);
  const int margin_y = static_cast<int>(h * margin_ratio);
  const bool inside = margin_x <= position.x && position.x <= w - margin_x && margin_y <= position.y &&
                      position.y <= h - margin_y;
  return inside ? ShotType::VALID : ShotType::NOISE;
}

// The margin here is in pixels, and a position exactly on it is not near the edge: with width 640
// and margin 10, x = 10 and 630 pass, 9 and 631 do not.
bool is_center_near_edge(ShotCoord position, cv::Size image_size, int edge_margin) {
  const int w = image_size.width;
  const int h = image_size.height;
  return position.x < edge_margin || position.x > w - edge_margin || position.y < edge_margin ||
         position.y > h - edge_margin;
}

// Keeps values above the minimum and up to the maximum: for 10 and 20, 11 and 20 pass, 10 and 21
// do not. Values over the maximum become 0 first and fail the second step, which needs a minimum
// of at least 0.
cv::Mat threshold_channel(const cv::Mat& channel, int minimum, int maximum) {
  if (channel.empty()) return {};
  cv::Mat below_max;
  cv::threshold(channel, below_max, maximum, 255, cv::THRESH_TOZERO_INV);
  cv::Mat mask;
  cv::threshold(below_max, mask, minimum, 255, cv::THRESH_BINARY);
  return mask;
}

cv::Mat extract_laser_pixels_hsv(const cv::Mat& frame) {
  if (!is_usable_frame(frame)) return {};
  cv::Mat hsv;
  cv::cvtColor(as_bgr(frame), hsv, cv::COLOR_BGR2HSV);
  cv::Mat channels[3];
  cv::split(hsv, channels);
  // Red lies at both ends of OpenCV's hue scale, so the band in between is selected and then
  // inverted. The inversion also swaps the borders: LASER_HUE_MIN itself is kept, LASER_HUE_MAX is
  // not.
  cv::Mat hue_band = threshold_channel(channels[0], domain::LASER_HUE_MIN, domain::LASER_HUE_MAX);
  cv::Mat red_hues;
  cv::bitwise_not(hue_band, red_hues);
  const cv::Mat saturation_band =
      threshold_channel(channels[1], domain::LASER_SATURATION_MIN, domain::LASER_SATURATION_MAX);
  const cv::Mat value_band = threshold_channel(channels[2], domain::LASER_VALUE_MIN, domain::LASER_VALUE_MAX);
  cv::Mat mask;
  cv::bitwise_and(red_hues, value_band, mask);
  cv::bitwise_and(mask, saturation_band, mask);
  return mask;
}

cv::Mat extract_laser_pixels_rgb_ratio(const cv::Mat& frame) {
  if (!is_usable_frame(frame)) return {};
  const cv::Mat bgr = as_bgr(frame);
  cv::Mat mask(bgr.size(), CV_8UC1, cv::Scalar(0));
  for (int y = 0; y < bgr.rows; ++y) {
    const cv::Vec3b* row = bgr.ptr<cv::Vec3b>(y);
    uchar* out = mask.ptr<uchar>(y);
    for (int x = 0; x < bgr.cols; ++x) {
      const double b = row[x][0];
      const double g = row[x][1];
      const double r = row[x][2];
      // The added 1 keeps a limit above zero where green or blue is 0; the minimum value drops
      // dark pixels whose ratios mean little.
      if (r > domain::RED_GREEN_RATIO * (g + 1.0) && r > domain::RED_BLUE_RATIO * (b + 1.0) &&
          r > domain::RED_MIN_VALUE) {
        out[x] = 255;
      }
    }
  }
  return mask;
}

cv::Mat extract_laser_pixels(const cv::Mat& frame) {
  cv::Mat mask = extract_laser_pixels_hsv(frame);
  // A pixel counts when either test accepts it. The empty check comes first because an unusable
  // frame leaves no mask to combine.
  if (domain::USE_RGB_RATIO && !mask.empty()) cv::bitwise_or(mask, extract_laser_pixels_rgb_ratio(frame), mask);
  return mask;
}

cv::Mat extract_laser_pixels_brightness(const cv::Mat& frame, int threshold) {
  const auto grey = to_grey(frame);
  if (!grey) return {};
  cv::Mat mask;
  cv::threshold(*grey, mask, threshold, 255, cv::THRESH_BINARY);
  return mask;
}

// Starting at -1 lets a contour of zero area, such as a single pixel, still be chosen; on a tie
// the first one stays. An empty list returns index 0, so callers must rule that out before
// indexing.
LargestContour find_largest_contour(const std::vector<Contour>& contours) {
  LargestContour largest{0, -1.0};
  for (std::size_t i = 0; i < contours.size(); ++i) {
    const double area = cv::contourArea(contours[i]);
    if (area > largest.area) largest = {i, area};
  }
  return largest;
}

std::optional<ShotCoord> identify_laser_shot_coords(const cv::Mat& mask, int min_radius) {
  if (mask.empty() || mask.type() != CV_8UC1) return std::nullopt;
  std::vector<Contour> contours;
  cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  if (contours.empty()) return std::nullopt;

  const Contour& blob = contours[find_largest_contour(contours).index];
  cv::Point2f circle_center;
  float radius = 0.0F;
  cv::minEnclosingCircle(blob, circle_center, radius);
  const cv::Moments m = cv::moments(blob);
  ShotCoord position;
  // A one-pixel or one-pixel-wide blob has an outline without area, hence no centroid to divide
  // out; the enclosing circle's centre stands in. Both are cut down to whole pixels.
  if (m.m00 > 0.0) {
    position = {static_cast<int>(m.m10 / m.m00), static_cast<int>(m.m01 / m.m00)};
  } else {
    position = {static_cast<int>(circle_center.x), static_cast<int>(circle_center.y)};
  }
  // OpenCV pads the enclosing radius by about 1e-4 px; a blob whose true radius is exactly the minimum stays out.
  constexpr double radius_padding = 1e-3;
  if (radius > min_radius + radius_padding) return position;
  return std::nullopt;
}

// Pass the returned time back in as the previous shot time. A refused position leaves it
// unchanged, so repeated hits do not prolong the cooldown. With a previous time of 1000 and a
// cooldown of 100, 1100 is refused and 1101 accepted, becoming the new time.
std::pair<std::optional<ShotCoord>, std::int64_t> filter_laser_shots_at(std::optional<ShotCoord> position,
                                                                        std::int64_t previous_shot_time_ns,
                                                                        std::int64_t cooldown_ns,
                                                                        std::int64_t now_ns) {
  if (position && now_ns - previous_shot_time_ns > cooldown_ns) return {position, now_ns};
  return {std::nullopt, previous_shot_time_ns};
}

std::pair<std::optional<ShotCoord>, std::int64_t> filter_laser_shots(std::optional<ShotCoord> position,
                                                                     std::int64_t previous_shot_time_ns,
                                                                     std::int64_t cooldown_ns) {
  if (!position) return {std::nullopt, previous_shot_time_ns};
  // The time counts from the system clock's epoch, so the previous time must come from the same
  // clock.
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return filter_laser_shots_at(position, previous_shot_time_ns, cooldown_ns, now);
}

}  // namespace quelzo::domain::detection
