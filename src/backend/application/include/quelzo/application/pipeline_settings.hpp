#pragma once
// The fixed values of the camera rate, the stream, event delivery and recording.
namespace quelzo::application {

// --- Camera and stream ---
inline constexpr int CAMERA_FPS = 210;
inline constexpr int JPEG_QUALITY = 40;
inline constexpr int STREAM_TARGET_FPS = 15;
inline constexpr double STREAM_FRAME_DELAY = 1.0 / STREAM_TARGET_FPS;
inline constexpr int MODE_CHECK_INTERVAL = 10;

// --- Events ---
inline constexpr double EVENT_QUEUE_TIMEOUT = 0.5;
inline constexpr double WEBSOCKET_LOOP_SLEEP = 0.01;

// --- Recording ---
inline constexpr const char* RECORDING_CODEC = "FFV1";
inline constexpr double RECORDING_FPS = static_cast<double>(CAMERA_FPS);
inline constexpr int RECORDING_MIN_FREE_DISK_MB = 1000;

}  // namespace quelzo::application
