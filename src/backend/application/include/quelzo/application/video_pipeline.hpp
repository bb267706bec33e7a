#pragma once
// The engine of the backend: one processing thread that, for every camera frame, feeds the round recording, keeps
// the frame-rate statistics, detects the laser spot, merges the frames of a pulse into one shot and hands it to the
// application core, looks for the target's markers during the set-up, and publishes the display frame with its
// overlays. Everything other threads see goes through the core's state.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <opencv2/core/mat.hpp>

#include "quelzo/application/core.hpp"
#include "quelzo/application/detection_pool.hpp"
#include "quelzo/domain/detection/types.hpp"
#include "quelzo/domain/state.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::application {

inline constexpr double FRAME_WAIT_TIME = 0.1;         // s, after a missing frame or an error
inline constexpr double FPS_UPDATE_INTERVAL = 1.0;     // s
inline constexpr double THREAD_JOIN_TIMEOUT = 2.0;     // s
inline constexpr double PERF_LOG_INTERVAL = 5.0;       // s
inline constexpr std::size_t FRAME_BUFFER_SIZE = 100;  // frames kept for worker results

using CandidateDetector =
    std::function<std::optional<domain::detection::ShotCandidate>(const cv::Mat& frame, std::int64_t frame_number)>;

// How the processor detects; every member left empty takes the default.
struct VideoProcessorServices {
  DetectionWorkerPool* worker_pool = nullptr;  // worker mode only; none: the processor's own, with the defaults
  CandidateDetector detector;                  // the live detection, in the mode the state asks for
};

class VideoProcessor {
 public:
  // Reads the core's frame provider, whose frames must not be rewritten by it after they are returned (the camera,
  // the video file and the simulator hand out a new image each time): the processor publishes them as they are.
  // The core is shared with the thread, so that a thread still blocked in a frame read after the join time never
  // touches freed state.
  explicit VideoProcessor(std::shared_ptr<ApplicationCore> core, bool use_multiprocessing = false,
                          VideoProcessorServices services = {});
  // Stops the thread; one that does not end within the join time is left to finish on its own.
  ~VideoProcessor();
  VideoProcessor(const VideoProcessor&) = delete;
  VideoProcessor& operator=(const VideoProcessor&) = delete;

  // Starts the processing thread (and the worker pool in worker mode); a warning when it is already running.
  void start();
  // Signals the thread and waits for it at most THREAD_JOIN_TIMEOUT.
  void stop();
  bool is_running() const;

  ApplicationCore& core() const { return *core_; }
  bool use_multiprocessing() const { return use_multiprocessing_; }

  // A copy of `current_stats` with the frame rate and the frame count replaced.
  static domain::ProcessingStats update_fps_stats(const domain::ProcessingStats& current_stats, double fps,
                                                  std::int64_t frame_count);

 private:
  struct Loop;

  std::shared_ptr<ApplicationCore> core_;
  const bool use_multiprocessing_;
  std::shared_ptr<Loop> loop_;
  std::thread thread_;
  std::mutex lifecycle_;
  logging::Logger log_;
};

}  // namespace quelzo::application
