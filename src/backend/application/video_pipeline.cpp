#include "quelzo/application/video_pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>

#include <fmt/format.h>

#include "quelzo/application/live_detection.hpp"
#include "quelzo/application/video/error_trace.hpp"
#include "quelzo/application/video/renderer.hpp"
#include "quelzo/domain/detector_settings.hpp"
#include "quelzo/domain/events.hpp"
#include "quelzo/domain/shot_accumulator.hpp"

namespace quelzo::application {
namespace {
using Clock = std::chrono::steady_clock;
using domain::AppState;
using domain::detection::ShotCandidate;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Average, maximum and count of the timings of one performance interval.
struct Timings {
  double total = 0.0;
  double max = 0.0;
  std::size_t count = 0;

  void add(double ms) {
    total += ms;
    max = std::max(max, ms);
    ++count;
  }
  double average() const { return count == 0 ? 0.0 : total / static_cast<double>(count); }
  void clear() { *this = {}; }
};

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

}  // namespace

// Everything the processing thread works on. Shared with the thread, so that a thread still blocked in a frame read
// after the join time never touches freed state.
struct VideoProcessor::Loop {
  std::shared_ptr<ApplicationCore> core;
  bool worker_mode = false;
  DetectionWorkerPool* pool = nullptr;
  std::unique_ptr<DetectionWorkerPool> own_pool;  // worker mode without a pool given
  CandidateDetector detector;  // when set, in place of the live detection
  logging::Logger log;

  // Stop signal and the thread's end.
  std::mutex signal_mutex;
  std::condition_variable signal;
  bool stop_requested = false;
  bool finished = true;

  // Processing thread only.
  std::optional<LiveDetection> live;
  Clock::time_point started;  // the detection's timestamps count from here
  std::int64_t frame_count = 0;  // frames are numbered from 1
  Clock::time_point window_start;
  std::int64_t window_count = 0;
  Clock::time_point perf_time;
  domain::ShotAccumulator accumulator;
  int group_number = 0;  // the accumulator's current group, numbered as it numbers them
  Timings detection_times;
  Timings debug_save_times;
  std::map<std::int64_t, cv::Mat> frame_buffer;
  std::optional<domain::ArucoDetectionResult> cached_markers;

  bool stopping() {
    std::lock_guard lock(signal_mutex);
    return stop_requested;
  }

  // A pause that a stop cuts short.
  void pause(double seconds) {
    std::unique_lock lock(signal_mutex);
    signal.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stop_requested; });
  }

  void run();
  void iteration(RecordingSink& recording);
  void log_performance();
  void update_frame_rate(Clock::time_point now);
  void detect_on_this_thread(const cv::Mat& frame, const AppState& snapshot, RecordingSink& recording);
  void detect_in_pool(const cv::Mat& frame, const AppState& snapshot, RecordingSink& recording);
  // `frame` is absent for a worker's result, whose frame is looked up in the buffer.
  void handle_result(std::int64_t frame_number, const std::optional<ShotCandidate>& candidate,
                     const AppState& snapshot, const cv::Mat* frame, RecordingSink& recording);
  void collect_candidate(const ShotCandidate& candidate, const cv::Mat& frame);
  void finish_pulse(const domain::FinalizedShot& finished, const AppState& snapshot, RecordingSink& recording);
  void track_markers(const domain::FramePtr& raw, const AppState& snapshot);
  void publish(const domain::FramePtr& raw, const AppState& snapshot);
};

VideoProcessor::VideoProcessor(std::shared_ptr<ApplicationCore> core, bool use_multiprocessing,
                               VideoProcessorServices services)
    : core_(std::move(core)),
      use_multiprocessing_(use_multiprocessing),
      loop_(std::make_shared<Loop>()),
      log_(logging::get_logger("application.video_pipeline")) {
  Loop& loop = *loop_;
  loop.core = core_;
  loop.worker_mode = use_multiprocessing;
  loop.pool = services.worker_pool;
  loop.detector = std::move(services.detector);
  loop.live.emplace(core_->events());
  loop.log = log_;
}

VideoProcessor::~VideoProcessor() {
  stop();
  if (thread_.joinable()) {
    bool done;
    {
      std::lock_guard lock(loop_->signal_mutex);
      done = loop_->finished;
    }
    if (done)
      thread_.join();
    else
      thread_.detach();  // still blocked in a read; it owns what it uses
  }
}

bool VideoProcessor::is_running() const {
  std::lock_guard lock(loop_->signal_mutex);
  return !loop_->finished;
}

void VideoProcessor::start() {
  std::lock_guard life(lifecycle_);
  {
    std::lock_guard lock(loop_->signal_mutex);
    if (!loop_->finished) {
      log_->warn("Video processor already running");
      return;
    }
  }
  if (thread_.joinable()) thread_.join();  // a thread that ended after its stop timed out
  if (use_multiprocessing_) {
    if (loop_->pool == nullptr) {
      loop_->own_pool = std::make_unique<DetectionWorkerPool>();
      loop_->pool = loop_->own_pool.get();
    }
    loop_->pool->start();
  }
  {
    std::lock_guard lock(loop_->signal_mutex);
    loop_->stop_requested = false;
    loop_->finished = false;
  }
  thread_ = std::thread([loop = loop_] { loop->run(); });
  log_->info("Video processor started (multiprocessing={})", use_multiprocessing_ ? "enabled" : "disabled");
}

void VideoProcessor::stop() {
  std::lock_guard life(lifecycle_);
  if (!thread_.joinable()) return;
  bool ended;
  {
    std::unique_lock lock(loop_->signal_mutex);
    loop_->stop_requested = true;
    loop_->signal.notify_all();
    ended = loop_->signal.wait_for(lock, std::chrono::duration<double>(THREAD_JOIN_TIMEOUT),
                                   [this] { return loop_->finished; });
  }
  if (ended) thread_.join();
  if (use_multiprocessing_ && loop_->pool != nullptr) loop_->pool->stop();
  if (ended)
    log_->info("Video processor stopped");
  else
    log_->warn("Video processor thread did not stop within {:.1f}s timeout. Thread may still be running.",
               THREAD_JOIN_TIMEOUT);
}

domain::ProcessingStats VideoProcessor::update_fps_stats(const domain::ProcessingStats& current_stats, double fps,
                                                         std::int64_t frame_count) {
  domain::ProcessingStats stats = current_stats;
  stats.fps = fps;
  stats.frame_count = frame_count;
  return stats;
}

void VideoProcessor::Loop::run() {
  log->info("Starting video processing loop");
  frame_count = 0;
  started = Clock::now();
  window_start = started;
  window_count = 0;
  perf_time = Clock::now();
  const std::shared_ptr<RecordingSink> recording = core->recording_sink();

  while (!stopping()) {
    try {
      iteration(*recording);
    } catch (const std::exception& e) {
      video::log_error_with_trace(log, fmt::format("Error in processing loop: {}", e.what()));
      pause(FRAME_WAIT_TIME);
    } catch (...) {
      video::log_error_with_trace(log, "Error in processing loop: unknown error");
      pause(FRAME_WAIT_TIME);
    }
  }
  frame_buffer.clear();
  log->info("Video processing loop stopped");
  {
    std::lock_guard lock(signal_mutex);
    finished = true;
  }
  signal.notify_all();
}

void VideoProcessor::Loop::iteration(RecordingSink& recording) {
  const cv::Mat frame = core->frame_provider()->get_frame();
  if (frame.empty()) {
    log->warn("Failed to get frame, retrying...");
    pause(FRAME_WAIT_TIME);
    return;
  }
  ++frame_count;
  ++window_count;
  const auto now = Clock::now();
  if (seconds_between(perf_time, now) >= PERF_LOG_INTERVAL) {
    log_performance();
    perf_time = now;
  }

  // The round video gets the frame before any drawing.
  if (recording.is_recording()) recording.record_frame(frame);
  update_frame_rate(now);

  // One snapshot decides everything for this frame, the drawing included; changes made meanwhile count from the
  // next frame on.
  const std::shared_ptr<const AppState> snapshot = core->state().get_state();
  if (worker_mode)
    detect_in_pool(frame, *snapshot, recording);
  else
    detect_on_this_thread(frame, *snapshot, recording);

  const domain::FramePtr raw = domain::share_frame(frame);
  track_markers(raw, *snapshot);
  publish(raw, *snapshot);
}

void VideoProcessor::Loop::log_performance() {
  log->info(
      "[PERF] detection: avg={:.2f}ms, max={:.2f}ms ({} frames) | debug_save: avg={:.1f}ms, max={:.1f}ms ({} saves)",
      detection_times.average(), detection_times.max, detection_times.count, debug_save_times.average(),
      debug_save_times.max, debug_save_times.count);
  detection_times.clear();
  debug_save_times.clear();
  const auto snapshot = core->state().get_state();
  log->debug("[HEARTBEAT] frame={}, rifle_cal_mode={}, cal_shots={}, shots={}, rifle_settings={}", frame_count,
             snapshot->rifle_calibration_mode, snapshot->calibration_shots->size(), snapshot->shots->size(),
             snapshot->rifle_settings.has_value());
}

void VideoProcessor::Loop::update_frame_rate(Clock::time_point now) {
  const double window = seconds_between(window_start, now);
  if (window < FPS_UPDATE_INTERVAL) return;
  const double fps = static_cast<double>(window_count) / window;
  // In one state change, so that a concurrent change of the shot count is not undone.
  core->state().update([&](const AppState& s) {
    return s.with(&AppState::stats, VideoProcessor::update_fps_stats(s.stats, fps, frame_count));
  });
  window_start = now;
  window_count = 0;
}

void VideoProcessor::Loop::detect_on_this_thread(const cv::Mat& frame, const AppState& snapshot,
                                                 RecordingSink& recording) {
  const auto now = Clock::now();
  std::optional<ShotCandidate> candidate;
  if (detector) {
    candidate = detector(frame, frame_count);
  } else {
    LiveDetection::Outcome found = live->detect(frame, frame_count, seconds_between(started, now),
                                                snapshot.detection.mode, snapshot.target_config);
    if (found.drop_open_group) accumulator.drop_open_group();
    candidate = std::move(found.candidate);
  }
  detection_times.add(elapsed_ms(now));
  handle_result(frame_count, candidate, snapshot, &frame, recording);
}

// The pool's results come back in frame order, some frames later; each is handled under its own frame number.
void VideoProcessor::Loop::detect_in_pool(const cv::Mat& frame, const AppState& snapshot, RecordingSink& recording) {
  frame_buffer.emplace(frame_count, frame.clone());
  if (frame_buffer.size() > FRAME_BUFFER_SIZE) frame_buffer.erase(frame_buffer.begin());
  const auto started = Clock::now();
  pool->submit_frame(frame, frame_count);
  detection_times.add(elapsed_ms(started));
  for (const auto& [number, candidate] : pool->get_completed_results())
    handle_result(number, candidate, snapshot, nullptr, recording);
}

void VideoProcessor::Loop::handle_result(std::int64_t frame_number, const std::optional<ShotCandidate>& candidate,
                                         const AppState& snapshot, const cv::Mat* frame, RecordingSink& recording) {
  if (candidate) {
    static const cv::Mat gone;  // the buffer no longer holds the frame
    if (frame == nullptr) {
      const auto found = frame_buffer.find(frame_number);
      frame = found != frame_buffer.end() ? &found->second : &gone;
    }
    collect_candidate(*candidate, *frame);
    return;
  }
  // A frame without candidate ends the pulse.
  if (const std::optional<domain::FinalizedShot> finished = accumulator.no_detection())
    finish_pulse(*finished, snapshot, recording);
}

void VideoProcessor::Loop::collect_candidate(const ShotCandidate& candidate, const cv::Mat& frame) {
  if (!accumulator.is_accumulating()) ++group_number;
  accumulator.add_candidate(candidate);
  if (frame.empty()) return;
  const auto started = Clock::now();
  if (DebugFrameSink* sink = core->debug_frames()) sink->save_candidate_frame(frame, candidate, group_number);
  debug_save_times.add(elapsed_ms(started));
}

void VideoProcessor::Loop::finish_pulse(const domain::FinalizedShot& finished, const AppState& snapshot,
                                        RecordingSink& recording) {
  group_number = finished.group.shot_id;
  // The summary is written before the shot reaches the state.
  if (DebugFrameSink* sink = core->debug_frames()) sink->save_finalized_shot(finished.group);
  const std::optional<domain::detection::Shot> handled = core->take_finished_shot(finished, snapshot);
  if (handled && recording.is_recording()) recording.record_detection(*handled, recording.frame_count());
}

// Markers are searched during the target set-up only, on one frame in five; the result is drawn until the next
// search and forgotten when the set-up ends.
void VideoProcessor::Loop::track_markers(const domain::FramePtr& raw, const AppState& snapshot) {
  if (!snapshot.calibration_mode) {
    cached_markers.reset();
    return;
  }
  if (frame_count % domain::ARUCO_CALIBRATION_INTERVAL_FRAMES != 0) return;
  // While a route's search runs, the loop takes the last markers found rather than wait.
  if (auto found = core->markers().search_without_waiting(raw)) {
    core->events().publish(domain::make_aruco_status_event(found->to_dict()));
    cached_markers = std::move(found);
  }
}

// The display frame, drawn on a copy, published with the camera image it was drawn on.
void VideoProcessor::Loop::publish(const domain::FramePtr& raw, const AppState& snapshot) {
  domain::FramePtr display = domain::share_frame(video::render_display_frame(*raw, snapshot, cached_markers));
  core->state().update([&](const AppState& s) {
    return s.with_frames(std::move(display), raw).with_detection_report(live->report());
  });
}

}  // namespace quelzo::application
