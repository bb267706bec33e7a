/*
 * Turns the detector's callbacks into debug log lines. Each callback formats the values it is
 * handed and writes them through one shared logger; nothing is kept between calls, so they may
 * come in any order and change no detection result.
 */
#include "quelzo/domain/detection/detection_observer.hpp"

#include <string>

#include <fmt/format.h>

#include "quelzo/logging/logging.hpp"

namespace quelzo::domain::detection {
namespace {

// The detector's own logger: these lines trace its work.
const logging::Logger& log() {
  // Created at the first call and then reused, so it does not depend on the order in which other
  // files' statics are set up.
  static const logging::Logger logger = logging::get_logger("domain.detection.laser_detector");
  return logger;
}

}  // namespace

void LoggingDetectionObserver::on_centre_refined(int area, const SpotRefinement& refinement) {
  // The line shows what decided the centre: the ellipse count for ellipses, the gradient
  // confidence for the other two. There is no default case, so a method without a case of its own
  // logs nothing.
  switch (refinement.method) {
    case DetectionMethod::ELLIPSE:
      log()->debug("[DETECTION] Large spot ({}px²), {} ellipses, ellipse center: {}", area,
                   refinement.ellipses.size(), format_coord(refinement.centre));
      break;
    case DetectionMethod::GRADIENT_VOTING:
      log()->debug("[DETECTION] Large spot ({}px²), gradient voting: {} (conf={:.2f})", area,
                   format_coord(refinement.centre), refinement.gradient_confidence);
      break;
    case DetectionMethod::CENTROID:
      log()->debug("[DETECTION] Large spot ({}px²), keeping centroid: {} (gradient conf too low: {:.2f})", area,
                   format_coord(refinement.centre), refinement.gradient_confidence);
      break;
  }
}

void LoggingDetectionObserver::on_bias_corrected(int area, int correction) {
  log()->debug("[DETECTION] Applied WEIGHTED Y correction: +{}px (area={}px²)", correction, area);
}

void LoggingDetectionObserver::on_marked_invalid(std::int64_t frame_number, InvalidReason reason,
                                                 ShotCoord position) {
  // Only the edge case prints the position, since there the position itself is the reason.
  switch (reason) {
    case InvalidReason::LINE_PATTERN:
      log()->debug("[DETECTION] frame={} marked as INVALID (line pattern)", frame_number);
      break;
    case InvalidReason::NEAR_EDGE:
      log()->debug("[DETECTION] frame={} marked as INVALID (center near edge: {})", frame_number,
                   format_coord(position));
      break;
  }
}

void LoggingDetectionObserver::on_candidate(const ShotCandidate& candidate) {
  std::string line = fmt::format("[DETECTION] frame={} type={} pos={} area={}px² conf={:.2f}", candidate.frame_number,
                                 to_string(candidate.shot_type), format_coord(candidate.position), candidate.area,
                                 candidate.confidence);
  // Ellipses are optional: without them the part is left out, while a present but empty list
  // prints as ellipses=0.
  if (candidate.ellipses) line += fmt::format(", ellipses={}", candidate.ellipses->size());
  log()->debug(line);
}

}  // namespace quelzo::domain::detection
