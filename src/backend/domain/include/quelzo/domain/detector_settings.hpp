/*
 * Holds compile-time tuning values as inline constants, so a changed number reaches only the code
 * that is rebuilt with it.
 */
#pragma once
// The fixed values of detection, markers, target handling and the event queue.
#include <cstddef>
#include <cstdint>

namespace quelzo::domain {

// --- Target ---
inline constexpr int TARGET_MOVE_STEP_PIXELS = 2;
inline constexpr double TARGET_RESIZE_FACTOR = 1.05;

// --- Markers (cv::aruco::DICT_4X4_50) ---
inline constexpr int ARUCO_DICT_TYPE = 0;  // cv::aruco::DICT_4X4_50
// Identifiers must stay below 50, the size of the dictionary; the range simulator draws 0 to 3
// clockwise from the top left.
inline constexpr int ARUCO_MARKER_IDS[] = {0, 1, 2, 3};
inline constexpr int ARUCO_MIN_MARKER_SIZE_PX = 15;
inline constexpr int ARUCO_MAX_MARKER_SIZE_PX = 60;
inline constexpr int ARUCO_MOVEMENT_THRESHOLD_PX = 10;
inline constexpr int ARUCO_CALIBRATION_INTERVAL_FRAMES = 5;

// --- Laser colour masks ---
inline constexpr int LASER_HUE_MIN = 15;
inline constexpr int LASER_HUE_MAX = 155;
inline constexpr int LASER_SATURATION_MIN = 160;
inline constexpr int LASER_SATURATION_MAX = 255;
inline constexpr int LASER_VALUE_MIN = 180;
inline constexpr int LASER_VALUE_MAX = 255;
inline constexpr int MIN_LASER_RADIUS_PX = 2;
inline constexpr bool USE_RGB_RATIO = true;
inline constexpr double RED_GREEN_RATIO = 1.3;
inline constexpr double RED_BLUE_RATIO = 1.3;
inline constexpr int RED_MIN_VALUE = 220;

// --- Detection ---
inline constexpr int BRIGHTNESS_THRESHOLD = 200;
inline constexpr double SPATIAL_MARGIN_RATIO = 0.15;
// Spot selection yields no candidate below this area, in px².
inline constexpr double MIN_SPOT_AREA = 10;
// Strictly above this area the centre is refined by ellipses, then gradient voting; a spot of
// exactly 500 keeps its centroid.
inline constexpr double MAX_SPOT_AREA_FOR_CENTROID = 500;
// 200 ms, or 42 frames at 210 frames per second.
inline constexpr std::int64_t SHOT_COOLDOWN_NS = 200'000'000;
inline constexpr bool DEBUG_DETECTION_ENABLED = false;

// --- Events ---
inline constexpr std::size_t EVENT_QUEUE_MAX_SIZE = 100;

}  // namespace quelzo::domain
