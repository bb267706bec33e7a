#pragma once
// The engine of the backend: one processing thread that, for every camera frame, feeds the round recording, keeps
// the frame-rate statistics, detects the laser spot, merges the frames of a pulse into one shot, turns it into a
// calibration shot or a scored shot, looks for the target's markers during the set-up, and publishes the display
// frame with its overlays. Everything other threads see goes through the state manager.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <opencv2/core/mat.hpp>

#include "quelzo/application/debug_frame_sink.hpp"
#include "quelzo/application/detection_pool.hpp"
#include "quelzo/application/recording_sink.hpp"
#include "quelzo/domain/aruco.hpp"
#include "quelzo/application/frame_source.hpp"
#include "quelzo/domain/detection/types.hpp"
#include "quelzo/domain/shot_accumulator.hpp"
#include "quelzo/domain/state.hpp"
#include "quelzo/domain/target.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::application {

inline constexpr double FRAME_WAIT_TIME = 0.1;         // s, after a missing frame or an error
inline constexpr double FPS_UPDATE_INTERVAL = 1.0;     // s
inline constexpr double THREAD_JOIN_TIMEOUT = 2.0;     // s
inline constexpr double PERF_LOG_INTERVAL = 5.0;       // s
inline constexpr std::size_t FRAME_BUFFER_SIZE = 100;  // frames kept for worker results
inline constexpr std::int64_t DEFAULT_VALIDATION_COOLDOWN_NS = 2'000'000'000;

using CandidateDetector =
    std::function<std::optional<domain::detection::ShotCandidate>(const cv::Mat& frame, std::int64_t frame_number)>;
using MarkerDetector = std::function<domain::ArucoDetectionResult(const cv::Mat& frame)>;

// What the processor works with besides its frames; every member left empty takes the process-wide default.
struct VideoProcessorServices {
  DebugFrameSink* debug_saver = nullptr;        // none: no debug files
  DetectionWorkerPool* worker_pool = nullptr;    // get_detection_worker_pool(), worker mode only
  std::shared_ptr<RecordingSink> recording;      // records nothing
  CandidateDetector detector;                    // detect_shot_candidate
  MarkerDetector marker_detector;                // detect_aruco_markers
  std::function<std::int64_t()> wall_clock_ns;   // the system clock, ns since 1970-01-01 UTC
};

class VideoProcessor {
 public:
  // Frames from `frame_provider` must not be rewritten by it after they are returned (the camera, the video file
  // and the simulator hand out a new image each time): the processor publishes them as they are.
  VideoProcessor(std::shared_ptr<application::FrameProvider> frame_provider, const domain::TargetConfig& target_config,
                 bool use_multiprocessing = false, VideoProcessorServices services = {});
  // Stops the thread; one that does not end within the join time is left to finish on its own.
  ~VideoProcessor();
  VideoProcessor(const VideoProcessor&) = delete;
  VideoProcessor& operator=(const VideoProcessor&) = delete;

  // Starts the processing thread (and the worker pool in worker mode); a warning when it is already running.
  void start();
  // Signals the thread and waits for it at most THREAD_JOIN_TIMEOUT.
  void stop();
  bool is_running() const;

  domain::StateManager& state_manager() const { return *state_manager_; }
  const std::shared_ptr<domain::StateManager>& shared_state_manager() const { return state_manager_; }
  bool use_multiprocessing() const { return use_multiprocessing_; }

  // The recording the loop feeds; taken when the loop starts.
  void set_recording_sink(std::shared_ptr<RecordingSink> sink);

  static domain::ProcessingStats _update_fps_stats(const domain::ProcessingStats& current_stats, double fps,
                                                   std::int64_t frame_count);

 private:
  struct Loop;

  std::shared_ptr<application::FrameProvider> frame_provider_;
  std::shared_ptr<domain::StateManager> state_manager_;
  const bool use_multiprocessing_;
  std::shared_ptr<Loop> loop_;
  std::thread thread_;
  std::mutex lifecycle_;
  logging::Logger log_;
};

}  // namespace quelzo::application
