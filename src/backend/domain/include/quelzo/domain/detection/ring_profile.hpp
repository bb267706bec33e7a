#pragma once
// The radial profile behind the interference-ring search, exposed for its tests.
#include <vector>

#include <opencv2/core/mat.hpp>

#include "quelzo/domain/detection/types.hpp"

namespace quelzo::domain::detection {

struct RingProfile {
  std::vector<double> profile;   // mean grey of the pixels whose distance, truncated, is the index
  std::vector<double> coverage;  // share of the expected 2πr pixels present, at most 1
};

// Indices 0..limit around the centre in one pass over a grey 8-bit image. An index without pixels counts as 0;
// past index 20 one without pixels after a poorly covered one ends the profile.
RingProfile compute_ring_profile(const cv::Mat& grey, ShotCoord center, int limit);

}  // namespace quelzo::domain::detection
