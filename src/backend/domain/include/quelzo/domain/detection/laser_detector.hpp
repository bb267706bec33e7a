#pragma once
// One camera frame in, at most one shot candidate out: the largest bright blob, located as precisely as its size
// allows, classified and rated. Stateless; merging the frames of one pulse is the shot accumulator's job.
//
// The work runs in stages: a bright-pixel source marks the pixels that may belong to a laser spot, and the stages
// after it (spot selection, centre refinement, classification, confidence) turn that mask into the candidate. The
// source used here keeps the grey values above a fixed threshold; another source can feed the same stages through
// `detect_candidate`.
#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "quelzo/domain/detector_settings.hpp"
#include "quelzo/domain/detection/types.hpp"

namespace quelzo::domain::detection {

class DetectionObserver;

// Absent when the frame holds no usable bright spot (also for an empty frame, or one that is not 8-bit grey,
// blue-green-red or blue-green-red-alpha). Noise and invalid spots still give a candidate, with their type.
// `timestamp` defaults to the wall-clock time of the call (seconds since 1970-01-01 UTC); `brightness_threshold`
// serves both the pre-filter and the spot threshold. The observer, when given, hears of each stage's outcome; with
// none the detector reports to nobody (or to the debug log, when detection debugging is on).
std::optional<ShotCandidate> detect_shot_candidate(const cv::Mat& frame, std::int64_t frame_number,
                                                   std::optional<double> timestamp = std::nullopt,
                                                   int brightness_threshold = domain::BRIGHTNESS_THRESHOLD,
                                                   DetectionObserver* observer = nullptr);

// Reliability 0-1 from the type, size and roundness of a spot and what its refinement found.
double compute_confidence_score(double area, double circularity, ShotType shot_type, bool has_ellipses = false,
                                int num_ellipses = 0, int num_rings = 0);

// --- Stages ------------------------------------------------------------------------------------------------------

struct ChunkLimits;

// What a bright-pixel source hands on: the mask of a band of the frame's rows, and the grey image of those rows
// when the source made one.
struct BrightPixels {
  cv::Mat mask;       // 8-bit, 255 where bright; its row 0 is the frame's row `first_row`
  cv::Mat grey;       // 8-bit grey of the same rows, or empty: the stages convert the frame when they need it
  int first_row = 0;

  bool covers(const cv::Mat& frame) const { return first_row == 0 && mask.rows == frame.rows; }
};

// The fixed-threshold source: grey strictly above `threshold`, over the rows of the groups of such pixels that are
// large enough to hold a spot of MIN_SPOT_AREA. Absent for a frame without one (select_spot would find no spot in
// it), found from the raw bytes before any grey conversion. The mask is a per-thread buffer, valid until the
// thread's next scan; no grey image is handed on.
// With `limits`, the scan also holds each row against the background model's rise limits (see find_bright_runs).
std::optional<BrightPixels> scan_bright_pixels(const cv::Mat& frame, int threshold,
                                               const ChunkLimits* limits = nullptr);

// The largest bright outline.
struct Spot {
  std::vector<cv::Point> outline;  // in frame coordinates
  int area = 0;                    // outline area, px², integer part
  ShotCoord centroid;              // truncated
};

// The outline of largest area (the first of equal ones); absent without outlines, below MIN_SPOT_AREA or with
// zero moments.
std::optional<Spot> select_spot(const BrightPixels& bright);

// Where the centre of a spot was placed, and what was measured on the way.
struct SpotRefinement {
  ShotCoord centre;  // before the bias correction
  DetectionMethod method = DetectionMethod::CENTROID;
  std::vector<DetectedEllipse> ellipses;
  std::optional<ShotCoord> ellipse_center;
  double gradient_confidence = 0.0;  // of the gradient vote, when it ran
  std::vector<DetectedRing> rings;   // measured around `centre`
  int y_correction = 0;              // added to the centre's y: large spots are seen displaced upwards

  ShotCoord position() const { return {centre.x, centre.y + y_correction}; }
};

// A spot small enough for its centroid: nothing refined.
SpotRefinement centroid_of(const Spot& spot);

// A large spot (above MAX_SPOT_AREA_FOR_CENTROID): the ellipses' centre, else the gradient vote's when it is
// confident enough, else the centroid; then the rings around it and the bias correction. `grey` is the whole frame.
SpotRefinement refine_large_spot(const cv::Mat& grey, const Spot& spot, DetectionObserver* observer = nullptr);

// The zone of the centroid, turned INVALID for a line-like outline or for a final position near the image edge.
ShotType classify_spot(const Spot& spot, double circularity, ShotCoord position, cv::Size frame_size,
                       std::int64_t frame_number, DetectionObserver* observer = nullptr);

// The stages after spot selection: refinement, classification, confidence.
ShotCandidate candidate_of_spot(const cv::Mat& frame, const BrightPixels& bright, Spot spot, std::int64_t frame_number,
                                double timestamp, DetectionObserver* observer = nullptr);

// The stages after the bright-pixel source, in order: spot selection, refinement, classification, confidence.
std::optional<ShotCandidate> detect_candidate(const cv::Mat& frame, const BrightPixels& bright,
                                              std::int64_t frame_number, double timestamp,
                                              DetectionObserver* observer = nullptr);

}  // namespace quelzo::domain::detection
