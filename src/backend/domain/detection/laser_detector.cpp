#include "quelzo/domain/detection/laser_detector.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "quelzo/domain/detection/detection_observer.hpp"
#include "quelzo/domain/detection/filters.hpp"
#include "quelzo/domain/detection/frame_scan.hpp"
#include "quelzo/domain/detection/refinement.hpp"

namespace quelzo::domain::detection {
namespace {

// Reused from frame to frame instead of fresh allocations at frame rate; per thread, since detection pool workers
// detect side by side.
struct DetectorBuffers {
  cv::Mat band;  // grey of the rows that hold bright bytes
  cv::Mat mask;
  cv::Mat full;  // grey of the whole frame, for the refinement of large spots
  std::vector<BrightRun> runs;
};

DetectorBuffers& thread_buffers() {
  thread_local DetectorBuffers buffers;
  return buffers;
}

// The grey image of the whole frame: the source's own when it covers the frame, else converted once more.
cv::Mat whole_grey(const cv::Mat& frame, const BrightPixels& bright) {
  if (bright.covers(frame) && !bright.grey.empty()) return bright.grey;
  return grey_of_rows(frame, 0, frame.rows - 1, thread_buffers().full);
}

// With detection debugging on, a detector called without an observer writes its debug lines.
DetectionObserver* debug_log_observer() {
  if constexpr (domain::DEBUG_DETECTION_ENABLED) {
    static LoggingDetectionObserver logging_observer;
    return &logging_observer;
  }
  return nullptr;
}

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

std::optional<BrightPixels> scan_bright_pixels(const cv::Mat& frame, int threshold, const ChunkLimits* limits) {
  // A real card always shows a few bright specks (paper highlights, JPEG ringing): the bright pixels are found as
  // runs, without a grey image of the whole frame, and grouped. An outline's area is at most that of its group's box
  // less one pixel each way, so a group whose box is too small for a spot can never be the spot: a frame with none
  // other is done here. The mask and the outline search then cover only the rows of the groups that can be, and
  // give the outlines the whole frame would.
  DetectorBuffers& buffers = thread_buffers();
  find_bright_runs(frame, threshold, buffers.runs, buffers.band, limits);
  int first = -1;
  int last = -1;
  for (const cv::Rect& box : group_boxes(buffers.runs)) {
    if ((box.width - 1) * (box.height - 1) < domain::MIN_SPOT_AREA) continue;
    first = first < 0 ? box.y : std::min(first, box.y);
    last = std::max(last, box.y + box.height - 1);
  }
  if (first < 0) return std::nullopt;
  buffers.mask.create(last - first + 1, frame.cols, CV_8U);
  buffers.mask.setTo(0);
  for (const BrightRun& run : buffers.runs) {
    if (run.y < first || run.y > last) continue;
    std::memset(buffers.mask.ptr<uchar>(run.y - first) + run.x0, 255, static_cast<std::size_t>(run.x1 - run.x0 + 1));
  }
  BrightPixels bright;
  bright.first_row = first;
  bright.mask = buffers.mask;
  return bright;
}

std::optional<Spot> select_spot(const BrightPixels& bright) {
  std::vector<Contour> contours;
  cv::findContours(bright.mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE, cv::Point(0, bright.first_row));
  if (contours.empty()) return std::nullopt;
  const LargestContour largest = find_largest_contour(contours);
  Spot spot;
  spot.area = static_cast<int>(largest.area);
  if (spot.area < domain::MIN_SPOT_AREA) return std::nullopt;
  spot.outline = std::move(contours[largest.index]);
  const cv::Moments m = cv::moments(spot.outline);
  if (m.m00 == 0.0) return std::nullopt;
  spot.centroid = {static_cast<int>(m.m10 / m.m00), static_cast<int>(m.m01 / m.m00)};
  return spot;
}

SpotRefinement centroid_of(const Spot& spot) {
  SpotRefinement refinement;
  refinement.centre = spot.centroid;
  return refinement;
}

SpotRefinement refine_large_spot(const cv::Mat& grey, const Spot& spot, DetectionObserver* observer) {
  SpotRefinement refinement = centroid_of(spot);
  EllipseSearchResult found = detect_concentric_ellipses(grey, spot.centroid);
  refinement.ellipses = std::move(found.ellipses);
  refinement.ellipse_center = found.center;
  if (found.center) {
    refinement.centre = *found.center;
    refinement.method = DetectionMethod::ELLIPSE;
  } else {
    const CenterEstimate voted = find_center_by_gradient_voting(grey, spot.centroid, 150);
    refinement.gradient_confidence = voted.confidence;
    if (voted.confidence > 0.1) {
      refinement.centre = voted.center;
      refinement.method = DetectionMethod::GRADIENT_VOTING;
    }
  }
  if (observer) observer->on_centre_refined(spot.area, refinement);
  refinement.rings = detect_interference_rings(grey, refinement.centre);
  refinement.y_correction = compute_weighted_y_correction(spot.area);
  if (observer && refinement.y_correction > 0) observer->on_bias_corrected(spot.area, refinement.y_correction);
  return refinement;
}

ShotType classify_spot(const Spot& spot, double circularity, ShotCoord position, cv::Size frame_size,
                       std::int64_t frame_number, DetectionObserver* observer) {
  // The zone is judged on the centroid: it tells where the laser was, whatever the refinement made of the spot.
  const ShotType zone = classify_spatial_zone(spot.centroid, frame_size);
  if (is_line_pattern(spot.outline, circularity)) {
    if (observer) observer->on_marked_invalid(frame_number, InvalidReason::LINE_PATTERN, position);
    return ShotType::INVALID;
  }
  if (is_center_near_edge(position, frame_size)) {
    if (observer) observer->on_marked_invalid(frame_number, InvalidReason::NEAR_EDGE, position);
    return ShotType::INVALID;
  }
  return zone;
}

std::optional<ShotCandidate> detect_candidate(const cv::Mat& frame, const BrightPixels& bright,
                                              std::int64_t frame_number, double timestamp,
                                              DetectionObserver* observer) {
  std::optional<Spot> spot = select_spot(bright);
  if (!spot) return std::nullopt;
  return candidate_of_spot(frame, bright, std::move(*spot), frame_number, timestamp, observer);
}

ShotCandidate candidate_of_spot(const cv::Mat& frame, const BrightPixels& bright, Spot spot,
                                std::int64_t frame_number, double timestamp, DetectionObserver* observer) {
  SpotRefinement refinement = spot.area > domain::MAX_SPOT_AREA_FOR_CENTROID
                                  ? refine_large_spot(whole_grey(frame, bright), spot, observer)
                                  : centroid_of(spot);
  const ShotCoord position = refinement.position();
  const double circularity = compute_circularity(spot.outline);
  const ShotType shot_type =
      classify_spot(spot, circularity, position, cv::Size(frame.cols, frame.rows), frame_number, observer);

  ShotCandidate candidate;
  candidate.position = position;
  candidate.area = spot.area;
  candidate.confidence =
      compute_confidence_score(spot.area, circularity, shot_type, !refinement.ellipses.empty(),
                               static_cast<int>(refinement.ellipses.size()), static_cast<int>(refinement.rings.size()));
  candidate.frame_number = frame_number;
  candidate.timestamp = timestamp;
  candidate.shot_type = shot_type;
  candidate.circularity = circularity;
  if constexpr (domain::DEBUG_DETECTION_ENABLED) candidate.contour = std::move(spot.outline);
  if (!refinement.ellipses.empty()) candidate.ellipses = std::move(refinement.ellipses);
  candidate.ellipse_center = refinement.ellipse_center;
  if (!refinement.rings.empty()) candidate.rings = std::move(refinement.rings);
  candidate.detection_method = refinement.method;
  candidate.gradient_confidence = refinement.gradient_confidence;
  if (observer) observer->on_candidate(candidate);
  return candidate;
}

std::optional<ShotCandidate> detect_shot_candidate(const cv::Mat& frame, std::int64_t frame_number,
                                                   std::optional<double> timestamp, int brightness_threshold,
                                                   DetectionObserver* observer) {
  const double when = timestamp ? *timestamp : now_seconds();
  const std::optional<BrightPixels> bright = scan_bright_pixels(frame, brightness_threshold);
  if (!bright) return std::nullopt;
  return detect_candidate(frame, *bright, frame_number, when, observer ? observer : debug_log_observer());
}

}  // namespace quelzo::domain::detection
