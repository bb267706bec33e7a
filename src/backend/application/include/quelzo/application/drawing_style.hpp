/*
 * Gathers the fixed colours, sizes and text positions for drawing zones, crosshair, shots and
 * statistics; it holds values only, no drawing code.
 */
#pragma once
// How overlays look on the display frame. Colours are blue, green, red.
#include <opencv2/core/types.hpp>

namespace quelzo::application::style {

// A light red. OpenCV's Scalar has no constexpr constructor, so the colours are const, not
// constexpr.
inline const cv::Scalar ZONE_COLOR_EVEN{100, 100, 255};
inline constexpr int ZONE_LINE_THICKNESS = 2;
inline const cv::Scalar CROSSHAIR_COLOR{0, 255, 0};
inline constexpr int CROSSHAIR_SIZE = 10;
inline constexpr int CROSSHAIR_THICKNESS = 2;
inline const cv::Scalar SHOT_COLOR_EXCELLENT{0, 200, 0};
// Amber: full red with strong green, no blue.
inline const cv::Scalar SHOT_COLOR_GOOD{0, 200, 255};
inline const cv::Scalar SHOT_COLOR_POOR{0, 0, 255};
// With these, 8 is excellent, 7 and 5 are good, 4 is poor.
inline constexpr int SHOT_SCORE_THRESHOLDS[2] = {8, 5};  // lowest excellent score, lowest good score
inline constexpr int SHOT_INNER_RADIUS = 7;
inline constexpr int SHOT_OUTER_RADIUS = 10;
inline const cv::Scalar SHOT_OUTER_COLOR{0, 0, 0};
inline constexpr int SHOT_OUTER_THICKNESS = 2;
inline constexpr int SCORE_TEXT_OFFSET_X = 10;
// Negative is upwards, as image rows count down from the top.
inline constexpr int SCORE_TEXT_OFFSET_Y = -10;
inline constexpr double SCORE_TEXT_SCALE = 0.6;
inline const cv::Scalar SCORE_TEXT_COLOR{255, 255, 255};
inline constexpr int SCORE_TEXT_THICKNESS = 2;
inline constexpr double STATS_TEXT_SCALE = 0.7;
inline const cv::Scalar STATS_TEXT_COLOR{0, 255, 0};
inline constexpr int STATS_TEXT_THICKNESS = 2;
inline const cv::Point STATS_FPS_POSITION{10, 30};
// 30 pixels below the FPS position.
inline const cv::Point STATS_SHOTS_POSITION{10, 60};

}  // namespace quelzo::application::style
