#pragma once
// What the user sees: the target, the shots, the rifle-calibration aids, the shooting box and the statistics drawn
// onto a copy of a camera frame. Frames recorded or analysed are never drawn on.
#include <optional>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "quelzo/domain/aruco.hpp"
#include "quelzo/domain/calibration_analysis.hpp"
#include "quelzo/domain/detection/types.hpp"
#include "quelzo/domain/state.hpp"
#include "quelzo/domain/target.hpp"

namespace quelzo::application::video {

inline constexpr int TEXT_FONT = 0;  // cv::FONT_HERSHEY_SIMPLEX
inline constexpr int ADJUSTED_SHOT_RADIUS = 5;
inline constexpr int SHOOTING_BOX_DASH_PX = 10;

// A copy of `frame` with every overlay of the snapshot drawn on it.
cv::Mat render_display_frame(const cv::Mat& frame, const domain::AppState& state,
                             const std::optional<domain::ArucoDetectionResult>& aruco_result = std::nullopt);

// Draws, in this order: marker overlay, target circle, centre cross, shooting box, calibration shots, shots,
// statistics. Returns `frame`, drawn on.
cv::Mat& draw_overlays(cv::Mat& frame, const domain::TargetConfig& target_config,
                       const std::vector<domain::detection::Shot>& shots, const domain::ProcessingStats& stats,
                       bool calibration_mode, bool rifle_calibration_mode = false,
                       const std::vector<domain::detection::ShotCoord>& calibration_shots = {},
                       const std::optional<domain::RifleSettings>& rifle_settings = std::nullopt,
                       const std::optional<domain::ArucoDetectionResult>& aruco_result = std::nullopt,
                       bool aruco_auto_detect = true, bool show_calibration_shots = false,
                       const std::vector<int>& selected_shot_indices = {},
                       const std::optional<domain::ShootingBox>& shooting_box = std::nullopt);

// The colour of a shot of this score: excellent, good or poor.
cv::Scalar shot_color(int score);

}  // namespace quelzo::application::video
