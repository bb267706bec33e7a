#include "backend/domain/detection/refinement.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <numeric>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <opencv2/imgproc.hpp>

#include "backend/config.hpp"
#include "backend/domain/detection/filters.hpp"
#include "backend/logging.hpp"

namespace quelzo::domain::detection {
namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("domain.detection.refinement");
  return logger;
}

// floor(sqrt(n)) for n >= 0, exact.
std::int64_t isqrt(std::int64_t n) {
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

double median_of(std::vector<double> values) {
  if (values.empty()) return 0.0;
  const std::size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  const double upper = values[mid];
  if (values.size() % 2 == 1) return upper;
  const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lower + upper) / 2.0;
}

// The value at fraction q (0-1) of the sorted values, interpolating linearly between neighbouring ranks.
// A coarse histogram finds the two ranks' bins, so only the values of those bins are ordered.
double percentile_of(const cv::Mat& values, double q) {
  CV_Assert(values.type() == CV_32FC1 && values.isContinuous());
  const auto n = static_cast<std::int64_t>(values.total());
  const float* data = values.ptr<float>();
  const double position = q * static_cast<double>(n - 1);
  const auto lo_rank = static_cast<std::int64_t>(std::floor(position));
  const std::int64_t hi_rank = std::min(lo_rank + 1, n - 1);
  const double fraction = position - static_cast<double>(lo_rank);

  double max_value = 0.0;
  cv::minMaxLoc(values, nullptr, &max_value);
  if (max_value <= 0.0) return 0.0;  // magnitudes are never negative
  constexpr int bins = 4096;
  const double scale = (bins - 1) / max_value;
  std::vector<std::int64_t> counts(bins, 0);
  for (std::int64_t i = 0; i < n; ++i) ++counts[static_cast<int>(data[i] * scale)];

  std::int64_t before = 0;
  int lo_bin = 0;
  while (before + counts[lo_bin] <= lo_rank) before += counts[lo_bin++];
  std::int64_t through = before;
  int hi_bin = lo_bin;
  while (through + counts[hi_bin] <= hi_rank) through += counts[hi_bin++];

  std::vector<float> window;
  for (std::int64_t i = 0; i < n; ++i) {
    const int bin = static_cast<int>(data[i] * scale);
    if (bin >= lo_bin && bin <= hi_bin) window.push_back(data[i]);
  }
  std::sort(window.begin(), window.end());
  const double lo_value = window[static_cast<std::size_t>(lo_rank - before)];
  const double hi_value = window[static_cast<std::size_t>(hi_rank - before)];
  return lo_value + (hi_value - lo_value) * fraction;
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
  if (x2 <= x1 || y2 <= y1) return {};
  // A copy, so that neighbourhood filters see the region's own border rather than the pixels around it.
  const cv::Mat region = (*grey)(cv::Rect(x1, y1, x2 - x1, y2 - y1)).clone();

  std::vector<std::pair<Contour, int>> tagged;
  const auto add_contours = [&](const cv::Mat& binary, int level) {
    std::vector<Contour> contours;
    cv::findContours(binary, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    for (auto& c : contours) tagged.emplace_back(std::move(c), level);
  };
  cv::Mat work;
  if (settings.method == "threshold") {
    for (int level : settings.threshold_levels()) {
      cv::threshold(region, work, level, 255, cv::THRESH_BINARY);
      add_contours(work, level);
    }
  } else if (settings.method == "canny") {
    cv::Canny(region, work, 50, 150);
    add_contours(work, 0);
  } else if (settings.method == "adaptive") {
    cv::adaptiveThreshold(region, work, 255, cv::ADAPTIVE_THRESH_GAUSSIAN_C, cv::THRESH_BINARY, 21, 2);
    add_contours(work, 0);
  } else if (settings.method == "log") {
    cv::Mat blurred;
    cv::Mat laplacian;
    cv::GaussianBlur(region, blurred, cv::Size(5, 5), 0);
    cv::Laplacian(blurred, laplacian, CV_64F);
    cv::convertScaleAbs(laplacian, work);  // saturates above 255
    cv::threshold(work, work, 20, 255, cv::THRESH_BINARY);
    add_contours(work, 0);
  }

  const double max_area = settings.max_area();
  const double max_dist = settings.max_dist();
  EllipseSearchResult out;
  for (const auto& [contour, level] : tagged) {
    if (contour.size() < 5) continue;
    const double area = cv::contourArea(contour);
    if (area < settings.min_area || area > max_area) continue;
    cv::RotatedRect fit;
    try {
      fit = cv::fitEllipse(contour);
    } catch (const cv::Exception&) {
      continue;
    }
    if (!std::isfinite(fit.center.x) || !std::isfinite(fit.center.y) || !std::isfinite(fit.size.width) ||
        !std::isfinite(fit.size.height)) {
      continue;
    }
    const cv::Point2d center(fit.center.x + x1, fit.center.y + y1);
    if (std::hypot(center.x - initial_center.x, center.y - initial_center.y) > max_dist) continue;
    const double major = std::max(fit.size.width, fit.size.height);
    const double minor = std::min(fit.size.width, fit.size.height);
    if (minor < 1.0 || major / minor > settings.max_aspect_ratio) continue;
    out.ellipses.push_back({center, {fit.size.width / 2.0, fit.size.height / 2.0}, fit.angle, level});
  }
  if (out.ellipses.empty()) return out;

  double sum_w = 0.0;
  double sum_x = 0.0;
  double sum_y = 0.0;
  for (const auto& e : out.ellipses) {
    const double weight = 1.0 / (1.0 + e.axes.first + e.axes.second);
    sum_w += weight;
    sum_x += weight * e.center.x;
    sum_y += weight * e.center.y;
  }
  out.center = ShotCoord{static_cast<int>(sum_x / sum_w), static_cast<int>(sum_y / sum_w)};
  if constexpr (config::DEBUG_DETECTION_ENABLED) {
    log()->debug("[ELLIPSES] Found {} ellipses (method={}), refined center: {}", out.ellipses.size(),
                 settings.method, format_coord(*out.center));
  }
  return out;
}

// --- Gradient voting -------------------------------------------------------------------------------------------

CenterEstimate find_center_by_gradient_voting(const cv::Mat& image, ShotCoord initial_center, int search_radius) {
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
  const cv::Mat region = (*grey)(cv::Rect(x1, y1, x2 - x1, y2 - y1));

  cv::Mat gx;
  cv::Mat gy;
  cv::Mat magnitude;
  cv::Sobel(region, gx, CV_32F, 1, 0, 3, 1.0, 0.0, cv::BORDER_REFLECT_101 | cv::BORDER_ISOLATED);
  cv::Sobel(region, gy, CV_32F, 0, 1, 3, 1.0, 0.0, cv::BORDER_REFLECT_101 | cv::BORDER_ISOLATED);
  cv::magnitude(gx, gy, magnitude);

  const double threshold = percentile_of(magnitude, 0.9);
  cv::Mat strong = magnitude > threshold;
  if (cv::countNonZero(strong) < 10) return none;
  strong &= magnitude > 1.0;
  std::vector<cv::Point> pixels;
  cv::findNonZero(strong, pixels);
  const auto n = static_cast<int>(pixels.size());
  if (n < 10) return none;

  cv::Mat ux;
  cv::Mat uy;
  cv::divide(gx, magnitude, ux);
  cv::divide(gy, magnitude, uy);

  const int rw = region.cols;
  const int rh = region.rows;
  cv::Mat accumulator(rh, rw, CV_32F, cv::Scalar(0));
  const int max_distance = std::min(search_radius, 120);
  std::int64_t votes = 0;
  for (int d = 20; d < max_distance; d += 10) {
    const auto distance = static_cast<float>(d);
    for (const cv::Point& p : pixels) {
      const float step_x = ux.at<float>(p) * distance;
      const float step_y = uy.at<float>(p) * distance;
      const auto vx = static_cast<int>(p.x + static_cast<double>(step_x));
      const auto vy = static_cast<int>(p.y + static_cast<double>(step_y));
      if (vx < 0 || vx >= rw || vy < 0 || vy >= rh) continue;
      accumulator.at<float>(vy, vx) += 1.0F;
      ++votes;
    }
  }
  if (votes == 0) return none;

  cv::GaussianBlur(accumulator, accumulator, cv::Size(7, 7), 0);
  double peak = 0.0;
  cv::minMaxLoc(accumulator, nullptr, &peak);
  cv::Point peak_at(0, 0);
  bool found = false;
  for (int y = 0; y < rh && !found; ++y) {
    const float* row = accumulator.ptr<float>(y);
    for (int x = 0; x < rw; ++x) {
      if (row[x] == static_cast<float>(peak)) {
        peak_at = {x, y};
        found = true;
        break;
      }
    }
  }
  const double confidence = std::min(1.0, peak / (0.05 * n + 1.0));
  const ShotCoord center{x1 + peak_at.x, y1 + peak_at.y};
  if constexpr (config::DEBUG_DETECTION_ENABLED) {
    log()->debug("[GRADIENT VOTING] Found center {} with confidence {:.2f} (peak_votes={:.0f}, gradient_pixels={})",
                 format_coord(center), confidence, peak, n);
  }
  return {center, confidence};
}

// --- Interference rings ----------------------------------------------------------------------------------------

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
  if (limit < 20) return {};

  // One pass over the pixels within the largest radius. Along a row the ring index changes by at most one per
  // pixel, so it is followed incrementally and each run of equal index is added at once.
  std::vector<std::int64_t> sums(static_cast<std::size_t>(limit) + 1, 0);
  std::vector<std::int64_t> counts(static_cast<std::size_t>(limit) + 1, 0);
  const std::int64_t outer = static_cast<std::int64_t>(limit + 1) * (limit + 1);  // ring index <= limit
  const std::int64_t cx = center.x;
  const std::int64_t cy = center.y;
  const int y_begin = static_cast<int>(std::max<std::int64_t>(0, cy - limit));
  const int y_end = static_cast<int>(std::min<std::int64_t>(h - 1, cy + limit));
  for (int y = y_begin; y <= y_end; ++y) {
    const std::int64_t dy2 = (y - cy) * (y - cy);
    if (dy2 >= outer) continue;
    const std::int64_t reach = isqrt(outer - 1 - dy2);
    const int x_begin = static_cast<int>(std::max<std::int64_t>(0, cx - reach));
    const int x_end = static_cast<int>(std::min<std::int64_t>(w - 1, cx + reach));
    if (x_begin > x_end) continue;
    const uchar* row = grey->ptr<uchar>(y);
    std::int64_t dx = x_begin - cx;
    std::int64_t d2 = dx * dx + dy2;
    std::int64_t r = isqrt(d2);
    std::int64_t run_sum = 0;
    std::int64_t run_count = 0;
    for (int x = x_begin; x <= x_end; ++x) {
      std::int64_t next = r;
      while ((next + 1) * (next + 1) <= d2) ++next;
      while (next * next > d2) --next;
      if (next != r) {
        sums[static_cast<std::size_t>(r)] += run_sum;
        counts[static_cast<std::size_t>(r)] += run_count;
        run_sum = 0;
        run_count = 0;
        r = next;
      }
      run_sum += row[x];
      ++run_count;
      d2 += 2 * dx + 1;
      ++dx;
    }
    sums[static_cast<std::size_t>(r)] += run_sum;
    counts[static_cast<std::size_t>(r)] += run_count;
  }

  std::vector<double> profile;
  std::vector<double> coverage;
  profile.reserve(static_cast<std::size_t>(limit) + 1);
  coverage.reserve(static_cast<std::size_t>(limit) + 1);
  for (int r = 0; r <= limit; ++r) {
    const std::int64_t count = counts[static_cast<std::size_t>(r)];
    if (count > 0) {
      const double expected = r > 0 ? std::max(1.0, std::floor(2.0 * std::numbers::pi * r)) : 1.0;
      profile.push_back(static_cast<double>(sums[static_cast<std::size_t>(r)]) / static_cast<double>(count));
      coverage.push_back(std::min(1.0, static_cast<double>(count) / expected));
    } else {
      if (r > 20 && coverage[static_cast<std::size_t>(r - 1)] < 0.1) break;
      profile.push_back(0.0);
      coverage.push_back(0.0);
    }
  }
  const int length = static_cast<int>(profile.size());

  // Centred moving average, values beyond the profile counting as zero.
  const int kernel = std::max(1, smoothing_kernel);
  const int ahead = (kernel - 1) / 2;
  const int behind = kernel - 1 - ahead;
  std::vector<double> prefix(static_cast<std::size_t>(length) + 1, 0.0);
  for (int i = 0; i < length; ++i) prefix[i + 1] = prefix[i] + profile[i];
  std::vector<double> smoothed(static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i) {
    const int lo = std::max(0, i - behind);
    const int hi = std::min(length - 1, i + ahead);
    smoothed[i] = (prefix[hi + 1] - prefix[lo]) / kernel;
  }
  const auto [min_it, max_it] = std::minmax_element(smoothed.begin(), smoothed.end());
  const double contrast = *max_it - *min_it;

  std::vector<double> gn(static_cast<std::size_t>(std::max(0, length - 1)));
  for (int r = 0; r + 1 < length; ++r) gn[r] = std::abs(smoothed[r + 1] - smoothed[r]) / (coverage[r] + 0.3);

  std::vector<int> maxima;
  for (int r = 5; r <= length - 7; ++r) {
    bool is_max = gn[r] > 0.1;
    for (int k = 1; k <= 3 && is_max; ++k) is_max = gn[r] >= gn[r - k] && gn[r] >= gn[r + k];
    if (is_max) maxima.push_back(r);
  }
  std::stable_sort(maxima.begin(), maxima.end(), [&](int a, int b) { return gn[a] > gn[b]; });

  double threshold = gradient_threshold;
  if (adaptive_threshold && !maxima.empty()) {
    threshold = std::max(0.5, std::min(3.0 * median_of(gn), 0.01 * contrast));
  }

  std::vector<int> kept;
  for (int r : maxima) {
    if (coverage[r] < 0.15) continue;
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
    if (contrast > 80.0) {
      radii.push_back(r);
      continue;
    }
    const int lo = std::max(0, r - 10);
    const int hi = std::min(length, r + 10);
    const auto [lo_it, hi_it] = std::minmax_element(smoothed.begin() + lo, smoothed.begin() + hi);
    if (*hi_it - *lo_it >= min_amplitude * (1.0 - 0.5 * r / length)) radii.push_back(r);
  }

  std::vector<DetectedRing> rings;
  rings.reserve(radii.size());
  for (int r : radii) rings.push_back({r, center});
  if constexpr (config::DEBUG_DETECTION_ENABLED) {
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
      if (seen > rank) return v;
    }
    return 255;
  };
  const double median = total % 2 == 1 ? value_at_rank(total / 2)
                                       : (value_at_rank(total / 2 - 1) + value_at_rank(total / 2)) / 2.0;
  cv::Mat edges;
  cv::Canny(*grey, edges, static_cast<int>(std::max(0.0, 0.67 * median)),
            static_cast<int>(std::min(255.0, 1.33 * median)));
  std::vector<cv::Point> pixels;
  cv::findNonZero(edges, pixels);
  if (pixels.size() < 50) return none;

  std::vector<double> distances(pixels.size());
  std::vector<int> bins(static_cast<std::size_t>(max_radius) + 1, 0);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    distances[i] = std::hypot(pixels[i].x - initial_center.x, pixels[i].y - initial_center.y);
    ++bins[static_cast<std::size_t>(std::clamp(static_cast<int>(distances[i]), 0, max_radius))];
  }

  std::vector<int> arcs;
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
    if (near >= min_arc_length && max_angle - min_angle >= 0.52) arcs.push_back(r);
  }
  if (arcs.empty()) return none;

  double best_score = std::numeric_limits<double>::infinity();
  ShotCoord best = initial_center;
  std::vector<double> near;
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
  const double confidence = std::isfinite(best_score)
                                ? std::min(1.0, static_cast<double>(arcs.size()) / 4.0) / (1.0 + best_score)
                                : 0.0;
  if constexpr (config::DEBUG_DETECTION_ENABLED) {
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
      if (d2 > r * r + r) ++r;  // distance at or past r + 0.5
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
      const std::vector<double> profile = compute_radial_profile(*grey, {x, y}, 30);
      if (profile.size() < 10) continue;
      std::vector<double> steps(profile.size() - 1);
      for (std::size_t i = 0; i + 1 < profile.size(); ++i) steps[i] = profile[i + 1] - profile[i];
      const double mean = std::accumulate(profile.begin(), profile.end(), 0.0) / static_cast<double>(profile.size());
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
        if (coverage < 0.3) continue;
        const double mean = sum / static_cast<double>(count);
        if (mean == 0.0) continue;
        const double variance = std::max(0.0, sum_sq / static_cast<double>(count) - mean * mean);
        uniformity_sum += coverage / (1.0 + std::sqrt(variance) / mean);
        ++used;
      }
      if (used == 0) continue;
      const double offset = std::sqrt(static_cast<double>(dx * dx + dy * dy));
      const double score = uniformity_sum / used * (search_radius > 0 ? 1.0 - 0.1 * offset / search_radius : 1.0);
      if (score > best_score) {
        best_score = score;
        best = {x, y};
      }
    }
  }
  const double confidence = best_score > 0.0 ? std::min(1.0, best_score) : 0.0;
  return {best, confidence};
}

}  // namespace quelzo::domain::detection
