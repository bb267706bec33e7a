/*
 * Builds test frames by having each step modify one 8-bit, three-channel matrix in place and hand
 * back the builder, so the result depends on call order. The background and paper fills overwrite
 * the whole frame and belong first. Discs and spots share one radial painter that only ever
 * brightens, while streaks, noise and JPEG rework what is already there. The build methods leave
 * the frame unchanged, so a chain can continue after them.
 */
#include "support/synthetic_frames.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace quelzo::support {
namespace {

uchar clamp_byte(double v) { return static_cast<uchar>(std::clamp(std::lround(v), 0L, 255L)); }

// Paints every pixel within `reach` of the centre with max(old, brightness(distance)).
template <typename Brightness>
void paint_radial(cv::Mat& frame, cv::Point2d center, double reach, Brightness brightness) {
  // The box is clipped to the frame, so a centre near or beyond the border is allowed; with no
  // overlap the loops run zero times.
  const int y0 = std::max(0, static_cast<int>(std::floor(center.y - reach)));
  const int y1 = std::min(frame.rows - 1, static_cast<int>(std::ceil(center.y + reach)));
  const int x0 = std::max(0, static_cast<int>(std::floor(center.x - reach)));
  const int x1 = std::min(frame.cols - 1, static_cast<int>(std::ceil(center.x + reach)));
  for (int y = y0; y <= y1; ++y) {
    auto* row = frame.ptr<cv::Vec3b>(y);
    for (int x = x0; x <= x1; ++x) {
      const double d = std::hypot(x - center.x, y - center.y);
      if (d > reach) continue;
      const uchar v = clamp_byte(brightness(d));
      for (int c = 0; c < 3; ++c) row[x][c] = std::max(row[x][c], v);
    }
  }
}

}  // namespace

// An area of 300 gives sqrt(95.5) + 0.5, about 10.27 px; a negative area counts as 0 and gives
// 0.5.
double disc_radius_for_area(double outline_area) {
  // The outline runs through the centres of the boundary pixels, about half a pixel inside the disc's edge.
  return std::sqrt(std::max(0.0, outline_area) / std::numbers::pi) + 0.5;
}

FrameBuilder::FrameBuilder(int width, int height) : frame_(height, width, CV_8UC3, cv::Scalar::all(0)) {}

FrameBuilder& FrameBuilder::background(int level) {
  frame_.setTo(cv::Scalar::all(std::clamp(level, 0, 255)));
  return *this;
}

// Level 170 becomes blue 162, green 170, red 174, which still converts to grey 170.
FrameBuilder& FrameBuilder::paper(int level) {
  frame_.setTo(cv::Scalar(std::clamp(level - 8, 0, 255), std::clamp(level, 0, 255), std::clamp(level + 4, 0, 255)));
  return *this;
}

FrameBuilder& FrameBuilder::disc(cv::Point2d center, double area, int brightness) {
  const double radius = disc_radius_for_area(area);
  paint_radial(frame_, center, radius, [&](double) { return brightness; });
  return *this;
}

FrameBuilder& FrameBuilder::saturated_spot(cv::Point2d center, double area, int rings, double ring_spacing,
                                           int ring_peak) {
  constexpr double falloff = 6.0;  // px from 255 down to the ring floor
  constexpr double floor_level = 40.0;
  const double at_200 = disc_radius_for_area(area);
  // The fall-off loses 215 levels over 6 px, so grey 200 lies 1.53 px outside the saturated core.
  // Area 1600 gives a grey-200 radius of 23.07 and a core of 21.53.
  const double saturated = std::max(0.0, at_200 - falloff * (255.0 - 200.0) / (255.0 - floor_level));
  const double ring_start = saturated + falloff;
  const double reach = ring_start + std::max(0, rings) * ring_spacing;
  const double decay = std::max(1.0, rings * ring_spacing);
  paint_radial(frame_, center, reach, [&](double d) {
    if (d <= saturated) return 255.0;
    if (d <= ring_start) return 255.0 - (255.0 - floor_level) * (d - saturated) / falloff;
    // Rings peak halfway between their neighbours and fade outwards, staying below the spot threshold.
    const double phase = (d - ring_start) / ring_spacing;
    // The wave is 0 at whole phases and 1 at the halves. With the defaults the first ring peaks
    // near 138 and the fourth near 67.
    const double wave = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * phase);
    const double fade = 1.0 - 0.5 * (d - ring_start) / decay;
    return floor_level * (1.0 - phase / std::max(1, rings)) + (ring_peak - floor_level) * wave * fade;
  });
  return *this;
}

// Unlike the discs, the line overwrites, so it can darken brighter pixels.
FrameBuilder& FrameBuilder::streak(cv::Point from, cv::Point to, int thickness, int brightness) {
  cv::line(frame_, from, to, cv::Scalar::all(std::clamp(brightness, 0, 255)), thickness, cv::LINE_8);
  return *this;
}

// The sum is taken in signed 16 bits so that negative noise survives; converting back saturates to
// 0..255.
FrameBuilder& FrameBuilder::noise(double sigma, std::uint64_t seed) {
  cv::Mat noise(frame_.size(), CV_16SC3);
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::NORMAL, 0.0, sigma);
  cv::Mat wide;
  frame_.convertTo(wide, CV_16SC3);
  wide += noise;
  wide.convertTo(frame_, CV_8UC3);
  return *this;
}

FrameBuilder& FrameBuilder::jpeg(int quality) {
  std::vector<uchar> bytes;
  cv::imencode(".jpg", frame_, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
  frame_ = cv::imdecode(bytes, cv::IMREAD_COLOR);
  return *this;
}

cv::Mat FrameBuilder::build() const { return frame_.clone(); }

cv::Mat FrameBuilder::build_grey() const {
  cv::Mat grey;
  cv::cvtColor(frame_, grey, cv::COLOR_BGR2GRAY);
  return grey;
}

cv::Mat uniform_noise(cv::Size size, int type, std::uint64_t seed) {
  cv::Mat frame(size, type);
  cv::RNG rng(seed);
  rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
  return frame;
}

// Size and type are compared first because cv::norm needs them to match.
bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

}  // namespace quelzo::support
