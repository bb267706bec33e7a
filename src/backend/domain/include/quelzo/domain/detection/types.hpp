#pragma once
// The records the detection subsystem produces and the rest of the backend passes around.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core/types.hpp>

namespace quelzo::domain::detection {

// Pixel column and row in the camera frame; origin top-left, y grows downwards.
struct ShotCoord {
  int x = 0;
  int y = 0;

  friend bool operator==(const ShotCoord&, const ShotCoord&) = default;

  // {"x": x, "y": y}, the form sent to clients.
  nlohmann::ordered_json to_dict() const;
};

// "(x, y)", the form used in log lines.
std::string format_coord(const ShotCoord& coord);
std::ostream& operator<<(std::ostream& out, const ShotCoord& coord);

enum class ShotType { VALID, NOISE, INVALID };

// "valid", "noise", "invalid".
std::string_view to_string(ShotType type);
std::optional<ShotType> shot_type_from_string(std::string_view text);

// How a candidate's position was obtained.
enum class DetectionMethod { CENTROID, ELLIPSE, GRADIENT_VOTING };

// "centroid", "ellipse", "gradient_voting".
std::string_view to_string(DetectionMethod method);
std::optional<DetectionMethod> detection_method_from_string(std::string_view text);

// Where the concentric-ellipse search takes its contours from.
enum class EllipseSearchMethod {
  THRESHOLD,  // one binary threshold per level
  CANNY,      // a Canny edge map
  ADAPTIVE,   // an adaptive Gaussian threshold
  LOG,        // the thresholded Laplacian of the blurred region
};

// "threshold", "canny", "adaptive", "log".
std::string_view to_string(EllipseSearchMethod method);

// JSON holds these as their texts (without these, nlohmann::json would write the enumerator's number).
template <typename Json>
void to_json(Json& json, ShotType type) {
  json = std::string(to_string(type));
}
template <typename Json>
void to_json(Json& json, DetectionMethod method) {
  json = std::string(to_string(method));
}

// One ellipse of the concentric pattern around a saturated spot.
struct DetectedEllipse {
  cv::Point2d center;              // full-frame pixel coordinates
  std::pair<double, double> axes;  // semi-axes, in the order the fit reports them
  double angle = 0.0;              // degrees, as the fit reports it
  int level = 0;                   // grey threshold of the contour; 0 for methods without levels
};

// Settings of the concentric-ellipse search.
struct EllipseDetectionConfig {
  int threshold_start = 230;
  int threshold_end = 130;
  int threshold_step = 15;
  int search_region = 40;        // half-width of the searched square, px
  int min_area = 20;             // px²
  double max_area_ratio = 1.0;   // share of search_region²
  double max_aspect_ratio = 2.0; // major / minor axis
  double max_dist_ratio = 0.5;   // share of search_region
  EllipseSearchMethod method = EllipseSearchMethod::THRESHOLD;

  // From threshold_start downwards by threshold_step, every value not below threshold_end.
  std::vector<int> threshold_levels() const;
  int max_area() const;
  double max_dist() const;
};

inline const EllipseDetectionConfig DEFAULT_ELLIPSE_CONFIG{};

// One interference ring around a spot.
struct DetectedRing {
  int radius = 0;
  ShotCoord center;

  friend bool operator==(const DetectedRing&, const DetectedRing&) = default;
};

// The detection of one frame.
struct ShotCandidate {
  ShotCoord position;
  int area = 0;              // outline area, px², integer part
  double confidence = 0.0;   // 0-1
  std::int64_t frame_number = 0;
  double timestamp = 0.0;    // seconds since 1970-01-01 UTC
  ShotType shot_type = ShotType::VALID;
  double circularity = 0.0;  // 0-1
  std::optional<std::vector<cv::Point>> contour;         // only with detection debugging on
  std::optional<std::vector<DetectedEllipse>> ellipses;  // absent when none found or none searched
  std::optional<ShotCoord> ellipse_center;
  std::optional<std::vector<DetectedRing>> rings;        // absent when none
  DetectionMethod detection_method = DetectionMethod::CENTROID;
  double gradient_confidence = 0.0;
};

// The finished shot.
struct Shot {
  ShotCoord detected_position;
  ShotCoord adjusted_position;  // after the rifle offset: the scored and shown position
  int score = 0;
  double timestamp = 0.0;       // seconds since 1970-01-01 UTC
  bool is_adjusted = false;
  // Set as it joins the series: where it lies on the target it was scored against (1 = the radius), and whether
  // it came during target set-up (shown, but no part of the series or of a game).
  std::optional<std::pair<double, double>> normalized_position = std::nullopt;
  bool setup = false;

  Shot with_score(int new_score) const;
  Shot with_adjusted_position(ShotCoord position) const;  // sets is_adjusted

  // position, score, timestamp; then detected_position and is_adjusted only when adjusted; normalized_position
  // when known; setup only when true.
  nlohmann::ordered_json to_dict() const;
};

inline constexpr int BIAS_CORRECTION_AREA_THRESHOLD = 1000;

// Pixels to add to the y of a large spot's refined centre (it is displaced upwards systematically).
int compute_weighted_y_correction(int area);

}  // namespace quelzo::domain::detection
