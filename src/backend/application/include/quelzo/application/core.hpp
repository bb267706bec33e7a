#pragma once
// The application core: the live state, the events browsers hear, the ports to devices and storage, and the rules
// that decide what a request or a finished shot does. The processing loop and the HTTP and WebSocket adapters work
// through it; a route parses its request, makes one call here and writes the answer.
#include <memory>
#include <mutex>
#include <optional>

#include "quelzo/application/camera_control.hpp"
#include "quelzo/application/debug_frame_sink.hpp"
#include "quelzo/application/detection_control.hpp"
#include "quelzo/application/event_queue.hpp"
#include "quelzo/application/frame_source.hpp"
#include "quelzo/application/marker_tracker.hpp"
#include "quelzo/application/recording_sink.hpp"
#include "quelzo/application/rifle_calibration.hpp"
#include "quelzo/application/shot_series.hpp"
#include "quelzo/application/target_config_store.hpp"
#include "quelzo/application/target_setup.hpp"
#include "quelzo/application/wall_clock.hpp"
#include "quelzo/domain/detection/types.hpp"
#include "quelzo/domain/shot_accumulator.hpp"
#include "quelzo/domain/state.hpp"
#include "quelzo/domain/target.hpp"

namespace quelzo::application {

// The minimum time between two accepted validation shots when no rifle settings are loaded.
inline constexpr std::int64_t DEFAULT_VALIDATION_COOLDOWN_NS = 2'000'000'000;

// What the core works with; every member left empty takes the default its comment names.
struct CorePorts {
  std::shared_ptr<FrameProvider> frames;            // the camera the processing loop reads; required by the loop
  std::shared_ptr<RecordingSink> recording;         // records nothing
  DebugFrameSink* debug_frames = nullptr;           // no debug files; must outlive the core
  std::shared_ptr<TargetConfigStore> target_store;  // saving the target is refused
  std::shared_ptr<WallClock> clock;                 // the system clock
  MarkerDetector marker_detector;                   // detect_aruco_markers
  std::shared_ptr<CameraControl> camera_control;    // exposure not supported
};

class ApplicationCore {
 public:
  // The state starts in target set-up mode with marker auto-detection on.
  explicit ApplicationCore(const domain::TargetConfig& target_config, CorePorts ports = {});
  ApplicationCore(const ApplicationCore&) = delete;
  ApplicationCore& operator=(const ApplicationCore&) = delete;

  domain::StateManager& state() { return state_; }
  const domain::StateManager& state() const { return state_; }
  EventQueue& events() { return events_; }
  MarkerTracker& markers() { return markers_; }

  // One service per group of requests.
  ShotSeries& shots() { return shots_; }
  RifleCalibration& calibration() { return calibration_; }
  TargetSetup& targets() { return targets_; }
  DetectionControl& detection() { return detection_; }

  // The ports the processing loop works with.
  const std::shared_ptr<FrameProvider>& frame_provider() const { return ports_.frames; }
  DebugFrameSink* debug_frames() const { return ports_.debug_frames; }
  std::shared_ptr<RecordingSink> recording_sink() const;
  // Null records nothing. The loop takes the sink when it starts.
  void set_recording_sink(std::shared_ptr<RecordingSink> sink);

  // A finished pulse, decided on the snapshot of the frame that ended it. In rifle calibration it becomes a
  // calibration shot (during validation only after the cooldown and inside the shooting box); otherwise the rifle
  // offset is applied, the shot scored and added to the series with its frames. Returns the shot as the user saw
  // it (scored and adjusted when shooting, as detected in calibration), absent when it was dropped. Processing
  // thread only: it keeps the time of the last accepted validation shot.
  std::optional<domain::detection::Shot> take_finished_shot(const domain::FinalizedShot& finished,
                                                            const domain::AppState& snapshot);

 private:
  std::optional<domain::detection::Shot> take_calibration_shot(const domain::detection::Shot& shot,
                                                               const domain::AppState& snapshot);
  // True when a validation shot may count; refusals are logged.
  bool passes_validation(domain::detection::ShotCoord detected, const domain::AppState& snapshot);
  domain::detection::Shot take_scored_shot(const domain::FinalizedShot& finished, const domain::AppState& snapshot);

  domain::StateManager state_;
  EventQueue events_;
  CorePorts ports_;
  MarkerTracker markers_;
  ShotSeries shots_;
  RifleCalibration calibration_;
  TargetSetup targets_;
  DetectionControl detection_;

  mutable std::mutex recording_mutex_;  // guards ports_.recording
  std::int64_t last_validation_ns_ = 0;  // the processing thread's
};

}  // namespace quelzo::application
