#include "quelzo/domain/detection/laser_detector.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "quelzo/domain/detection/filters.hpp"
#include "quelzo/domain/detection/frame_scan.hpp"
#include "quelzo/domain/detection/refinement.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::domain::detection {
namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("domain.detection.laser_detector");
  return logger;
}

struct DetectorBuffers {
  cv::Mat band;  // grey of the rows that hold bright bytes
  cv::Mat mask;
  cv::Mat full;  // grey of the whole frame, for the refinement of large spots
};

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

double compute_confidence_score(double area, double circularity, ShotType shot_type, bool has_ellipses,
                                int num_ellipses, int num_rings) {
  double base = 0.1;
  switch (shot_type) {
    case ShotType::VALID:
      base = 0.5;
      break;
    case ShotType::NOISE:
      base = 0.2;
      break;
    case ShotType::INVALID:
      base = 0.1;
      break;
  }
  double area_score = 0.0;
  if (area < domain::MIN_SPOT_AREA) {
    area_score = 0.0;
  } else if (area < domain::MAX_SPOT_AREA_FOR_CENTROID) {
    area_score = std::clamp(1.0 - std::abs(area - 200.0) / 200.0, 0.0, 1.0);
  } else {
    area_score = has_ellipses || num_rings > 0 ? 0.6 : 0.3;
  }
  const double ellipse_bonus = has_ellipses ? std::min(0.15, 0.03 * num_ellipses) : 0.0;
  const double ring_bonus = num_rings > 0 ? std::min(0.1, 0.025 * num_rings) : 0.0;
  return std::clamp(base + 0.2 * area_score + 0.1 * circularity + ellipse_bonus + ring_bonus, 0.0, 1.0);
}

std::optional<ShotCandidate> detect_shot_candidate(const cv::Mat& frame, std::int64_t frame_number,
                                                   std::optional<double> timestamp, int brightness_threshold) {
  const double when = timestamp ? *timestamp : now_seconds();

  // Only the rows holding a byte above the threshold can hold a grey value above it: the grey image, the mask and
  // the outline search are confined to them, which gives the same outlines as the whole frame would.
  const BrightRows rows = find_bright_rows(frame, brightness_threshold);
  if (!rows.any()) return std::nullopt;
  // Per-thread buffers, reused from frame to frame instead of fresh allocations at frame rate.
  thread_local DetectorBuffers buffers;
  const cv::Mat band = grey_of_rows(frame, rows.first, rows.last, buffers.band);
  double brightest = 0.0;
  cv::minMaxLoc(band, nullptr, &brightest);
  if (!(brightest > brightness_threshold)) return std::nullopt;

  cv::Mat& mask = buffers.mask;
  cv::threshold(band, mask, brightness_threshold, 255, cv::THRESH_BINARY);
  std::vector<Contour> contours;
  cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE, cv::Point(0, rows.first));
  if (contours.empty()) return std::nullopt;

  const LargestContour largest = find_largest_contour(contours);
  Contour& spot = contours[largest.index];
  const int area = static_cast<int>(largest.area);
  if (area < domain::MIN_SPOT_AREA) return std::nullopt;

  const cv::Moments m = cv::moments(spot);
  if (m.m00 == 0.0) return std::nullopt;
  ShotCoord position{static_cast<int>(m.m10 / m.m00), static_cast<int>(m.m01 / m.m00)};
  const cv::Size frame_size(frame.cols, frame.rows);
  ShotType shot_type = classify_spatial_zone(position, frame_size);

  std::vector<DetectedEllipse> ellipses;
  std::optional<ShotCoord> ellipse_center;
  std::vector<DetectedRing> rings;
  std::string method = "centroid";
  double gradient_confidence = 0.0;

  if (area > domain::MAX_SPOT_AREA_FOR_CENTROID) {
    const cv::Mat grey = rows.first == 0 && rows.last == frame.rows - 1
                             ? band
                             : grey_of_rows(frame, 0, frame.rows - 1, buffers.full);
    EllipseSearchResult found = detect_concentric_ellipses(grey, position);
    ellipses = std::move(found.ellipses);
    ellipse_center = found.center;
    if (ellipse_center) {
      position = *ellipse_center;
      method = "ellipse";
      if constexpr (domain::DEBUG_DETECTION_ENABLED) {
        log()->debug("[DETECTION] Large spot ({}px²), {} ellipses, ellipse center: {}", area, ellipses.size(),
                     format_coord(position));
      }
    } else {
      const CenterEstimate voted = find_center_by_gradient_voting(grey, position, 150);
      gradient_confidence = voted.confidence;
      if (voted.confidence > 0.1) {
        position = voted.center;
        method = "gradient_voting";
        if constexpr (domain::DEBUG_DETECTION_ENABLED) {
          log()->debug("[DETECTION] Large spot ({}px²), gradient voting: {} (conf={:.2f})", area,
                       format_coord(position), voted.confidence);
        }
      } else if constexpr (domain::DEBUG_DETECTION_ENABLED) {
        log()->debug("[DETECTION] Large spot ({}px²), keeping centroid: {} (gradient conf too low: {:.2f})", area,
                     format_coord(position), voted.confidence);
      }
    }
    rings = detect_interference_rings(grey, position);
    const int correction = compute_weighted_y_correction(area);
    if (correction > 0) {
      position.y += correction;
      if constexpr (domain::DEBUG_DETECTION_ENABLED) {
        log()->debug("[DETECTION] Applied WEIGHTED Y correction: +{}px (area={}px²)", correction, area);
      }
    }
  }

  const double circularity = compute_circularity(spot);
  if (is_line_pattern(spot, circularity)) {
    shot_type = ShotType::INVALID;
    if constexpr (domain::DEBUG_DETECTION_ENABLED) {
      log()->debug("[DETECTION] frame={} marked as INVALID (line pattern)", frame_number);
    }
  }
  if (shot_type != ShotType::INVALID && is_center_near_edge(position, frame_size)) {
    shot_type = ShotType::INVALID;
    if constexpr (domain::DEBUG_DETECTION_ENABLED) {
      log()->debug("[DETECTION] frame={} marked as INVALID (center near edge: {})", frame_number,
                   format_coord(position));
    }
  }

  ShotCandidate candidate;
  candidate.position = position;
  candidate.area = area;
  candidate.confidence = compute_confidence_score(area, circularity, shot_type, !ellipses.empty(),
                                                  static_cast<int>(ellipses.size()), static_cast<int>(rings.size()));
  candidate.frame_number = frame_number;
  candidate.timestamp = when;
  candidate.shot_type = shot_type;
  candidate.circularity = circularity;
  if constexpr (domain::DEBUG_DETECTION_ENABLED) candidate.contour = std::move(spot);
  if (!ellipses.empty()) candidate.ellipses = std::move(ellipses);
  candidate.ellipse_center = ellipse_center;
  if (!rings.empty()) candidate.rings = std::move(rings);
  candidate.detection_method = std::move(method);
  candidate.gradient_confidence = gradient_confidence;

  if constexpr (domain::DEBUG_DETECTION_ENABLED) {
    std::string line = fmt::format("[DETECTION] frame={} type={} pos={} area={}px² conf={:.2f}", frame_number,
                                   to_string(candidate.shot_type), format_coord(candidate.position), area,
                                   candidate.confidence);
    if (candidate.ellipses) line += fmt::format(", ellipses={}", candidate.ellipses->size());
    log()->debug(line);
  }
  return candidate;
}

}  // namespace quelzo::domain::detection
