#pragma once
// What comes from the build settings file and the environment, read by load_settings() (each executable reads
// them once at its start and hands them on), and the paths of the development tree or the installed package.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quelzo/domain/detection/detection_mode.hpp"

namespace quelzo::infrastructure {

// --- Network ---
inline constexpr int DEFAULT_HTTP_SERVER_PORT = 5001;
inline constexpr int DEFAULT_WEBSOCKET_PORT = 5003;
// Browsers the event channel serves at once; more are refused at the handshake.
inline constexpr std::uint64_t DEFAULT_WEBSOCKET_MAX_CLIENTS = 256;
inline constexpr int DEFAULT_OAUTH_CALLBACK_PORT = 9876;
inline constexpr const char* SERVER_HOST = "0.0.0.0";

// --- Deployment settings ---
// The online service's base URL: default of `backend_url` and the fixed OAUTH_URL. Empty: not configured, unless
// build_config.json or the environment gives one.
inline constexpr const char* CLOUD_SERVICE_BASE_URL = "";
// Connecting a UDP socket here sends nothing; it only makes the system pick the outgoing interface.
inline constexpr const char* LOCAL_IP_PROBE_ADDRESS = "8.8.8.8";
inline constexpr const char* DEFAULT_UPDATE_URL = "https://updates.quelzo.app/version.json";

// --- Logs ---
// The most the debug_frames folder may hold, all runs together (MB of 2^20 bytes).
inline constexpr std::uint64_t DEFAULT_DEBUG_FRAMES_MAX_MB = 500;
// Free space on the debug frames' disk below which they stop, so that a trace never takes the space the database,
// the recordings and the logs need (MB of 2^20 bytes).
inline constexpr std::uint64_t DEFAULT_DEBUG_FRAMES_MIN_FREE_MB = 2048;

// What `build_config.json` holds (missing keys take these defaults).
struct BuildSettings {
  std::string backend_url = CLOUD_SERVICE_BASE_URL;
  std::string env = "dev";
  std::string build_date = "dev";
};

// The values fixed at the first load of the configuration.
struct Settings {
  std::string remote_backend_url;
  std::string build_env;
  std::string build_date;
  std::string oauth_url = CLOUD_SERVICE_BASE_URL;
  std::string oauth_url_override;         // QUELZO_OAUTH_URL, empty when unset
  std::string backend_bundle_dir;         // QUELZO_BACKEND_BUNDLE_DIR, empty when unset
  std::optional<std::string> camera_index;  // CAMERA_INDEX, absent when unset or empty
  int http_server_port = DEFAULT_HTTP_SERVER_PORT;
  int websocket_port = DEFAULT_WEBSOCKET_PORT;
  std::uint64_t websocket_max_clients = DEFAULT_WEBSOCKET_MAX_CLIENTS;  // QUELZO_WS_MAX_CLIENTS, a whole number >= 1
  int oauth_callback_port = DEFAULT_OAUTH_CALLBACK_PORT;
  std::uint64_t cloud_timeout_ms = 0;              // QUELZO_CLOUD_TIMEOUT_MS: every cloud call's; 0: each its own
  std::uint64_t oauth_callback_wait_ms = 120'000;  // QUELZO_OAUTH_CALLBACK_WAIT_MS: the sign-in callback's
  std::string video_source;               // QUELZO_VIDEO_SOURCE: empty = camera, "simulator[:script]", or a file
  bool video_pace = true;                 // QUELZO_VIDEO_PACE=0 turns pacing of video files off
  std::string recording_codec = "auto";   // QUELZO_RECORDING_CODEC: auto, FFV1 or FFVH; anything else keeps auto
  std::string update_url = DEFAULT_UPDATE_URL;  // QUELZO_UPDATE_URL
  std::string log_dir;                    // QUELZO_LOG_DIR: backend.log and debug_frames/ go there; empty when unset
  bool debug_frames = true;               // QUELZO_DEBUG_FRAMES=0 turns the detection trace on disk off
  std::uint64_t debug_frames_max_mb = DEFAULT_DEBUG_FRAMES_MAX_MB;  // QUELZO_DEBUG_FRAMES_MAX_MB, a whole number >= 1
  bool lan_pairing = true;          // QUELZO_LAN_PAIRING=0: other machines need no pairing code
  bool lan_pairing_reads = false;   // QUELZO_LAN_PAIRING_READS=1: they need it to read too
  bool frontend_dev_server = false; // QUELZO_FRONTEND_DEV=1 (set by the launcher's --dev): pages of port 5173 trusted
  // QUELZO_DEBUG_FRAMES_MIN_FREE_MB, a whole number; 0 turns the floor off
  std::uint64_t debug_frames_min_free_mb = DEFAULT_DEBUG_FRAMES_MIN_FREE_MB;
  // QUELZO_DETECTION_MODE: absolute, adaptive or auto; anything else keeps auto
  domain::detection::DetectionMode detection_mode = domain::detection::DetectionMode::AUTO;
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

// The process environment's settings and the first build settings file found.
Settings load_settings();

// True when the executable runs from the installed layout: build_config.json in its packaged resource directory.
bool is_packaged_build();

// The installed layout's resource directory: share/quelzo beside the executable's bin directory.
std::filesystem::path packaged_resource_dir();

// The project root of the development tree this binary was built from.
std::filesystem::path project_root();

// The directory of the running executable.
std::filesystem::path executable_dir();

// The local-network IPv4 address, or "localhost" on any failure.
std::string get_local_ip();

// `recordings` in the data directory, created with its parents. Throws when it cannot be created.
std::filesystem::path get_recording_dir();

// The front-end folders to try, in order: under QUELZO_BACKEND_BUNDLE_DIR, under the packaged build's resource
// directory, then in the program's own tree.
std::vector<std::filesystem::path> frontend_dir_candidates(const Settings& settings);

// The user's home: HOME, else the account's home directory. Throws when neither is known.
std::filesystem::path home_dir();

// Where backend.log goes: QUELZO_LOG_DIR when set; `logs` in the project root of a development tree; in a packaged
// build `logs` in the user's folder (~/.quelzo, ~/.quelzo-dev for a staging build), never in the installation.
std::filesystem::path backend_log_dir(const Settings& settings);

// `debug_frames` in the backend's log folder.
std::filesystem::path debug_frames_root(const Settings& settings);

}  // namespace quelzo::infrastructure
