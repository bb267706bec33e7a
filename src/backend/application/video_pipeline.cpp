#include "quelzo/application/video_pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "quelzo/application/video/error_trace.hpp"
#include "quelzo/application/video/renderer.hpp"
#include "quelzo/domain/detector_settings.hpp"
#include "quelzo/domain/detection/laser_detector.hpp"
#include "quelzo/domain/scoring.hpp"

namespace quelzo::application {
namespace {
using Clock = std::chrono::steady_clock;
using domain::detection::Shot;
using domain::detection::ShotCandidate;
using domain::detection::ShotCoord;
using domain::detection::format_coord;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::int64_t system_wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string format_box(const domain::ShootingBox& box) {
  return fmt::format("({}, {}, {}, {})", box.x, box.y, box.width, box.height);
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
  std::shared_ptr<application::FrameProvider> provider;
  std::shared_ptr<domain::StateManager> state;
  bool worker_mode = false;
  DebugFrameSink* debug_saver = nullptr;
  DetectionWorkerPool* pool = nullptr;
  CandidateDetector detector;
  MarkerDetector marker_detector;
  std::function<std::int64_t()> wall_clock_ns;
  logging::Logger log;

  // Set before the thread starts; read by the thread at its start.
  std::mutex sink_mutex;
  std::shared_ptr<RecordingSink> recording;

  // Stop signal and the thread's end.
  std::mutex signal_mutex;
  std::condition_variable signal;
  bool stop_requested = false;
  bool finished = true;

  // Processing thread only.
  domain::ShotAccumulator accumulator;
  int group_number = 0;  // the accumulator's current group, numbered as it numbers them
  Timings detection_times;
  Timings debug_save_times;
  std::map<std::int64_t, cv::Mat> frame_buffer;
  std::optional<domain::ArucoDetectionResult> cached_markers;
  std::int64_t last_validation_ns = 0;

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
  void iteration(std::int64_t& frame_count, RecordingSink& recording_sink, Clock::time_point& window_start,
                 std::int64_t& window_count, Clock::time_point& perf_time);
  void log_performance(std::int64_t frame_count);
  void handle_result(std::int64_t frame_number, const std::optional<ShotCandidate>& candidate,
                     const domain::AppState& snapshot, DebugFrameSink* saver, const cv::Mat* frame,
                     RecordingSink& recording_sink);
};

VideoProcessor::VideoProcessor(std::shared_ptr<application::FrameProvider> frame_provider,
                               const domain::TargetConfig& target_config, bool use_multiprocessing,
                               VideoProcessorServices services)
    : frame_provider_(std::move(frame_provider)),
      state_manager_(std::make_shared<domain::StateManager>(domain::AppState::create_initial(target_config))),
      use_multiprocessing_(use_multiprocessing),
      loop_(std::make_shared<Loop>()),
      log_(logging::get_logger("application.video_pipeline")) {
  Loop& loop = *loop_;
  loop.provider = frame_provider_;
  loop.state = state_manager_;
  loop.worker_mode = use_multiprocessing;
  loop.debug_saver = services.debug_saver;
  loop.pool = services.worker_pool;
  loop.detector = services.detector ? std::move(services.detector)
                                    : CandidateDetector([](const cv::Mat& frame, std::int64_t n) {
                                        return domain::detection::detect_shot_candidate(frame, n);
                                      });
  loop.marker_detector = services.marker_detector
                             ? std::move(services.marker_detector)
                             : MarkerDetector([](const cv::Mat& frame) { return domain::detect_aruco_markers(frame); });
  loop.wall_clock_ns = services.wall_clock_ns ? std::move(services.wall_clock_ns) : system_wall_clock_ns;
  loop.recording = services.recording ? std::move(services.recording) : null_recording_sink();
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

void VideoProcessor::set_recording_sink(std::shared_ptr<RecordingSink> sink) {
  std::lock_guard lock(loop_->sink_mutex);
  loop_->recording = sink ? std::move(sink) : null_recording_sink();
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
    if (loop_->pool == nullptr) loop_->pool = &get_detection_worker_pool();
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

domain::ProcessingStats VideoProcessor::_update_fps_stats(const domain::ProcessingStats& current_stats, double fps,
                                                          std::int64_t frame_count) {
  domain::ProcessingStats stats = current_stats;
  stats.fps = fps;
  stats.frame_count = frame_count;
  return stats;
}

void VideoProcessor::Loop::run() {
  log->info("Starting video processing loop");
  std::int64_t frame_count = 0;
  auto window_start = Clock::now();
  std::int64_t window_count = 0;
  auto perf_time = Clock::now();
  std::shared_ptr<RecordingSink> recording_sink;
  {
    std::lock_guard lock(sink_mutex);
    recording_sink = recording;
  }

  while (!stopping()) {
    try {
      iteration(frame_count, *recording_sink, window_start, window_count, perf_time);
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

void VideoProcessor::Loop::iteration(std::int64_t& frame_count, RecordingSink& recording_sink,
                                     Clock::time_point& window_start, std::int64_t& window_count,
                                     Clock::time_point& perf_time) {
  // 1. The frame.
  const cv::Mat frame = provider->get_frame();
  if (frame.empty()) {
    log->warn("Failed to get frame, retrying...");
    pause(FRAME_WAIT_TIME);
    return;
  }
  // 2. Numbering from 1.
  ++frame_count;
  ++window_count;
  const auto now = Clock::now();

  // 3. Performance lines.
  if (seconds_between(perf_time, now) >= PERF_LOG_INTERVAL) {
    log_performance(frame_count);
    perf_time = now;
  }

  // 4. The round video gets the frame before any drawing.
  if (recording_sink.is_recording()) recording_sink.record_frame(frame);

  // 5. Frame rate, in one state change so that a concurrent change of the shot count is not undone.
  const double window = seconds_between(window_start, now);
  if (window >= FPS_UPDATE_INTERVAL) {
    const double fps = static_cast<double>(window_count) / window;
    state->update([&](const domain::AppState& s) {
      return s.with_stats(VideoProcessor::_update_fps_stats(s.stats, fps, frame_count));
    });
    window_start = now;
    window_count = 0;
  }

  // 6. One snapshot decides everything for this frame.
  const std::shared_ptr<const domain::AppState> snapshot = state->get_state();
  DebugFrameSink* saver = debug_saver;

  // 7. Detection.
  if (!worker_mode) {
    const auto started = Clock::now();
    const std::optional<ShotCandidate> candidate = detector(frame, frame_count);
    detection_times.add(elapsed_ms(started));
    handle_result(frame_count, candidate, *snapshot, saver, &frame, recording_sink);
  } else {
    frame_buffer.emplace(frame_count, frame.clone());
    if (frame_buffer.size() > FRAME_BUFFER_SIZE) frame_buffer.erase(frame_buffer.begin());
    const auto started = Clock::now();
    pool->submit_frame(frame, frame_count);
    detection_times.add(elapsed_ms(started));
    for (const auto& [number, candidate] : pool->get_completed_results())
      handle_result(number, candidate, *snapshot, saver, nullptr, recording_sink);
  }

  // 8. Markers during the target set-up, on one frame in five; the result stays until the next search.
  if (snapshot->calibration_mode) {
    if (frame_count % domain::ARUCO_CALIBRATION_INTERVAL_FRAMES == 0) {
      cached_markers = marker_detector(frame);
      state->emit_aruco_status(cached_markers->to_dict());
    }
  } else {
    cached_markers.reset();
  }

  // 9. The display frame, drawn on a copy, published with the camera image it was drawn on.
  cv::Mat display = video::render_display_frame(frame, *snapshot, cached_markers);
  state->set_frames(domain::share_frame(std::move(display)), domain::share_frame(frame));
}

void VideoProcessor::Loop::log_performance(std::int64_t frame_count) {
  log->info(
      "[PERF] detection: avg={:.2f}ms, max={:.2f}ms ({} frames) | debug_save: avg={:.1f}ms, max={:.1f}ms ({} saves)",
      detection_times.average(), detection_times.max, detection_times.count, debug_save_times.average(),
      debug_save_times.max, debug_save_times.count);
  detection_times.clear();
  debug_save_times.clear();
  const auto snapshot = state->get_state();
  log->debug("[HEARTBEAT] frame={}, rifle_cal_mode={}, cal_shots={}, shots={}, rifle_settings={}", frame_count,
             snapshot->rifle_calibration_mode, snapshot->calibration_shots->size(), snapshot->shots->size(),
             snapshot->rifle_settings.has_value());
}

void VideoProcessor::Loop::handle_result(std::int64_t frame_number, const std::optional<ShotCandidate>& candidate,
                                         const domain::AppState& snapshot, DebugFrameSink* saver,
                                         const cv::Mat* frame, RecordingSink& recording_sink) {
  // 1. A worker's result finds its frame in the buffer, if it is still there.
  cv::Mat buffered;
  if (frame == nullptr) {
    const auto found = frame_buffer.find(frame_number);
    if (found != frame_buffer.end()) buffered = found->second;
    frame = &buffered;
  }

  // 2. One more frame of the current pulse.
  if (candidate) {
    if (!accumulator.is_accumulating()) ++group_number;
    accumulator.add_candidate(*candidate);
    if (!frame->empty()) {
      const auto started = Clock::now();
      if (saver != nullptr) saver->save_candidate_frame(*frame, *candidate, group_number);
      debug_save_times.add(elapsed_ms(started));
    }
    return;
  }

  // 3. A frame without candidate ends the pulse.
  std::optional<domain::FinalizedShot> finalized = accumulator.no_detection();
  if (!finalized) return;
  const Shot& accumulated = finalized->shot;
  const domain::AccumulatedShot& group = finalized->group;
  group_number = group.shot_id;
  if (saver != nullptr) saver->save_finalized_shot(group);

  const ShotCoord detected = accumulated.detected_position;
  Shot handled = accumulated;
  if (snapshot.rifle_calibration_mode) {
    if (snapshot.rifle_validation_mode) {
      const std::int64_t now_ns = wall_clock_ns();
      const std::int64_t cooldown_ns =
          snapshot.rifle_settings ? snapshot.rifle_settings->effective_cooldown_ns() : DEFAULT_VALIDATION_COOLDOWN_NS;
      const std::int64_t elapsed_ns = now_ns - last_validation_ns;
      if (elapsed_ns < cooldown_ns) {
        log->debug("Validation shot rejected (cooldown): {:.0f}ms < {:.0f}ms", elapsed_ns / 1e6, cooldown_ns / 1e6);
        return;
      }
      if (snapshot.shooting_box && !snapshot.shooting_box->contains(detected.x, detected.y)) {
        log->debug("Validation shot rejected (outside box): pos={}, box={}", format_coord(detected),
                   format_box(*snapshot.shooting_box));
        return;
      }
      last_validation_ns = now_ns;
    }
    state->add_calibration_shot(detected);
    log->info("Calibration shot accepted: detected={}, validation={}", format_coord(detected),
              snapshot.rifle_validation_mode);
  } else {
    ShotCoord adjusted = detected;
    bool is_adjusted = false;
    const auto& rifle = snapshot.rifle_settings;
    if (rifle && (rifle->offset_x != 0.0 || rifle->offset_y != 0.0)) {
      adjusted = rifle->apply_offset(detected);
      is_adjusted = true;
    }
    const int score = domain::calculate_score(adjusted, snapshot.target_config);
    Shot final_shot;
    final_shot.detected_position = detected;
    final_shot.adjusted_position = adjusted;
    final_shot.score = score;
    final_shot.timestamp = static_cast<double>(wall_clock_ns()) / 1e9;
    final_shot.is_adjusted = is_adjusted;

    std::vector<domain::FrameCandidate> frame_candidates;
    frame_candidates.reserve(group.candidates.size());
    for (const auto& c : group.candidates) frame_candidates.push_back({c.position.x, c.position.y, c.confidence, c.area});
    int best_index = 0;
    if (const auto best = group.best_candidate()) {
      const auto it = std::find_if(group.candidates.begin(), group.candidates.end(), [&](const ShotCandidate& c) {
        return c.frame_number == best->frame_number && c.position == best->position;
      });
      if (it != group.candidates.end()) best_index = static_cast<int>(it - group.candidates.begin());
    }

    state->add_shot(final_shot, std::move(frame_candidates), best_index);
    if (is_adjusted)
      log->info("Shot detected: detected={}, adjusted={}, score={}, frames={}", format_coord(detected),
                format_coord(adjusted), score, group.frame_count());
    else
      log->info("Shot detected: position={}, score={}, frames={}", format_coord(adjusted), score, group.frame_count());
    handled = final_shot;
  }

  // 4. The recording keeps the shot as the user saw it: scored and adjusted when shooting, as detected in
  // calibration.
  if (recording_sink.is_recording()) recording_sink.record_detection(handled, recording_sink.frame_count());
}

}  // namespace quelzo::application
