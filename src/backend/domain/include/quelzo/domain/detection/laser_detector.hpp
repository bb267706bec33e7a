#pragma once
// One camera frame in, at most one shot candidate out: the largest bright blob, located as precisely as its size
// allows, classified and rated. Stateless; merging the frames of one pulse is the shot accumulator's job.
#include <cstdint>
#include <optional>

#include <opencv2/core/mat.hpp>

#include "quelzo/domain/detector_settings.hpp"
#include "quelzo/domain/detection/types.hpp"

namespace quelzo::domain::detection {

// Absent when the frame holds no usable bright spot (also for an empty frame, or one that is not 8-bit grey,
// blue-green-red or blue-green-red-alpha). Noise and invalid spots still give a candidate, with their type.
// `timestamp` defaults to the wall-clock time of the call (seconds since 1970-01-01 UTC); `brightness_threshold`
// serves both the pre-filter and the spot threshold.
std::optional<ShotCandidate> detect_shot_candidate(const cv::Mat& frame, std::int64_t frame_number,
                                                   std::optional<double> timestamp = std::nullopt,
                                                   int brightness_threshold = domain::BRIGHTNESS_THRESHOLD);

// Reliability 0-1 from the type, size and roundness of a spot and what its refinement found.
double compute_confidence_score(double area, double circularity, ShotType shot_type, bool has_ellipses = false,
                                int num_ellipses = 0, int num_rings = 0);

}  // namespace quelzo::domain::detection
