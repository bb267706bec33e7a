#include "quelzo/domain/detection/frame_scan.hpp"

#include <algorithm>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

namespace quelzo::domain::detection {
namespace {

// Runs over every byte of nearly every frame. Aligned to a cache line so that its loop never straddles a fetch
// boundary, which would halve its speed whenever unrelated changes to this library move the code.
[[gnu::aligned(64)]] unsigned row_max(const uchar* p, int n) {
  int i = 0;
  unsigned best = 0;
#if CV_SIMD
  constexpr int lanes = cv::v_uint8::nlanes;
  if (n >= lanes) {
    cv::v_uint8 m = cv::vx_setzero_u8();
    for (; i + lanes <= n; i += lanes) m = cv::v_max(m, cv::vx_load(p + i));
    best = cv::v_reduce_max(m);
  }
#endif
  for (; i < n; ++i) best = std::max<unsigned>(best, p[i]);
  return best;
}

}  // namespace

bool is_usable_frame(const cv::Mat& frame) {
  if (frame.empty() || frame.dims != 2 || frame.depth() != CV_8U) return false;
  const int channels = frame.channels();
  return channels == 1 || channels == 3 || channels == 4;
}

BrightRows find_bright_rows(const cv::Mat& frame, int threshold) {
  BrightRows out;
  if (!is_usable_frame(frame)) return out;
  if (threshold < 0) return {0, frame.rows - 1};
  if (threshold >= 255) return out;
  const int row_bytes = frame.cols * frame.channels();
  const auto bright = [&](int y) { return row_max(frame.ptr<uchar>(y), row_bytes) > static_cast<unsigned>(threshold); };
  for (int y = 0; y < frame.rows; ++y) {
    if (bright(y)) {
      out.first = y;
      break;
    }
  }
  if (out.first < 0) return out;
  for (int y = frame.rows - 1; y >= out.first; --y) {
    if (bright(y)) {
      out.last = y;
      break;
    }
  }
  return out;
}

cv::Mat grey_of_rows(const cv::Mat& frame, int first, int last, cv::Mat& buffer) {
  const cv::Mat band = frame.rowRange(first, last + 1);
  if (band.channels() == 1) return band;
  cv::cvtColor(band, buffer, band.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
  return buffer;
}

cv::Mat grey_of_rows(const cv::Mat& frame, int first, int last) {
  cv::Mat grey;
  return grey_of_rows(frame, first, last, grey);
}

}  // namespace quelzo::domain::detection
