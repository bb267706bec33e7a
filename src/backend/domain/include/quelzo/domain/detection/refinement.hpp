#pragma once
// Centre refinement of large saturated spots and the analysis of the interference rings around them.
//
// Every operation takes a grey 8-bit image (a colour frame is converted first) and an initial centre in integer
// pixels, leaves the image untouched and keeps no state. An unusable image (empty, wrong depth or channel count)
// finds nothing: no ellipse, the initial centre with confidence 0, no ring, an empty profile.
#include <optional>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "quelzo/domain/detection/types.hpp"

namespace quelzo::domain::detection {

struct EllipseSearchResult {
  std::vector<DetectedEllipse> ellipses;
  std::optional<ShotCoord> center;  // weighted mean of the ellipse centres; absent when none was kept
};

struct CenterEstimate {
  ShotCoord center;
  double confidence = 0.0;  // 0-1
};

struct ArcSearchResult {
  std::vector<int> radii;
  ShotCoord center;
  double confidence = 0.0;
};

// Nested ellipses fitted to the contours around the initial centre; small inner ellipses weigh most.
EllipseSearchResult detect_concentric_ellipses(const cv::Mat& grey, ShotCoord initial_center,
                                               const EllipseDetectionConfig& settings = DEFAULT_ELLIPSE_CONFIG);

// Strong edge pixels vote along their gradient (towards the brighter side) for the centre.
CenterEstimate find_center_by_gradient_voting(const cv::Mat& grey, ShotCoord initial_center, int search_radius = 150);

// Ring radii from the radial brightness profile around the centre, ascending.
std::vector<DetectedRing> detect_interference_rings(const cv::Mat& grey, ShotCoord center, int max_radius = 280,
                                                    double gradient_threshold = 1.0, int min_ring_spacing = 10,
                                                    int smoothing_kernel = 7, bool adaptive_threshold = true,
                                                    double min_amplitude = 1.0);

// Partial ring arcs in a Canny edge map, with the centre that makes them most circular.
ArcSearchResult detect_arcs_by_edge(const cv::Mat& grey, ShotCoord initial_center, int max_radius = 200,
                                    int min_arc_length = 20);

// Mean grey at radius 1, 2, ... (each radius covers distances [r - 0.5, r + 0.5)); empty when the image border
// leaves fewer than 5 px around the centre.
std::vector<double> compute_radial_profile(const cv::Mat& grey, ShotCoord center, int max_radius = 50);

// The nearby centre whose radial profile is smoothest and brightest in the middle.
ShotCoord find_center_from_radial_profile(const cv::Mat& grey, ShotCoord initial_center, int search_radius = 10);

// The nearby centre that makes known ring radii most uniform; the initial centre itself is not a candidate.
CenterEstimate refine_center_with_rings(const cv::Mat& grey, ShotCoord initial_center,
                                        const std::vector<int>& ring_radii, int search_radius = 15, int step = 2);

}  // namespace quelzo::domain::detection
