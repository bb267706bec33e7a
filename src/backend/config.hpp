#pragma once
// Every tunable value of the backend. Fixed values are constants; the few that come from the build settings file
// or the environment are read once, at the first call of settings().
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

namespace quelzo::config {

// --- Network ------------------------------------------------------------------------------------------------
inline constexpr int DEFAULT_HTTP_SERVER_PORT = 5001;
inline constexpr int DEFAULT_WEBSOCKET_PORT = 5003;
inline constexpr int DEFAULT_OAUTH_CALLBACK_PORT = 9876;
inline constexpr const char* SERVER_HOST = "0.0.0.0";

// --- Camera and stream -----------------------------------------------------------------------------------------
inline constexpr int CAMERA_FPS = 210;
inline constexpr int JPEG_QUALITY = 40;
inline constexpr int STREAM_TARGET_FPS = 15;
inline constexpr double STREAM_FRAME_DELAY = 1.0 / STREAM_TARGET_FPS;
inline constexpr int MODE_CHECK_INTERVAL = 10;

// --- Target ----------------------------------------------------------------------------------------------------
inline constexpr int TARGET_MOVE_STEP_PIXELS = 2;
inline constexpr double TARGET_RESIZE_FACTOR = 1.05;

// --- Markers (cv::aruco::DICT_4X4_50) ---------------------------------------------------------------------------
inline constexpr int ARUCO_DICT_TYPE = 0;  // cv::aruco::DICT_4X4_50
inline constexpr int ARUCO_MARKER_IDS[] = {0, 1, 2, 3};
inline constexpr int ARUCO_MIN_MARKER_SIZE_PX = 15;
inline constexpr int ARUCO_MAX_MARKER_SIZE_PX = 60;
inline constexpr int ARUCO_MOVEMENT_THRESHOLD_PX = 10;
inline constexpr int ARUCO_CALIBRATION_INTERVAL_FRAMES = 5;

// --- Laser colour masks ----------------------------------------------------------------------------------------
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

// --- Detection -------------------------------------------------------------------------------------------------
inline constexpr int BRIGHTNESS_THRESHOLD = 200;
inline constexpr double SPATIAL_MARGIN_RATIO = 0.15;
inline constexpr double MIN_SPOT_AREA = 10;
inline constexpr double MAX_SPOT_AREA_FOR_CENTROID = 500;
inline constexpr std::int64_t SHOT_COOLDOWN_NS = 200'000'000;
inline constexpr bool DEBUG_DETECTION_ENABLED = false;

// --- Overlay styling (colours are blue, green, red) --------------------------------------------------------------
inline const cv::Scalar ZONE_COLOR_EVEN{100, 100, 255};
inline constexpr int ZONE_LINE_THICKNESS = 2;
inline const cv::Scalar CROSSHAIR_COLOR{0, 255, 0};
inline constexpr int CROSSHAIR_SIZE = 10;
inline constexpr int CROSSHAIR_THICKNESS = 2;
inline const cv::Scalar SHOT_COLOR_EXCELLENT{0, 200, 0};
inline const cv::Scalar SHOT_COLOR_GOOD{0, 200, 255};
inline const cv::Scalar SHOT_COLOR_POOR{0, 0, 255};
inline constexpr int SHOT_SCORE_THRESHOLDS[2] = {8, 5};  // lowest excellent score, lowest good score
inline constexpr int SHOT_INNER_RADIUS = 7;
inline constexpr int SHOT_OUTER_RADIUS = 10;
inline const cv::Scalar SHOT_OUTER_COLOR{0, 0, 0};
inline constexpr int SHOT_OUTER_THICKNESS = 2;
inline constexpr int SCORE_TEXT_OFFSET_X = 10;
inline constexpr int SCORE_TEXT_OFFSET_Y = -10;
inline constexpr double SCORE_TEXT_SCALE = 0.6;
inline const cv::Scalar SCORE_TEXT_COLOR{255, 255, 255};
inline constexpr int SCORE_TEXT_THICKNESS = 2;
inline constexpr double STATS_TEXT_SCALE = 0.7;
inline const cv::Scalar STATS_TEXT_COLOR{0, 255, 0};
inline constexpr int STATS_TEXT_THICKNESS = 2;
inline const cv::Point STATS_FPS_POSITION{10, 30};
inline const cv::Point STATS_SHOTS_POSITION{10, 60};

// --- Events ----------------------------------------------------------------------------------------------------
inline constexpr std::size_t EVENT_QUEUE_MAX_SIZE = 100;
inline constexpr double EVENT_QUEUE_TIMEOUT = 0.5;
inline constexpr double WEBSOCKET_LOOP_SLEEP = 0.01;

// --- Logging ---------------------------------------------------------------------------------------------------
inline constexpr const char* LOG_FORMAT = "%Y-%m-%d %H:%M:%S.%e - %n - %* - %v";

// --- Recording -------------------------------------------------------------------------------------------------
inline constexpr const char* RECORDING_CODEC = "FFV1";
inline constexpr double RECORDING_FPS = static_cast<double>(CAMERA_FPS);
inline constexpr int RECORDING_MIN_FREE_DISK_MB = 1000;

// --- Deployment settings -----------------------------------------------------------------------------------------
// The online service's base URL: default of `backend_url` and the fixed OAUTH_URL.
inline constexpr const char* CLOUD_SERVICE_BASE_URL = "https://api.quelzo.app";
// Connecting a UDP socket here sends nothing; it only makes the system pick the outgoing interface.
inline constexpr const char* LOCAL_IP_PROBE_ADDRESS = "8.8.8.8";
inline constexpr const char* DEFAULT_UPDATE_URL = "https://updates.quelzo.app/version.json";

// What `build_config.json` holds (missing keys take these defaults).
struct BuildSettings {
  std::string backend_url = CLOUD_SERVICE_BASE_URL;
  std::string env = "dev";
  std::string build_date = "dev";
};

// The values fixed at the first load of the configuration.
struct Settings {
  std::string REMOTE_BACKEND_URL;
  std::string BUILD_ENV;
  std::string BUILD_DATE;
  std::string OAUTH_URL = CLOUD_SERVICE_BASE_URL;
  std::string OAUTH_URL_OVERRIDE;         // QUELZO_OAUTH_URL, empty when unset
  std::string BACKEND_BUNDLE_DIR;         // QUELZO_BACKEND_BUNDLE_DIR, empty when unset
  std::optional<std::string> CAMERA_INDEX;  // CAMERA_INDEX, absent when unset or empty
  int HTTP_SERVER_PORT = DEFAULT_HTTP_SERVER_PORT;
  int WEBSOCKET_PORT = DEFAULT_WEBSOCKET_PORT;
  int OAUTH_CALLBACK_PORT = DEFAULT_OAUTH_CALLBACK_PORT;
  std::string VIDEO_SOURCE;               // QUELZO_VIDEO_SOURCE: empty = camera, "simulator[:script]", or a file
  bool VIDEO_PACE = true;                 // QUELZO_VIDEO_PACE=0 turns pacing of video files off
  std::string UPDATE_URL = DEFAULT_UPDATE_URL;  // QUELZO_UPDATE_URL
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The process environment; unset variables are absent.
std::optional<std::string> process_env(const std::string& name);

// The first candidate that exists and parses as a JSON object; defaults when none does.
BuildSettings load_build_settings(const std::vector<std::filesystem::path>& candidate_files);

// `build_config.json` in: the bundle directory, the packaged resource directory (packaged builds only),
// the project root of a development tree, the executable's directory.
std::vector<std::filesystem::path> build_settings_candidates(const EnvLookup& env);

// Pure: builds the settings from an environment and the candidate files.
Settings make_settings(const EnvLookup& env, const std::vector<std::filesystem::path>& candidate_files);

// The process's settings, computed once.
const Settings& settings();

// True when the executable does not run from the project's own tree (an installed package).
bool is_packaged_build();

// The project root of the development tree this binary was built from.
std::filesystem::path project_root();

// The directory of the running executable.
std::filesystem::path executable_dir();

// The local-network IPv4 address, or "localhost" on any failure.
std::string get_local_ip();

// `recordings` in the data directory, created with its parents. Throws when it cannot be created.
std::filesystem::path _get_recording_dir();

}  // namespace quelzo::config
