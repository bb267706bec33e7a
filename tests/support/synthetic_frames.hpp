#pragma once
// Synthetic camera frames for detection tests and benchmarks.
//
//   cv::Mat frame = support::FrameBuilder()               // 640 x 360, black, 8-bit blue-green-red
//                       .paper()                           // off-white card instead of black
//                       .disc({320, 180}, 300)             // bright disc whose outline area is about 300 px²
//                       .saturated_spot({300, 200}, 1600)  // saturated spot with concentric interference rings
//                       .streak({100, 100}, {200, 110})    // thin bright line
//                       .noise(6.0, 42)                    // Gaussian sensor noise, seeded
//                       .jpeg(80)                          // JPEG encode and decode, as a MJPG camera delivers
//                       .build();
//
// Steps apply in call order. Areas are outline areas as the detector measures them (the polygon through the
// boundary pixel centres, a little smaller than the pixel count). Every colour is neutral (equal channels) unless
// stated, so the grey value equals the brightness given.
#include <cstdint>

#include <opencv2/core/mat.hpp>

namespace quelzo::support {

inline constexpr int FRAME_WIDTH = 640;
inline constexpr int FRAME_HEIGHT = 360;

// Radius of a digitised disc whose outline area is `outline_area`.
double disc_radius_for_area(double outline_area);

// Every byte uniform over 0..255, reproducible for a seed: the frame a lossless codec finds hardest.
cv::Mat uniform_noise(cv::Size size, int type, std::uint64_t seed);

// Same size, type and every pixel.
bool same_pixels(const cv::Mat& a, const cv::Mat& b);

class FrameBuilder {
 public:
  explicit FrameBuilder(int width = FRAME_WIDTH, int height = FRAME_HEIGHT);

  // Uniform background of the given grey (black is 0, the start state).
  FrameBuilder& background(int level);
  // A white card under the range light: slightly warm, grey about `level`.
  FrameBuilder& paper(int level = 170);
  // Filled disc of the given brightness; the centre may be fractional.
  FrameBuilder& disc(cv::Point2d center, double area, int brightness = 255);
  // Saturated core (outline area at grey 200 about `area`), a short fall-off, then `rings` bright rings spaced
  // `ring_spacing` px apart, peaking at `ring_peak` grey and fading outwards. Pixels keep the brighter of old and new.
  FrameBuilder& saturated_spot(cv::Point2d center, double area, int rings = 4, double ring_spacing = 14.0,
                               int ring_peak = 150);
  // A straight bright line.
  FrameBuilder& streak(cv::Point from, cv::Point to, int thickness = 1, int brightness = 255);
  // Adds Gaussian noise of the given standard deviation to every channel (reproducible for a seed).
  FrameBuilder& noise(double sigma, std::uint64_t seed = 1);
  // JPEG encoding and decoding at the given quality.
  FrameBuilder& jpeg(int quality = 90);

  cv::Mat build() const;       // a copy, 8-bit blue-green-red
  cv::Mat build_grey() const;  // the same, converted to grey

 private:
  cv::Mat frame_;
};

}  // namespace quelzo::support
