#include "quelzo/domain/detection/background_model.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "quelzo/domain/detection/frame_scan.hpp"

namespace quelzo::domain::detection {
namespace {

// The rise of each pixel of one row, its largest channel's over the reference; true when one exceeds `threshold`.
bool rise_row(const uchar* frame, const uchar* reference, uchar* out, int cols, int channels, int threshold) {
  int x = 0;
  bool any = false;
#if CV_SIMD
  constexpr int lanes = cv::v_uint8::nlanes;
  if (channels == 3) {
    const cv::v_uint8 limit = cv::vx_setall_u8(static_cast<uchar>(threshold));
    cv::v_uint8 hits = cv::vx_setzero_u8();
    for (; x + lanes <= cols; x += lanes) {
      cv::v_uint8 b, g, r, rb, rg, rr;
      cv::v_load_deinterleave(frame + 3 * x, b, g, r);
      cv::v_load_deinterleave(reference + 3 * x, rb, rg, rr);
      // Unsigned subtraction saturates at zero: only rises count.
      const cv::v_uint8 rise = cv::v_max(cv::v_max(b - rb, g - rg), r - rr);
      cv::v_store(out + x, rise);
      hits = hits | (rise > limit);
    }
    any = cv::v_check_any(hits);
  }
#endif
  for (; x < cols; ++x) {
    int rise = 0;
    for (int c = 0; c < channels; ++c) rise = std::max(rise, frame[channels * x + c] - reference[channels * x + c]);
    out[x] = static_cast<uchar>(rise);
    any = any || rise > threshold;
  }
  return any;
}

// Whether a byte of the row rose more than `threshold` over the reference: the same as a pixel's largest channel
// rising that much, without taking the pixels apart.
bool any_rise(const uchar* frame, const uchar* reference, int bytes, int threshold) {
  int i = 0;
  unsigned best = 0;
#if CV_SIMD
  constexpr int lanes = cv::v_uint8::nlanes;
  // Two running maxima, so that each step need not wait for the one before.
  cv::v_uint8 m0 = cv::vx_setzero_u8(), m1 = m0;
  for (; i + 2 * lanes <= bytes; i += 2 * lanes) {
    m0 = cv::v_max(m0, cv::vx_load(frame + i) - cv::vx_load(reference + i));
    m1 = cv::v_max(m1, cv::vx_load(frame + i + lanes) - cv::vx_load(reference + i + lanes));
  }
  for (; i + lanes <= bytes; i += lanes) m0 = cv::v_max(m0, cv::vx_load(frame + i) - cv::vx_load(reference + i));
  best = cv::v_reduce_max(cv::v_max(m0, m1));
#endif
  for (; i < bytes; ++i) best = std::max(best, static_cast<unsigned>(std::max(frame[i] - reference[i], 0)));
  return best > static_cast<unsigned>(threshold);
}

cv::Rect grown(const cv::Rect& box, int margin, cv::Size size) {
  const cv::Rect bigger(box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin);
  return bigger & cv::Rect(0, 0, size.width, size.height);
}

}  // namespace

void learn_values(const uchar* frame, std::uint16_t* background, uchar* reference, int n, int weight) {
  int i = 0;
#if CV_SIMD
  // The background's values and their steps fit 16-bit signed lanes: at most 255 * BACKGROUND_SCALE each way.
  constexpr int lanes = cv::v_uint8::nlanes;
  constexpr int half = cv::v_int16::nlanes;
  const cv::v_int16 w = cv::vx_setall_s16(static_cast<short>(weight));
  const cv::v_int16 round = cv::vx_setall_s16(BACKGROUND_SCALE / 2);
  for (; i + lanes <= n; i += lanes) {
    cv::v_uint16 lo, hi;
    cv::v_expand(cv::vx_load(frame + i), lo, hi);
    cv::v_int16 b_lo = cv::v_reinterpret_as_s16(cv::vx_load(background + i));
    cv::v_int16 b_hi = cv::v_reinterpret_as_s16(cv::vx_load(background + i + half));
    b_lo = b_lo + cv::v_mul_hi(cv::v_reinterpret_as_s16(lo << BACKGROUND_SHIFT) - b_lo, w);
    b_hi = b_hi + cv::v_mul_hi(cv::v_reinterpret_as_s16(hi << BACKGROUND_SHIFT) - b_hi, w);
    cv::v_store(background + i, cv::v_reinterpret_as_u16(b_lo));
    cv::v_store(background + i + half, cv::v_reinterpret_as_u16(b_hi));
    cv::v_store(reference + i,
                cv::v_pack_u((b_lo + round) >> BACKGROUND_SHIFT, (b_hi + round) >> BACKGROUND_SHIFT));
  }
#endif
  for (; i < n; ++i) {
    const int b = background[i];
    const int next = b + (((frame[i] << BACKGROUND_SHIFT) - b) * weight >> 16);
    background[i] = static_cast<std::uint16_t>(next);
    reference[i] = static_cast<uchar>((next + BACKGROUND_SCALE / 2) >> BACKGROUND_SHIFT);
  }
}

void BackgroundModel::reset() {
  background_.release();
  limits_.release();
  rose_last_ = false;
  reference_.release();
  risen_since_.reset();
}

void BackgroundModel::restart(const cv::Mat& frame, double timestamp) {
  frame.convertTo(background_, CV_16U, BACKGROUND_SCALE);
  frame.copyTo(reference_);
  update_limits();
  last_learned_ = timestamp;
  last_compared_ = timestamp;
  risen_since_.reset();
  frames_since_start_ = 0;
}

void BackgroundModel::learn(const cv::Mat& frame, double timestamp, const cv::Rect& risen_box) {
  const double interval = standby_ ? BACKGROUND_STANDBY_LEARN_INTERVAL_S : BACKGROUND_LEARN_INTERVAL_S;
  const double elapsed = timestamp - last_learned_;
  if (elapsed >= 0.0 && elapsed < interval) return;
  last_learned_ = timestamp;
  // A clock that went back or jumped far learns one step.
  const double step = elapsed > 0.0 ? std::min(elapsed, std::max(interval, 1.0)) : interval;
  const double alpha = 1.0 - std::exp(-step / BACKGROUND_TIME_CONSTANT_S);
  const int weight = static_cast<int>(std::lround(alpha * 65536.0));
  const bool absorb = risen_since_ && timestamp - *risen_since_ >= RISE_ABSORB_AFTER_S;
  cv::Rect kept;  // what is not learnt: where something has just risen
  if (absorb) {
    // Something rose and stayed: it is part of the scene now.
    frame(risen_box).convertTo(background_(risen_box), CV_16U, BACKGROUND_SCALE);
    risen_since_.reset();
  } else {
    kept = risen_box;
  }
  const int channels = frame.channels();
  for (int y = 0; y < frame.rows; ++y) {
    const uchar* in = frame.ptr<uchar>(y);
    auto* background = background_.ptr<std::uint16_t>(y);
    uchar* reference = reference_.ptr<uchar>(y);
    if (y < kept.y || y >= kept.y + kept.height) {
      learn_values(in, background, reference, frame.cols * channels, weight);
      continue;
    }
    const int left = kept.x * channels;
    const int right = (kept.x + kept.width) * channels;
    learn_values(in, background, reference, left, weight);
    learn_values(in + right, background + right, reference + right, frame.cols * channels - right, weight);
  }
  update_limits();
}

bool BackgroundModel::compares(const cv::Mat& frame, double timestamp) const {
  if (!standby_ || rose_last_ || background_.size() != frame.size() || background_.channels() != frame.channels())
    return true;
  const double elapsed = timestamp - last_compared_;
  return elapsed < 0.0 || elapsed >= BACKGROUND_STANDBY_COMPARE_INTERVAL_S;
}

void BackgroundModel::update_limits() { make_rise_limits(reference_, RISE_THRESHOLD, limits_); }

BackgroundModel::Result BackgroundModel::update(const cv::Mat& frame, double timestamp,
                                                const std::vector<uchar>* rows_over_limits) {
  Result result;
  if (!is_usable_frame(frame)) return result;
  if (background_.empty() || background_.size() != frame.size() || background_.channels() != frame.channels()) {
    restart(frame, timestamp);
    result.step = Step::RESTARTED;
    return result;
  }
  if (!compares(frame, timestamp)) {
    result.step = Step::SKIPPED;
    result.frames_since_start = frames_since_start_;
    return result;
  }
  last_compared_ = timestamp;
  result.frames_since_start = ++frames_since_start_;
  cv::swap(rise_, previous_rise_);
  const bool rose_before = rose_last_;
  rose_last_ = false;
  rise_.create(frame.size(), CV_8U);
  const int channels = frame.channels();
  int first = -1;
  int last = -1;
  // Most frames hold no rise at all: one cheap pass over the bytes tells, and the rise image is only made when
  // there is one.
  // The scan for bright runs may have told already which rows cannot hold one: all but their last bytes, which
  // no chunk covers, are then left alone.
  const int row_bytes = frame.cols * channels;
  const bool told = rows_over_limits != nullptr && static_cast<int>(rows_over_limits->size()) == frame.rows;
  const int unchunked = row_bytes % RISE_LIMIT_CHUNK_BYTES;
  bool risen = false;
  for (int y = 0; y < frame.rows && !risen; ++y) {
    const int skipped = told && !(*rows_over_limits)[y] ? row_bytes - unchunked : 0;
    risen = any_rise(frame.ptr<uchar>(y) + skipped, reference_.ptr<uchar>(y) + skipped, row_bytes - skipped,
                     RISE_THRESHOLD);
  }
  for (int y = 0; risen && y < frame.rows; ++y) {
    if (rise_row(frame.ptr<uchar>(y), reference_.ptr<uchar>(y), rise_.ptr<uchar>(y), frame.cols, channels,
                 RISE_THRESHOLD)) {
      if (first < 0) first = y;
      last = y;
    }
  }
  cv::Rect box;
  if (first >= 0) {
    const cv::Mat band = rise_.rowRange(first, last + 1);
    double peak = 0.0;
    cv::minMaxLoc(band, nullptr, &peak);
    // The spot is the part of the rise near its peak, as the threshold keeps the saturated core; its glow on the
    // paper around rises too.
    const double level = std::max<double>(RISE_THRESHOLD, SPOT_SHARE_OF_PEAK * peak);
    cv::threshold(band, mask_, level, 255, cv::THRESH_BINARY);
    // Webcam spots are often only a few pixels across: one pixel more around each keeps them above the smallest
    // spot area, and moves no centre.
    cv::dilate(mask_, mask_, cv::Mat());
    result.risen_px = cv::countNonZero(mask_);
    const cv::Rect in_band = cv::boundingRect(mask_);
    box = grown(in_band + cv::Point(0, first), 8, frame.size());
  }
  // A brighter exposure lifts every pixel, often by less than the threshold: noise then lifts many above it.
  const bool scene_changed = first >= 0 && (result.risen_px > SCENE_CHANGE_FRACTION * frame.total() ||
                                            cv::mean(rise_)[0] > SCENE_CHANGE_MEAN_RISE);
  if (scene_changed) {
    restart(frame, timestamp);
    result.step = Step::RESTARTED;
    result.scene_changed = true;
    return result;
  }
  if (result.risen_px > 0) {
    if (!risen_since_) risen_since_ = timestamp;
    result.step = Step::RISE;
    BrightPixels bright;
    bright.first_row = first;
    bright.mask = mask_;
    result.bright = bright;
    result.rise = rise_;
    if (rose_before) result.previous = previous_rise_;
    rose_last_ = true;
  } else {
    risen_since_.reset();
  }
  learn(frame, timestamp, box);
  return result;
}

}  // namespace quelzo::domain::detection
