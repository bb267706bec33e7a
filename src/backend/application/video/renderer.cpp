/*
 * Paints the state of a session over a camera image. The entry for whole frames clones the image,
 * unpacks the state snapshot and passes everything to the overlay routine, which draws in place.
 * Two mode flags, one for the target set-up and one for the rifle calibration, decide which layers
 * appear. Layers are painted in a fixed order, so a later one covers an earlier one where they
 * overlap. Apart from the logger and a few constant empty lists nothing is kept between calls.
 */
#include "quelzo/application/video/renderer.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "quelzo/application/drawing_style.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::application::video {
namespace {
using domain::detection::ShotCoord;


const cv::Scalar WHITE{255, 255, 255};
// With OpenCV's usual blue-green-red channel order these two are green and red.
const cv::Scalar CALIBRATION_SELECTED{0, 255, 0};
const cv::Scalar CALIBRATION_UNSELECTED{0, 0, 255};
const cv::Scalar SHOOTING_BOX_COLOR{255, 0, 255};
constexpr int SHOOTING_BOX_THICKNESS = 2;
constexpr int CALIBRATION_DISC_RADIUS = 6;
constexpr int CALIBRATION_RING_RADIUS = 8;
constexpr double CALIBRATION_LABEL_SCALE = 0.5;

logging::Logger renderer_log() {
  static const auto log = logging::get_logger("application.video.renderer");
  return log;
}

// Centre and radius must both be present; one without the other does not count as an estimate.
bool has_estimate(const std::optional<domain::ArucoDetectionResult>& result) {
  return result && result->estimated_center && result->estimated_radius;
}

// Draws the dashed outline in two passes, horizontal sides first, then vertical ones. Each step
// covers one dash and one gap of equal length, hence the factor 2. With a dash of d and a width of
// 2.5d, the dashes run from 0 to d and from 2d to 2.5d: std::min cuts the last one so that it
// never passes the corner. A width or height of zero draws nothing for those sides.
void draw_shooting_box(cv::Mat& frame, const domain::ShootingBox& box) {
  const int x = box.x, y = box.y, w = box.width, h = box.height;
  for (int i = 0; i < w; i += 2 * SHOOTING_BOX_DASH_PX) {
    const int end = std::min(i + SHOOTING_BOX_DASH_PX, w);
    cv::line(frame, {x + i, y}, {x + end, y}, SHOOTING_BOX_COLOR, SHOOTING_BOX_THICKNESS);
    cv::line(frame, {x + i, y + h}, {x + end, y + h}, SHOOTING_BOX_COLOR, SHOOTING_BOX_THICKNESS);
  }
  for (int i = 0; i < h; i += 2 * SHOOTING_BOX_DASH_PX) {
    const int end = std::min(i + SHOOTING_BOX_DASH_PX, h);
    cv::line(frame, {x, y + i}, {x, y + end}, SHOOTING_BOX_COLOR, SHOOTING_BOX_THICKNESS);
    cv::line(frame, {x + w, y + i}, {x + w, y + end}, SHOOTING_BOX_COLOR, SHOOTING_BOX_THICKNESS);
  }
}

// Draws each calibration shot as a filled disc with a white ring and a number. The entries of
// `selected` are zero-based positions in `calibration_shots`; entries that match no shot have no
// effect on the drawing, except that they still make the selection non-empty.
void draw_calibration_shots(cv::Mat& frame, const std::vector<ShotCoord>& calibration_shots,
                            const std::optional<domain::RifleSettings>& rifle_settings,
                            const std::vector<int>& selected) {
  renderer_log()->debug("[OVERLAY] Drawing {} calibration shots, selected={}", calibration_shots.size(),
                        selected.size());
  const bool has_selection = !selected.empty();
  for (std::size_t i = 0; i < calibration_shots.size(); ++i) {
    // An empty selection means that every shot counts as selected. With three shots and selected =
    // {1}, only the second gets the selected colour, and all three stay at their recorded
    // positions.
    const bool is_selected =
        !has_selection || std::find(selected.begin(), selected.end(), static_cast<int>(i)) != selected.end();
    const cv::Scalar color = is_selected ? CALIBRATION_SELECTED : CALIBRATION_UNSELECTED;
    ShotCoord p = calibration_shots[i];
    // Without a selection the shots are shown where the current offset puts them.
    if (!has_selection && rifle_settings) p = rifle_settings->apply_offset(p);
    const cv::Point at(p.x, p.y);
    cv::circle(frame, at, CALIBRATION_DISC_RADIUS, color, -1);
    cv::circle(frame, at, CALIBRATION_RING_RADIUS, WHITE, 1);
    // Labels count from 1 while the selection counts from 0, so index 0 is shown as "1". The
    // offset puts the text to the upper right of the disc, since y grows downwards.
    cv::putText(frame, std::to_string(i + 1), at + cv::Point(10, -5), TEXT_FONT, CALIBRATION_LABEL_SCALE, WHITE, 1);
  }
}

// Uses the adjusted position for every shot, whether or not it is flagged as adjusted; the flag
// only changes the look, a single disc against a disc with an outer ring. Later shots are painted
// over earlier ones.
void draw_shots(cv::Mat& frame, const std::vector<domain::detection::Shot>& shots) {
  for (const auto& shot : shots) {
    const cv::Point at(shot.adjusted_position.x, shot.adjusted_position.y);
    const cv::Scalar color = shot_color(shot.score);
    if (shot.is_adjusted) {
      cv::circle(frame, at, ADJUSTED_SHOT_RADIUS, color, -1);
    } else {
      cv::circle(frame, at, style::SHOT_INNER_RADIUS, color, -1);
      cv::circle(frame, at, style::SHOT_OUTER_RADIUS, style::SHOT_OUTER_COLOR, style::SHOT_OUTER_THICKNESS);
    }
    cv::putText(frame, std::to_string(shot.score), at + cv::Point(style::SCORE_TEXT_OFFSET_X, style::SCORE_TEXT_OFFSET_Y),
                TEXT_FONT, style::SCORE_TEXT_SCALE, style::SCORE_TEXT_COLOR, style::SCORE_TEXT_THICKNESS);
  }
}

}  // namespace

// The thresholds are tested in order and are inclusive, so the first must be the higher one;
// otherwise the middle colour could never be returned. A score equal to a threshold gets the
// better colour.
cv::Scalar shot_color(int score) {
  if (score >= style::SHOT_SCORE_THRESHOLDS[0]) return style::SHOT_COLOR_EXCELLENT;
  if (score >= style::SHOT_SCORE_THRESHOLDS[1]) return style::SHOT_COLOR_GOOD;
  return style::SHOT_COLOR_POOR;
}

// Leaves `frame` untouched, because the clone has its own pixels; callers may go on using the
// camera image. An empty frame gives an empty result.
cv::Mat render_display_frame(const cv::Mat& frame, const domain::AppState& state,
                             const std::optional<domain::ArucoDetectionResult>& aruco_result) {
  cv::Mat display = frame.clone();
  static const std::vector<domain::detection::Shot> no_shots;
  static const std::vector<ShotCoord> no_points;
  static const std::vector<int> no_indices;
  draw_overlays(display, state.target_config, state.shots ? *state.shots : no_shots, state.stats,
                state.calibration_mode, state.rifle_calibration_mode,
                state.calibration_shots ? *state.calibration_shots : no_points, state.rifle_settings, aruco_result,
                state.aruco_auto_detect, state.show_calibration_shots,
                state.selected_shot_indices ? *state.selected_shot_indices : no_indices, state.shooting_box);
  return display;
}

// Draws straight into `frame` and returns the same object. The order of the blocks is the stacking
// order: scored shots lie over the target circle, the crosshair and the box, and the statistics
// text lies over everything.
cv::Mat& draw_overlays(cv::Mat& frame, const domain::TargetConfig& target_config,
                       const std::vector<domain::detection::Shot>& shots, const domain::ProcessingStats& stats,
                       bool calibration_mode, bool rifle_calibration_mode,
                       const std::vector<ShotCoord>& calibration_shots,
                       const std::optional<domain::RifleSettings>& rifle_settings,
                       const std::optional<domain::ArucoDetectionResult>& aruco_result, bool aruco_auto_detect,
                       bool show_calibration_shots, const std::vector<int>& selected_shot_indices,
                       const std::optional<domain::ShootingBox>& shooting_box) {
  if (frame.empty()) return frame;
  const cv::Point center(target_config.center_x(), target_config.center_y());
  // Needed twice: to tell the marker overlay whether to show the estimate, and to hide the
  // configured circle while the estimate takes its place.
  const bool estimate = has_estimate(aruco_result);

  // Markers, while the target is being set up.
  if (calibration_mode && aruco_result && aruco_result->markers_detected > 0)
    domain::draw_aruco_overlay(frame, *aruco_result, aruco_auto_detect && estimate);

  // The configured target, unless the marker estimate stands in for it or the rifle is being calibrated.
  const bool estimate_shown = calibration_mode && aruco_auto_detect && estimate;
  if (!rifle_calibration_mode && !estimate_shown)
    cv::circle(frame, center, target_config.outer_radius(), style::ZONE_COLOR_EVEN, style::ZONE_LINE_THICKNESS);

  // The aiming point of the rifle calibration.
  if (rifle_calibration_mode) {
    // The arm length is measured from the centre, so each line is 2 * s long.
    const int s = style::CROSSHAIR_SIZE;
    cv::line(frame, center - cv::Point(s, 0), center + cv::Point(s, 0), style::CROSSHAIR_COLOR, style::CROSSHAIR_THICKNESS);
    cv::line(frame, center - cv::Point(0, s), center + cv::Point(0, s), style::CROSSHAIR_COLOR, style::CROSSHAIR_THICKNESS);
  }

  // The box validation shots must land in.
  if (shooting_box) draw_shooting_box(frame, *shooting_box);

  // Calibration shots.
  if (rifle_calibration_mode && show_calibration_shots && !calibration_shots.empty())
    draw_calibration_shots(frame, calibration_shots, rifle_settings, selected_shot_indices);

  // Scored shots.
  draw_shots(frame, shots);

  // Statistics, except during the target set-up.
  if (!calibration_mode) {
    cv::putText(frame, fmt::format("FPS: {:.1f}", stats.fps), style::STATS_FPS_POSITION, TEXT_FONT,
                style::STATS_TEXT_SCALE, style::STATS_TEXT_COLOR, style::STATS_TEXT_THICKNESS);
    // During rifle calibration the number is the size of the calibration list, even when those
    // shots are hidden by `show_calibration_shots`. Otherwise it comes from the statistics, not
    // from the length of `shots`.
    const std::string count = rifle_calibration_mode ? fmt::format("Calibrage: {}", calibration_shots.size())
                                                     : fmt::format("Tirs: {}", stats.shot_count);
    cv::putText(frame, count, style::STATS_SHOTS_POSITION, TEXT_FONT, style::STATS_TEXT_SCALE, style::STATS_TEXT_COLOR,
                style::STATS_TEXT_THICKNESS);
  }
  return frame;
}

}  // namespace quelzo::application::video
