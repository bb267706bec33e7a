/*
 * Refines a rough spot centre, and finds the rings around it, by several independent image
 * measurements: fitted ellipses, votes cast along gradients, brightness averaged over circles, and
 * distances of edge pixels. Each search starts from a grey version of the image, clips its work to
 * the image bounds, and hands back an empty result or the initial centre when there is too little
 * to go on. Centres and radii are in whole pixels of the full image, so results found in a cut-out
 * region are shifted back. Scratch images and larger lookup tables are kept per thread between
 * calls, so their old contents must be overwritten before use.
 */
#include "quelzo/domain/detection/refinement.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <numeric>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <opencv2/imgproc.hpp>

#include "quelzo/domain/detector_settings.hpp"
#include "quelzo/domain/detection/filters.hpp"
#include "quelzo/domain/detection/ring_profile.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::domain::detection {
namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("domain.detection.refinement");
  return logger;
}

// floor(sqrt(n)) for n >= 0, exact.
std::int64_t isqrt(std::int64_t n) {
  // The double root can be off by one once n no longer fits a double exactly or the root rounds
  // up, so the two loops step it to the exact value.
  auto r = static_cast<std::int64_t>(std::sqrt(static_cast<double>(n)));
  while (r * r > n) --r;
  while ((r + 1) * (r + 1) <= n) ++r;
  return r;
}

double population_variance(const std::vector<double>& values) {
  if (values.empty()) return 0.0;
  const double mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
  double sum = 0.0;
  for (double v : values) sum += (v - mean) * (v - mean);
  return sum / static_cast<double>(values.size());
}

// Takes a copy because nth_element reorders it. For {4, 1, 3, 2} mid is 2 and upper is 3; the
// lower middle value is 2, so the median is 2.5.
double median_of(std::vector<double> values) {
  if (values.empty()) return 0.0;
  const std::size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  const double upper = values[mid];
  if (values.size() % 2 == 1) return upper;
  // nth_element leaves nothing larger than upper before mid, so the largest value there is the
  // lower of the two middle ones.
  const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lower + upper) / 2.0;
}

// Squared gradient magnitudes of 3 x 3 Sobel derivatives of 8-bit pixels lie below 2^21.
constexpr int SQUARED_BITS = 21;
// Splitting 21 bits into 10 high and 11 low ones keeps both histograms small, 1024 and 4097 bins,
// where a direct one would need over two million. The bound holds because 2 * 1020 * 1020 =
// 2080800 is below 2^21 = 2097152.
constexpr int LOW_BITS = 11;
constexpr int LOW_SIZE = 1 << LOW_BITS;
constexpr int HIGH_SIZE = 1 << (SQUARED_BITS - LOW_BITS);

// Counts values into four interleaved histograms (neighbouring values often share a bin, and one histogram would
// make every count wait on the previous one), then adds them up.
template <typename BinOf>
std::vector<std::uint32_t> histogram(const std::int32_t* data, std::size_t n, int size, BinOf bin_of) {
  std::vector<std::uint32_t> parts(static_cast<std::size_t>(size) * 4, 0);
  std::uint32_t* h0 = parts.data();
  std::uint32_t* h1 = h0 + size;
  std::uint32_t* h2 = h1 + size;
  std::uint32_t* h3 = h2 + size;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++h0[bin_of(data[i])];
    ++h1[bin_of(data[i + 1])];
    ++h2[bin_of(data[i + 2])];
    ++h3[bin_of(data[i + 3])];
  }
  for (; i < n; ++i) ++h0[bin_of(data[i])];
  for (int b = 0; b < size; ++b) h0[b] += h1[b] + h2[b] + h3[b];
  // The totals were gathered in the first part, so cutting the vector to one part leaves just the
  // result.
  parts.resize(static_cast<std::size_t>(size));
  return parts;
}

// The values of ranks lo and hi (0-based, lo <= hi) among n values in [0, 2^21): a histogram of the high bits finds
// the buckets holding the two ranks, a histogram of the low bits of those buckets the values. No sorting.
std::pair<std::int32_t, std::int32_t> order_statistics(const std::int32_t* data, std::size_t n, std::int64_t lo_rank,
                                                       std::int64_t hi_rank) {
  // Both ranks must be below n, otherwise the search for their bucket would run past the end of
  // the histogram.
  const std::vector<std::uint32_t> high =
      histogram(data, n, HIGH_SIZE, [](std::int32_t v) { return static_cast<std::size_t>(v >> LOW_BITS); });
  // Also reports how many values lie in lower buckets, which turns a global rank into one within
  // the bucket. With bucket counts 5 and 3, rank 6 falls in bucket 1 with 5 before it, so it is
  // rank 1 there.
  const auto bucket_of = [&](std::int64_t rank, std::int64_t& before) {
    std::size_t b = 0;
    before = 0;
    while (before + high[b] <= rank) before += high[b++];
    return static_cast<std::int32_t>(b);
  };
  std::int64_t lo_before = 0;
  std::int64_t hi_before = 0;
  const std::int32_t lo_bucket = bucket_of(lo_rank, lo_before);
  const std::int32_t hi_bucket = bucket_of(hi_rank, hi_before);
  // Low bits of the two buckets in one histogram: bins [0, LOW_SIZE) for the lower bucket, [LOW_SIZE, 2 LOW_SIZE)
  // for the upper one when it differs, one spare bin for everything else.
  const std::vector<std::uint32_t> low = histogram(data, n, 2 * LOW_SIZE + 1, [&](std::int32_t v) {
    const std::int32_t bucket = v >> LOW_BITS;
    const auto offset = static_cast<std::size_t>(v & (LOW_SIZE - 1));
    // Tested first, so that when both ranks share a bucket its values are counted in the lower
    // half. value_of picks the half by the same rule, and the two must stay in step.
    if (bucket == lo_bucket) return offset;
    if (bucket == hi_bucket) return LOW_SIZE + offset;
    return static_cast<std::size_t>(2 * LOW_SIZE);
  });
  const auto value_of = [&](std::int32_t bucket, std::int64_t rank) {
    const std::size_t base = bucket == lo_bucket ? 0 : LOW_SIZE;
    std::size_t v = 0;
    while (rank >= low[base + v]) rank -= low[base + v++];
    // Joins the bucket number, as the high bits, with the offset found in it, which restores the
    // full value without having stored it.
    return (bucket << LOW_BITS) | static_cast<std::int32_t>(v);
  };
  return {value_of(lo_bucket, lo_rank - lo_before), value_of(hi_bucket, hi_rank - hi_before)};
}

// Kept apart with non-aliasing pointers so that the compiler vectorises it.
void squared_magnitudes(const std::int16_t* __restrict dx, const std::int16_t* __restrict dy,
                        std::int32_t* __restrict out, int n) {
  for (int i = 0; i < n; ++i) out[i] = dx[i] * dx[i] + dy[i] * dy[i];
}

// A pixel with a strong gradient, in coordinates of the searched region rather than of the whole
// image.
struct Voter {
  int x;
  int y;
  float ux;  // unit gradient direction
  float uy;
};

// Scratch space that outlives a call. Sizes and values are left over from the previous region, so
// each member is resized and then refilled or cleared before it is read.
struct VotingBuffers {
  cv::Mat gx;
  cv::Mat gy;
  std::vector<std::int32_t> squared;
  std::vector<Voter> voters;
  cv::Mat votes;
  cv::Mat smoothed;
};

// floor(sqrt(dx² + dy²)) for offsets 0 <= dx, dy < side.
struct RingIndexTable {
  int side = 0;
  // Largest entry in the table, reached at the far corner: a side of 281 gives floor(sqrt(2 * 280
  // * 280)) = 395. Accumulators indexed through the table need this many bins plus one, not just
  // side.
  int max_index = 0;
  std::vector<std::uint16_t> index;
  // Steps by the table's own side, which lets a table larger than needed serve a smaller radius.
  const std::uint16_t* row(int dy) const { return index.data() + static_cast<std::size_t>(dy) * side; }
};

// Uses the exact integer root, so that a pixel at distance 5 exactly, such as offset (3, 4), lands
// in ring 5 and cannot slip into ring 4 by rounding.
RingIndexTable make_ring_index_table(int side) {
  RingIndexTable table;
  table.side = side;
  table.index.resize(static_cast<std::size_t>(side) * side);
  for (int dy = 0; dy < side; ++dy) {
    for (int dx = 0; dx < side; ++dx) {
      const auto r = static_cast<int>(isqrt(static_cast<std::int64_t>(dx) * dx + static_cast<std::int64_t>(dy) * dy));
      table.index[static_cast<std::size_t>(dy) * side + dx] = static_cast<std::uint16_t>(r);
      table.max_index = std::max(table.max_index, r);
    }
  }
  return table;
}

// The table for the default largest radius (280) is built once and serves every smaller one too.
const RingIndexTable& ring_index_table(int side) {
  static const RingIndexTable shared = make_ring_index_table(281);
  if (side <= shared.side) return shared;
  // One table per thread for larger sides, rebuilt when the side changes. A reference returned
  // from here is overwritten by the thread's next call with another side above 281.
  thread_local RingIndexTable other;
  if (other.side != side) other = make_ring_index_table(side);
  return other;
}

std::string radii_text(const std::vector<int>& radii) { return fmt::format("[{}]", fmt::join(radii, ", ")); }

}  // namespace

// --- Concentric ellipses ---------------------------------------------------------------------------------------

EllipseSearchResult detect_concentric_ellipses(const cv::Mat& image, ShotCoord initial_center,
                                               const EllipseDetectionConfig& settings) {
  const auto grey = to_grey(image);
  if (!grey) return {};
  const int w = grey->cols;
  const int h = grey->rows;
  const int x1 = std::max(0, initial_center.x - settings.search_region);
  const int y1 = std::max(0, initial_center.y - settings.search_region);
  const int x2 = std::min(w, initial_center.x + settings.search_region);
  const int y2 = std::min(h, initial_center.y + settings.search_region);
  // A centre too far outside the image leaves no overlap, and a rectangle with a negative size
  // would be refused below.
  if (x2 <= x1 || y2 <= y1) return {};
  // A copy, so that neighbourhood filters see the region's own border rather than the pixels around it.
  const cv::Mat region = (*grey)(cv::Rect(x1, y1, x2 - x1, y2 - y1)).clone();

  std::vector<std::pair<Contour, int>> tagged;
  // Keeps with each contour the threshold level that produced it. Levels are not merged, so one
  // bright shape can contribute an ellipse for each level it shows up at.
  const auto add_contours = [&](const cv::Mat& binary, int level) {
    std::vector<Contour> contours;
    cv::findContours(binary, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    for (auto& c : contours) tagged.emplace_back(std::move(c), level);
  };
  cv::Mat work;
  switch (settings.method) {
    case EllipseSearchMethod::THRESHOLD:
      for (int level : settings.threshold_levels()) {
        cv::threshold(region, work, level, 255, cv::THRESH_BINARY);
        add_contours(work, level);
      }
      break;
    case EllipseSearchMethod::CANNY:
      cv::Canny(region, work, 50, 150);
      add_contours(work, 0);
      break;
    case EllipseSearchMethod::ADAPTIVE:
      cv::adaptiveThreshold(region, work, 255, cv::ADAPTIVE_THRESH_GAUSSIAN_C, cv::THRESH_BINARY, 21, 2);
      add_contours(work, 0);
      break;
    case EllipseSearchMethod::LOG: {
      cv::Mat blurred;
      cv::Mat laplacian;
      cv::GaussianBlur(region, blurred, cv::Size(5, 5), 0);
      // Signed floating-point output keeps the negative responses, whose size the next step takes
      // as well; an 8-bit result would cut them to zero.
      cv::Laplacian(blurred, laplacian, CV_64F);
      cv::convertScaleAbs(laplacian, work);  // saturates above 255
      cv::threshold(work, work, 20, 255, cv::THRESH_BINARY);
      add_contours(work, 0);
      break;
    }
  }

  const double max_area = settings.max_area();
  const double max_dist = settings.max_dist();
  EllipseSearchResult out;
  for (const auto& [contour, level] : tagged) {
    // An ellipse fit needs at least five points.
    if (contour.size() < 5) continue;
    const double area = cv::contourArea(contour);
    if (area < settings.min_area || area > max_area) continue;
    cv::RotatedRect fit;
    try {
      fit = cv::fitEllipse(contour);
    } catch (const cv::Exception&) {
      // A contour that cannot be fitted is dropped, and the search goes on with the rest.
      continue;
    }
    if (!std::isfinite(fit.center.x) || !std::isfinite(fit.center.y) || !std::isfinite(fit.size.width) ||
        !std::isfinite(fit.size.height)) {
      continue;
    }
    // The fit is in region coordinates; adding the region's corner makes it comparable with the
    // initial centre and valid for the caller.
    const cv::Point2d center(fit.center.x + x1, fit.center.y + y1);
    if (std::hypot(center.x - initial_center.x, center.y - initial_center.y) > max_dist) continue;
    const double major = std::max(fit.size.width, fit.size.height);
    const double minor = std::min(fit.size.width, fit.size.height);
    // The lower bound on minor comes first and keeps the ratio from dividing by zero.
    if (minor < 1.0 || major / minor > settings.max_aspect_ratio) continue;
    // The fit gives full axis lengths, while the result stores half axes.
    out.ellipses.push_back({center, {fit.size.width / 2.0, fit.size.height / 2.0}, fit.angle, level});
  }
  if (out.ellipses.empty()) return out;

  double sum_w = 0.0;
  double sum_x = 0.0;
  double sum_y = 0.0;
  for (const auto& e : out.ellipses) {
    // Small ellipses pull harder on the mean: half axes of 4 and 4 weigh 1/9, those of 20 and 20
    // only 1/41.
    const double weight = 1.0 / (1.0 + e.axes.first + e.axes.second);
    sum_w += weight;
    sum_x += weight * e.center.x;
    sum_y += weight * e.center.y;
  }
  // Set exactly when at least one ellipse was accepted. refine_large_spot relies on this to decide
  // whether to fall back to gradient voting.
  out.center = ShotCoord{static_cast<int>(sum_x / sum_w), static_cast<int>(sum_y / sum_w)};
  if constexpr (domain::DEBUG_DETECTION_ENABLED) {
    log()->debug("[ELLIPSES] Found {} ellipses (method={}), refined center: {}", out.ellipses.size(),
                 to_string(settings.method), format_coord(*out.center));
  }
  return out;
}

// --- Gradient voting -------------------------------------------------------------------------------------------

CenterEstimate find_center_by_gradient_voting(const cv::Mat& image, ShotCoord initial_center, int search_radius) {
  // Confidence 0 marks a failed search; refine_large_spot takes the voted centre only above 0.1.
  const CenterEstimate none{initial_center, 0.0};
  const auto grey = to_grey(image);
  if (!grey) return none;
  const int w = grey->cols;
  const int h = grey->rows;
  const int x1 = std::max(0, initial_center.x - search_radius);
  const int x2 = std::min(w, initial_center.x + search_radius);
  const int y1 = std::max(0, initial_center.y - search_radius);
  const int y2 = std::min(h, initial_center.y + search_radius);
  if (y2 - y1 < 20 || x2 - x1 < 20) return none;
  // A view into the image, not a copy; the isolated border mode below keeps the derivatives from
  // reading pixels outside it.
  const cv::Mat region = (*grey)(cv::Rect(x1, y1, x2 - x1, y2 - y1));

  // 3 x 3 Sobel derivatives of 8-bit pixels are integers within +-1020, so 16-bit derivatives and their 32-bit
  // squared magnitude hold them exactly; the magnitude is a monotone function of the squared magnitude, so ranks
  // and thresholds can be taken on the integers.
  constexpr int border = cv::BORDER_REFLECT_101 | cv::BORDER_ISOLATED;
  // Per-thread buffers: this runs at frame rate, and fresh buffers of this size would cost a round trip to the
  // system allocator (and its page faults) on every call.
  thread_local VotingBuffers buffers;
  cv::Mat& gx = buffers.gx;
  cv::Mat& gy = buffers.gy;
  cv::Sobel(region, gx, CV_16S, 1, 0, 3, 1.0, 0.0, border);
  cv::Sobel(region, gy, CV_16S, 0, 1, 3, 1.0, 0.0, border);
  const int rw = region.cols;
  const int rh = region.rows;
  const std::size_t n_all = static_cast<std::size_t>(rw) * rh;
  std::vector<std::int32_t>& squared = buffers.squared;
  // Resizing does not clear old values, but the loop below writes each of the n_all cells.
  squared.resize(n_all);
  for (int y = 0; y < rh; ++y) {
    squared_magnitudes(gx.ptr<std::int16_t>(y), gy.ptr<std::int16_t>(y),
                       squared.data() + static_cast<std::size_t>(y) * rw, rw);
  }
  const auto magnitude_of = [](std::int32_t q) { return std::sqrt(static_cast<float>(q)); };

  // 90th percentile of the magnitudes, interpolated linearly between ranks.
  const double rank = 0.9 * static_cast<double>(n_all - 1);
  // With 400 pixels the rank is 0.9 * 399 = 359.1, so the threshold lies a tenth of the way from
  // the value of rank 359 to that of rank 360.
  const auto lo_rank = static_cast<std::int64_t>(std::floor(rank));
  const auto hi_rank = std::min<std::int64_t>(lo_rank + 1, static_cast<std::int64_t>(n_all) - 1);
  const auto [q_lo, q_hi] = order_statistics(squared.data(), n_all, lo_rank, hi_rank);
  const double m_lo = magnitude_of(q_lo);
  const double m_hi = magnitude_of(q_hi);
  // Interpolates between magnitudes, not between their squares, which would give a different
  // threshold.
  const double threshold = m_lo + (m_hi - m_lo) * (rank - static_cast<double>(lo_rank));
  // The smallest squared magnitude whose magnitude lies strictly above the threshold.
  auto q_strong = static_cast<std::int32_t>(std::max(0.0, std::floor(threshold * threshold) - 2.0));
  while (static_cast<double>(magnitude_of(q_strong)) <= threshold) ++q_strong;
  // In a flat region the threshold is 0 and q_strong ends at 1; the floor of 2 then still keeps
  // out magnitude 1, so that near-flat noise casts no votes.
  const std::int32_t q_kept = std::max(q_strong, 2);  // magnitude above 1 too

  int strong = 0;
  std::vector<Voter>& voters = buffers.voters;
  voters.clear();
  for (int y = 0; y < rh; ++y) {
    const std::int32_t* row = squared.data() + static_cast<std::size_t>(y) * rw;
    for (int x = 0; x < rw; ++x) {
      const std::int32_t q = row[x];
      if (q < q_strong) continue;
      ++strong;
      if (q < q_kept) continue;
      const float magnitude = magnitude_of(q);
      // Dividing by the magnitude gives a unit direction. It cannot be zero here, since q is at
      // least 2.
      voters.push_back({x, y, gx.ptr<std::int16_t>(y)[x] / magnitude, gy.ptr<std::int16_t>(y)[x] / magnitude});
    }
  }
  if (strong < 10) return none;
  const auto n = static_cast<int>(voters.size());
  if (n < 10) return none;

  cv::Mat& votes = buffers.votes;
  // create reuses memory of matching size with its old votes in it, so the clearing that follows
  // is needed. A freshly created matrix is continuous, which permits the flat indexing through
  // cells.
  votes.create(rh, rw, CV_32S);
  votes.setTo(cv::Scalar(0));
  auto* cells = votes.ptr<std::int32_t>();
  // Rays start at 20 and go in steps of 10, so at the cap of 120 a pixel casts at most ten votes,
  // at 20 to 110. A search radius of 20 or less casts none, and the search then fails.
  const int max_distance = std::min(search_radius, 120);
  std::int64_t cast = 0;
  // Votes go along the gradient only, towards brighter pixels, so the rim of a bright round spot
  // votes into the spot and its rays cross near the centre.
  for (const Voter& v : voters) {
    // Along one ray both coordinates move monotonically, so the first vote outside the region ends the ray.
    for (int d = 20; d < max_distance; d += 10) {
      const auto vx = static_cast<int>(v.x + static_cast<double>(v.ux * static_cast<float>(d)));
      const auto vy = static_cast<int>(v.y + static_cast<double>(v.uy * static_cast<float>(d)));
      if (vx < 0 || vx >= rw || vy < 0 || vy >= rh) break;
      ++cells[static_cast<std::size_t>(vy) * rw + vx];
      ++cast;
    }
  }
  if (cast == 0) return none;

  cv::Mat& smoothed = buffers.smoothed;
  // Rays from a real rim seldom meet in one pixel; the blur adds up votes that fall close
  // together, so the peak marks a cluster.
  votes.convertTo(smoothed, CV_32F);
  cv::GaussianBlur(smoothed, smoothed, cv::Size(7, 7), 0);
  double peak = 0.0;
  cv::minMaxLoc(smoothed, nullptr, &peak);
  cv::Point peak_at(0, 0);
  // The peak comes from this very float image, so converting it back is exact and the equality
  // test below is sure to find it. Among equal peaks the first in row order wins.
  const auto peak_value = static_cast<float>(peak);
  bool found = false;
  for (int y = 0; y < rh && !found; ++y) {
    const float* row = smoothed.ptr<float>(y);
    for (int x = 0; x < rw; ++x) {
      if (row[x] == peak_value) {
        peak_at = {x, y};
        found = true;
        break;
      }
    }
  }
  // Relates the peak to the number of voters: with 400 voters the divisor is 21, so a smoothed
  // peak of 10.5 gives 0.5.
  const double confidence = std::min(1.0, peak / (0.05 * n + 1.0));
  const ShotCoord center{x1 + peak_at.x, y1 + peak_at.y};
  if constexpr (domain::DEBUG_DETECTION_ENABLED) {
    log()->debug("[GRADIENT VOTING] Found center {} with confidence {:.2f} (peak_votes={:.0f}, gradient_pixels={})",
                 format_coord(center), confidence, peak, n);
  }
  return {center, confidence};
}

// --- Interference rings ----------------------------------------------------------------------------------------

// Aligned to a cache line so that the placement of its hot loops, and with it their speed (measured 5-10 %), does
// not move with unrelated changes elsewhere in this library.
[[gnu::aligned(64)]] RingProfile compute_ring_profile(const cv::Mat& grey, ShotCoord center, int limit) {
  if (grey.empty() || grey.type() != CV_8UC1 || limit < 0) return {};
  const int w = grey.cols;
  const int h = grey.rows;
  // One pass over the pixels within the largest radius. The ring index depends on |dx| and |dy| only, so the four
  // quadrants around the centre are first folded onto one (sum and pixel count per offset), then each offset adds
  // its folded sum to its ring, the index coming from a table of floor(sqrt(dx² + dy²)).
  const int side = limit + 1;  // offsets 0..limit along each axis can still have index <= limit
  const RingIndexTable& table = ring_index_table(side);
  const int cx = center.x;
  const int cy = center.y;
  // The farthest column offset that still touches the image, plus one: for w = 100 and cx = 30
  // that is max(31, 70) = 70, offsets 0 to 69. It becomes 0 when limit is reached by nothing, and
  // a centre outside the image is allowed.
  const int fold_w = std::clamp(std::max(cx + 1, w - cx), 0, side);
  const int fold_h = std::clamp(std::max(cy + 1, h - cy), 0, side);
  // Four bytes at most meet in one cell, one per quadrant, so its sum stays within 1020 and fits
  // 16 bits.
  std::vector<std::uint16_t> folded(static_cast<std::size_t>(fold_w));
  std::vector<std::uint8_t> folded_count(static_cast<std::size_t>(fold_w));
  // Two interleaved accumulators, so that neighbouring offsets of the same ring do not wait on each other.
  const std::size_t index_bound = static_cast<std::size_t>(table.max_index) + 1;
  std::vector<std::uint32_t> sums_a(index_bound, 0);
  std::vector<std::uint32_t> sums_b(index_bound, 0);
  std::vector<std::uint32_t> counts_a(index_bound, 0);
  std::vector<std::uint32_t> counts_b(index_bound, 0);
  for (int ady = 0; ady < fold_h; ++ady) {
    std::fill(folded.begin(), folded.end(), 0);
    std::fill(folded_count.begin(), folded_count.end(), 0);
    const int rows[2] = {cy + ady, cy - ady};
    // With ady = 0 both entries name the centre row, which must be added only once.
    for (int k = 0; k < (ady == 0 ? 1 : 2); ++k) {
      const int y = rows[k];
      if (y < 0 || y >= h) continue;
      const uchar* row = grey.ptr<uchar>(y);
      // Right half: dx = 0, 1, ...; left half: dx = -1, -2, ...
      const int right_from = std::max(0, -cx);
      // Together with right_from this keeps cx + adx within the row even when the centre lies left
      // of the image or beyond its right edge.
      const int right_to = std::min(fold_w, w - cx);
      for (int adx = right_from; adx < right_to; ++adx) {
        folded[adx] += row[cx + adx];
        ++folded_count[adx];
      }
      // Starts at 1 because the right half already took the centre column; a centre past the right
      // edge starts later, at the first offset inside the row.
      const int left_from = std::max(1, cx - (w - 1));
      const int left_to = std::min(fold_w, cx + 1);
      for (int adx = left_from; adx < left_to; ++adx) {
        folded[adx] += row[cx - adx];
        ++folded_count[adx];
      }
    }
    const std::uint16_t* index = table.row(ady);
    int adx = 0;
    for (; adx + 1 < fold_w; adx += 2) {
      sums_a[index[adx]] += folded[adx];
      counts_a[index[adx]] += folded_count[adx];
      sums_b[index[adx + 1]] += folded[adx + 1];
      counts_b[index[adx + 1]] += folded_count[adx + 1];
    }
    for (; adx < fold_w; ++adx) {
      sums_a[index[adx]] += folded[adx];
      counts_a[index[adx]] += folded_count[adx];
    }
  }
  // Offsets near the corner of the square have indices above limit. They were accumulated with the
  // rest and are dropped here, where only rings 0 to limit are read.
  std::vector<std::int64_t> sums(static_cast<std::size_t>(limit) + 1, 0);
  std::vector<std::int64_t> counts(static_cast<std::size_t>(limit) + 1, 0);
  for (int r = 0; r <= limit; ++r) {
    sums[r] = static_cast<std::int64_t>(sums_a[r]) + sums_b[r];
    counts[r] = static_cast<std::int64_t>(counts_a[r]) + counts_b[r];
  }

  RingProfile out;
  std::vector<double>& profile = out.profile;
  std::vector<double>& coverage = out.coverage;
  profile.reserve(static_cast<std::size_t>(limit) + 1);
  coverage.reserve(static_cast<std::size_t>(limit) + 1);
  for (int r = 0; r <= limit; ++r) {
    const std::int64_t count = counts[static_cast<std::size_t>(r)];
    if (count > 0) {
      // A ring counts as complete at floor(2 * pi * r) pixels, 62 for r = 10. A ring cut by the
      // image border gets a proportionally lower coverage, capped at 1.
      const double expected = r > 0 ? std::max(1.0, std::floor(2.0 * std::numbers::pi * r)) : 1.0;
      profile.push_back(static_cast<double>(sums[static_cast<std::size_t>(r)]) / static_cast<double>(count));
      coverage.push_back(std::min(1.0, static_cast<double>(count) / expected));
    } else {
      // An empty ring past radius 20 that follows one with under a tenth of its pixels means the
      // image has run out, so the profile ends early and may be shorter than limit + 1. Other
      // empty rings are stored as zero to keep index and radius equal.
      if (r > 20 && coverage[static_cast<std::size_t>(r - 1)] < 0.1) break;
      profile.push_back(0.0);
      coverage.push_back(0.0);
    }
  }
  return out;
}

// Treats rings as steep places in the mean brightness by radius: the profile is smoothed, its
// slope is corrected for partly visible rings, and local slope maxima are then filtered by
// strength, spacing and local amplitude. The centre is taken as given and copied into each ring,
// so a wrong centre blurs the profile and hides rings.
std::vector<DetectedRing> detect_interference_rings(const cv::Mat& image, ShotCoord center, int max_radius,
                                                    double gradient_threshold, int min_ring_spacing,
                                                    int smoothing_kernel, bool adaptive_threshold,
                                                    double min_amplitude) {
  const auto grey = to_grey(image);
  if (!grey) return {};
  const int w = grey->cols;
  const int h = grey->rows;
  const auto diagonal = static_cast<int>(std::sqrt(static_cast<double>(w) * w + static_cast<double>(h) * h));
  const int limit = std::min(max_radius, diagonal);
  // From here on the profile of a grey image has at least 21 entries, since its early end applies
  // only past radius 20. That keeps the extremes below defined and length - 1 above zero.
  if (limit < 20) return {};

  const RingProfile ring_profile = compute_ring_profile(*grey, center, limit);
  const std::vector<double>& profile = ring_profile.profile;
  const std::vector<double>& coverage = ring_profile.coverage;
  const int length = static_cast<int>(profile.size());

  // Centred moving average, values beyond the profile counting as zero.
  const int kernel = std::max(1, smoothing_kernel);
  // An even kernel takes its extra value from the inner side: 4 reaches one ahead and two behind,
  // 5 reaches two each way.
  const int ahead = (kernel - 1) / 2;
  const int behind = kernel - 1 - ahead;
  std::vector<double> prefix(static_cast<std::size_t>(length) + 1, 0.0);
  // Prefix sums turn each window into one subtraction, whatever the kernel size.
  for (int i = 0; i < length; ++i) prefix[i + 1] = prefix[i] + profile[i];
  std::vector<double> smoothed(static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i) {
    const int lo = std::max(0, i - behind);
    const int hi = std::min(length - 1, i + ahead);
    // Divides by the full kernel even where the window is cut, which is what makes the values
    // beyond the ends count as zero.
    smoothed[i] = (prefix[hi + 1] - prefix[lo]) / kernel;
  }
  const auto [min_it, max_it] = std::minmax_element(smoothed.begin(), smoothed.end());
  const double contrast = *max_it - *min_it;

  std::vector<double> gn(static_cast<std::size_t>(std::max(0, length - 1)));
  // Raises the slope of partly visible rings: full coverage divides by 1.3, a coverage of 0.2 by
  // 0.5. The added 0.3 also keeps the division finite when a ring has no pixels.
  for (int r = 0; r + 1 < length; ++r) gn[r] = std::abs(smoothed[r + 1] - smoothed[r]) / (coverage[r] + 0.3);

  std::vector<int> maxima;
  // The bounds keep r - 3 and r + 3 inside gn, which is one entry shorter than the profile, and
  // leave out the ends, where smoothing with zeros makes false slopes.
  for (int r = 5; r <= length - 7; ++r) {
    bool is_max = gn[r] > 0.1;
    // Equal neighbours are allowed, so a flat top gives several maxima; the spacing rule further
    // down thins them out.
    for (int k = 1; k <= 3 && is_max; ++k) is_max = gn[r] >= gn[r - k] && gn[r] >= gn[r + k];
    if (is_max) maxima.push_back(r);
  }
  // Strongest first, so that the spacing rule keeps the best of each cluster. The stable sort
  // leaves the smaller radius ahead among equals.
  std::stable_sort(maxima.begin(), maxima.end(), [&](int a, int b) { return gn[a] > gn[b]; });

  double threshold = gradient_threshold;
  if (adaptive_threshold && !maxima.empty()) {
    // Replaces gradient_threshold altogether. A median slope of 0.4 and a contrast of 90 give
    // min(1.2, 0.9) = 0.9, and the result does not fall below 0.5.
    threshold = std::max(0.5, std::min(3.0 * median_of(gn), 0.01 * contrast));
  }

  std::vector<int> kept;
  for (int r : maxima) {
    if (coverage[r] < 0.15) continue;
    // The demand falls linearly with the radius, to 40 % at the outer end: with a threshold of 1
    // and 101 entries, radius 50 needs 0.7.
    if (gn[r] < threshold * (1.0 - 0.6 * r / (length - 1))) continue;
    bool close = false;
    for (int& existing : kept) {
      if (std::abs(r - existing) <= min_ring_spacing) {
        if (gn[r] > gn[existing]) existing = r;
        close = true;
        break;
      }
    }
    if (!close) kept.push_back(r);
  }
  std::sort(kept.begin(), kept.end());

  std::vector<int> radii;
  for (int r : kept) {
    // With this much contrast over the whole profile the local amplitude is not tested.
    if (contrast > 80.0) {
      radii.push_back(r);
      continue;
    }
    const int lo = std::max(0, r - 10);
    // The end is exclusive, so the window covers r - 10 to r + 9, cut to the profile.
    const int hi = std::min(length, r + 10);
    const auto [lo_it, hi_it] = std::minmax_element(smoothed.begin() + lo, smoothed.begin() + hi);
    // The required swing shrinks outwards, to nearly half at the end: a min_amplitude of 10 with
    // 100 entries asks for 8 at radius 40.
    if (*hi_it - *lo_it >= min_amplitude * (1.0 - 0.5 * r / length)) radii.push_back(r);
  }

  std::vector<DetectedRing> rings;
  rings.reserve(radii.size());
  for (int r : radii) rings.push_back({r, center});
  if constexpr (domain::DEBUG_DETECTION_ENABLED) {
    if (!rings.empty()) {
      log()->debug("[RINGS] Found {} interference rings at radii: {} (threshold={:.2f})", rings.size(),
                   radii_text(radii), threshold);
    }
  }
  return rings;
}

// --- Arcs by edge ----------------------------------------------------------------------------------------------

ArcSearchResult detect_arcs_by_edge(const cv::Mat& image, ShotCoord initial_center, int max_radius,
                                    int min_arc_length) {
  const ArcSearchResult none{{}, initial_center, 0.0};
  const auto grey = to_grey(image);
  if (!grey || max_radius < 0) return none;

  // Counting the 256 grey values gives the median without sorting the pixels.
  int histogram[256] = {};
  for (int y = 0; y < grey->rows; ++y) {
    const uchar* row = grey->ptr<uchar>(y);
    for (int x = 0; x < grey->cols; ++x) ++histogram[row[x]];
  }
  const auto total = static_cast<std::int64_t>(grey->total());
  const auto value_at_rank = [&](std::int64_t rank) {
    std::int64_t seen = 0;
    for (int v = 0; v < 256; ++v) {
      seen += histogram[v];
      // Ranks count from 0, so the value of a rank is the first whose running total exceeds it.
      if (seen > rank) return v;
    }
    return 255;
  };
  const double median = total % 2 == 1 ? value_at_rank(total / 2)
                                       : (value_at_rank(total / 2 - 1) + value_at_rank(total / 2)) / 2.0;
  cv::Mat edges;
  // The edge thresholds follow the image's own brightness: a median of 100 gives about 67 and 133.
  cv::Canny(*grey, edges, static_cast<int>(std::max(0.0, 0.67 * median)),
            static_cast<int>(std::min(255.0, 1.33 * median)));
  std::vector<cv::Point> pixels;
  cv::findNonZero(edges, pixels);
  if (pixels.size() < 50) return none;

  std::vector<double> distances(pixels.size());
  std::vector<int> bins(static_cast<std::size_t>(max_radius) + 1, 0);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    distances[i] = std::hypot(pixels[i].x - initial_center.x, pixels[i].y - initial_center.y);
    // The last bin also gathers the pixels beyond max_radius, so that the index stays in range.
    ++bins[static_cast<std::size_t>(std::clamp(static_cast<int>(distances[i]), 0, max_radius))];
  }

  std::vector<int> arcs;
  // These bounds keep r - 5 and r + 5 within the bins.
  for (int r = 10; r <= max_radius - 5; ++r) {
    if (bins[r] < min_arc_length) continue;
    bool peak = true;
    for (int k = 1; k <= 5 && peak; ++k) peak = bins[r] >= bins[r - k] && bins[r] >= bins[r + k];
    if (!peak) continue;
    int near = 0;
    double min_angle = std::numeric_limits<double>::infinity();
    double max_angle = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      if (std::abs(distances[i] - r) > 2.0) continue;
      ++near;
      const double angle = std::atan2(pixels[i].y - initial_center.y, pixels[i].x - initial_center.x);
      min_angle = std::min(min_angle, angle);
      max_angle = std::max(max_angle, angle);
    }
    // Besides enough pixels near the radius, the angles must spread over 0.52 radians, about 30
    // degrees, so that a short dense clump is not taken for an arc.
    if (near >= min_arc_length && max_angle - min_angle >= 0.52) arcs.push_back(r);
  }
  if (arcs.empty()) return none;

  double best_score = std::numeric_limits<double>::infinity();
  ShotCoord best = initial_center;
  std::vector<double> near;
  // Tries 21 x 21 shifted centres and remeasures the distances from each one. At the true centre
  // of an arc its pixels are all equally far away, so the lowest mean variance of distance wins.
  for (int dx = -20; dx <= 20; dx += 2) {
    for (int dy = -20; dy <= 20; dy += 2) {
      const int tx = initial_center.x + dx;
      const int ty = initial_center.y + dy;
      std::vector<double> to_test(pixels.size());
      for (std::size_t i = 0; i < pixels.size(); ++i) to_test[i] = std::hypot(pixels[i].x - tx, pixels[i].y - ty);
      double variance_sum = 0.0;
      int used = 0;
      for (int r : arcs) {
        near.clear();
        for (double d : to_test) {
          if (std::abs(d - r) <= 5.0) near.push_back(d);
        }
        // Too few pixels would give a small variance by chance, so such an arc does not count for
        // this candidate.
        if (near.size() > 10) {
          variance_sum += population_variance(near);
          ++used;
        }
      }
      if (used == 0) continue;
      const double score = variance_sum / used;
      if (score < best_score) {
        best_score = score;
        best = {tx, ty};
      }
    }
  }
  // Two arcs with a mean variance of 1 give 0.5 / 2 = 0.25; from four arcs on only the variance
  // lowers it. If no candidate could be scored, best_score is still infinite and the confidence is
  // 0.
  const double confidence = std::isfinite(best_score)
                                ? std::min(1.0, static_cast<double>(arcs.size()) / 4.0) / (1.0 + best_score)
                                : 0.0;
  if constexpr (domain::DEBUG_DETECTION_ENABLED) {
    log()->debug("[ARCS] Edge detection found {} arcs at radii: {}", arcs.size(), radii_text(arcs));
  }
  return {arcs, best, confidence};
}

// --- Radial profile --------------------------------------------------------------------------------------------

std::vector<double> compute_radial_profile(const cv::Mat& image, ShotCoord center, int max_radius) {
  const auto grey = to_grey(image);
  if (!grey) return {};
  const int w = grey->cols;
  const int h = grey->rows;
  // The largest radius whose square lies wholly inside the image, so the loops below need no
  // bounds checks. A centre outside the image makes it negative and ends the call.
  const int limit = std::min({max_radius, center.x, center.y, w - center.x - 1, h - center.y - 1});
  if (limit < 5) return {};
  // Radius r holds the distances [r - 0.5, r + 0.5): r*r - r + 1 <= d2 <= r*r + r in integers.
  std::vector<std::int64_t> sums(static_cast<std::size_t>(limit), 0);
  std::vector<std::int64_t> counts(static_cast<std::size_t>(limit), 0);
  for (int y = center.y - limit; y <= center.y + limit; ++y) {
    const uchar* row = grey->ptr<uchar>(y);
    const std::int64_t dy = y - center.y;
    for (int x = center.x - limit; x <= center.x + limit; ++x) {
      const std::int64_t dx = x - center.x;
      const std::int64_t d2 = dx * dx + dy * dy;
      std::int64_t r = isqrt(d2);
      // A d2 of 6 stays at radius 2, since 2 * 2 + 2 = 6, while 7 (distance 2.65) moves up to 3.
      if (d2 > r * r + r) ++r;  // distance at or past r + 0.5
      // The centre pixel is left out, so entry 0 of the result is radius 1 and the result has
      // limit - 1 entries.
      if (r < 1 || r >= limit) continue;
      sums[static_cast<std::size_t>(r)] += row[x];
      ++counts[static_cast<std::size_t>(r)];
    }
  }
  std::vector<double> profile;
  profile.reserve(static_cast<std::size_t>(limit) - 1);
  for (int r = 1; r < limit; ++r) {
    profile.push_back(counts[r] > 0 ? static_cast<double>(sums[r]) / static_cast<double>(counts[r]) : 0.0);
  }
  return profile;
}

ShotCoord find_center_from_radial_profile(const cv::Mat& image, ShotCoord initial_center, int search_radius) {
  const auto grey = to_grey(image);
  if (!grey) return initial_center;
  const int w = grey->cols;
  const int h = grey->rows;
  double best_score = -std::numeric_limits<double>::infinity();
  ShotCoord best = initial_center;
  for (int dx = -search_radius; dx <= search_radius; dx += 2) {
    for (int dy = -search_radius; dy <= search_radius; dy += 2) {
      const int x = initial_center.x + dx;
      const int y = initial_center.y + dy;
      if (x < 10 || x >= w - 10 || y < 10 || y >= h - 10) continue;
      // The radius is cut by the nearest image border: a candidate 10 px from the edge yields 9
      // values and is skipped by the next test.
      const std::vector<double> profile = compute_radial_profile(*grey, {x, y}, 30);
      if (profile.size() < 10) continue;
      std::vector<double> steps(profile.size() - 1);
      for (std::size_t i = 0; i + 1 < profile.size(); ++i) steps[i] = profile[i + 1] - profile[i];
      const double mean = std::accumulate(profile.begin(), profile.end(), 0.0) / static_cast<double>(profile.size());
      // Favours a profile that changes evenly and is brighter at the centre than on average: equal
      // steps, a first value of 200 and a mean of 99 score 2.
      const double score = 1.0 / (1.0 + population_variance(steps)) * profile[0] / (mean + 1.0);
      if (score > best_score) {
        best_score = score;
        best = {x, y};
      }
    }
  }
  return best;
}

// --- Refinement with known rings -------------------------------------------------------------------------------

CenterEstimate refine_center_with_rings(const cv::Mat& image, ShotCoord initial_center,
                                        const std::vector<int>& ring_radii, int search_radius, int step) {
  const CenterEstimate none{initial_center, 0.0};
  const auto grey = to_grey(image);
  // A step of zero or less would keep the grid loops from ending.
  if (ring_radii.empty() || !grey || step <= 0 || search_radius < 0) return none;
  const int w = grey->cols;
  const int h = grey->rows;
  double best_score = -std::numeric_limits<double>::infinity();
  ShotCoord best = initial_center;
  for (int dx = -search_radius; dx <= search_radius; dx += step) {
    for (int dy = -search_radius; dy <= search_radius; dy += step) {
      const int x = initial_center.x + dx;
      const int y = initial_center.y + dy;
      if (x < 10 || x >= w - 10 || y < 10 || y >= h - 10) continue;
      double uniformity_sum = 0.0;
      int used = 0;
      for (int radius : ring_radii) {
        if (radius + 2 < 0) continue;
        // |distance - radius| <= 2 in integers.
        const std::int64_t inner = radius - 2 > 0 ? static_cast<std::int64_t>(radius - 2) * (radius - 2) : 0;
        // For radius 10 the squared distances 64 to 144 belong to the ring. Up to radius 2 the
        // inner bound is 0 and the ring is a full disc.
        const std::int64_t outer = static_cast<std::int64_t>(radius + 2) * (radius + 2);
        std::int64_t count = 0;
        double sum = 0.0;
        double sum_sq = 0.0;
        for (int py = std::max(0, y - radius - 2); py <= std::min(h - 1, y + radius + 2); ++py) {
          const uchar* row = grey->ptr<uchar>(py);
          const std::int64_t ddy = py - y;
          for (int px = std::max(0, x - radius - 2); px <= std::min(w - 1, x + radius + 2); ++px) {
            const std::int64_t ddx = px - x;
            const std::int64_t d2 = ddx * ddx + ddy * ddy;
            if (d2 < inner || d2 > outer) continue;
            const double v = row[px];
            ++count;
            sum += v;
            sum_sq += v * v;
          }
        }
        if (count < 10) continue;
        const double coverage =
            static_cast<double>(count) / std::max(1.0, std::floor(4.0 * std::numbers::pi * radius));
        // For radius 10 the divisor is 125, so a ring with fewer than 38 of its pixels inside the
        // image is left out of the score.
        if (coverage < 0.3) continue;
        const double mean = sum / static_cast<double>(count);
        // The spread is divided by the mean below, which an all-black ring would make zero.
        if (mean == 0.0) continue;
        // Rounding can push the difference slightly below zero on an even ring; the clamp keeps
        // the root defined.
        const double variance = std::max(0.0, sum_sq / static_cast<double>(count) - mean * mean);
        // Scores how even the ring is relative to its brightness: a mean of 100 with a deviation
        // of 25 divides the coverage by 1.25.
        uniformity_sum += coverage / (1.0 + std::sqrt(variance) / mean);
        ++used;
      }
      if (used == 0) continue;
      const double offset = std::sqrt(static_cast<double>(dx * dx + dy * dy));
      // Takes off a tenth at an offset of search_radius, so that of two similar candidates the one
      // nearer the start wins. A radius of 0 tests only the start and must not be divided by.
      const double score = uniformity_sum / used * (search_radius > 0 ? 1.0 - 0.1 * offset / search_radius : 1.0);
      if (score > best_score) {
        best_score = score;
        best = {x, y};
      }
    }
  }
  // When no candidate had a usable ring, best_score is still minus infinity, and the initial
  // centre is returned with confidence 0.
  const double confidence = best_score > 0.0 ? std::min(1.0, best_score) : 0.0;
  return {best, confidence};
}

}  // namespace quelzo::domain::detection
