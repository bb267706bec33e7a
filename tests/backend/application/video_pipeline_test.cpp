/*
 * Runs the video processor's loop thread against scripted frame sources and checks what it leaves
 * behind: shots in the application state, events, recorded detections, debug traces and log lines.
 * Most tests go through a rig that supplies detection results and wall-clock times by frame
 * number, so grouping, scoring, offsets and filters need no real images. The usual order is to
 * queue frames, start, wait until the source is asked for one frame too many, unblock it and stop.
 * Results kept in plain containers are read after that stop, because the loop thread fills them
 * without a lock.
 */
#include "quelzo/application/video_pipeline.hpp"
#include "quelzo/application/debug_frame_sink.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "quelzo/domain/scoring.hpp"
#include "support/log_capture.hpp"

namespace quelzo::application {
namespace {
namespace level = spdlog::level;
using namespace std::chrono_literals;
using domain::detection::Shot;
using domain::detection::ShotCandidate;
using domain::detection::ShotCoord;
using domain::detection::ShotType;

// A global initialiser, so it runs before any test starts. The comma expression calls
// setNumThreads(0), which makes OpenCV work sequentially on the calling thread, and then yields
// true for the constant.
const bool opencv_single_threaded = (cv::setNumThreads(0), true);

const domain::TargetConfig TARGET(320, 180, 100);

// A uniform grey lets a test detect any drawn pixel, and lets the worker test mark a frame as lit
// by changing a single one.
cv::Mat camera_frame(int rows = 120, int cols = 200) { return cv::Mat(rows, cols, CV_8UC3, cv::Scalar(90, 90, 90)); }

// A frame source that plays a script: frames, empty frames ("nothing this time") and failures. At the end of the
// script it blocks until released, so a test knows every scripted frame has gone through the loop once the
// source is asked for one more.
class ScriptedProvider : public application::FrameProvider {
 public:
  struct Step {
    enum Kind { FRAME, EMPTY, FAIL } kind = FRAME;
    cv::Mat frame;
  };

  // Each step gets its own clone, so frames can be told apart by their data pointer and drawing on
  // one cannot alter another.
  void add_frames(int count, const cv::Mat& frame = camera_frame()) {
    for (int i = 0; i < count; ++i) steps_.push_back({Step::FRAME, frame.clone()});
  }
  void add(Step::Kind kind, const cv::Mat& frame = {}) { steps_.push_back({kind, frame}); }

  // Called on the loop thread. A step is removed before it takes effect, so a failing step throws
  // once and the next read moves on.
  cv::Mat get_frame() override {
    // Sleeps before taking the lock, so the test thread can still query the provider during the
    // delay.
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    std::unique_lock lock(mutex_);
    if (steps_.empty()) {
      exhausted_ = true;
      changed_.notify_all();
      // After the release this wait returns at once, so the loop receives empty frames until it is
      // stopped. How many depends on timing, which is why they are counted.
      changed_.wait(lock, [this] { return released_; });
      ++reads_after_release_;
      return {};
    }
    Step step = std::move(steps_.front());
    steps_.pop_front();
    ++served_;
    // The lock is released as the exception unwinds, so the next read can take it again.
    if (step.kind == Step::FAIL) throw std::runtime_error("device unplugged");
    if (step.kind == Step::FRAME) last_served_ = step.frame;
    return step.kind == Step::FRAME ? step.frame : cv::Mat();
  }
  void release() override {}

  // True once every scripted step has been processed.
  bool wait_exhausted(std::chrono::seconds limit = 20s) {
    // Gives up and returns false at the limit, so a loop that has died fails the test instead of
    // hanging it.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return exhausted_; });
  }
  // Call this before stopping the processor. Otherwise the loop thread is still held inside
  // get_frame and the stop runs into its join timeout.
  void unblock() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Each of these was an empty frame, so one "Failed to get frame" warning.
  int reads_after_release() {
    std::lock_guard lock(mutex_);
    return reads_after_release_;
  }
  // Not guarded by the mutex, so set it before the processor starts.
  void set_delay(std::chrono::milliseconds delay) { delay_ = delay; }
  cv::Mat last_served() {
    std::lock_guard lock(mutex_);
    return last_served_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Step> steps_;
  bool exhausted_ = false;
  bool released_ = false;
  int served_ = 0;
  int reads_after_release_ = 0;
  std::chrono::milliseconds delay_{0};
  cv::Mat last_served_;
};

// The frame number is left for the detector to fill in. The timestamp is a fixed filler: a
// finished shot takes its time from the wall clock, as the first test checks.
ShotCandidate candidate(int x, int y, double confidence, ShotType type = ShotType::VALID) {
  ShotCandidate c;
  c.position = {x, y};
  c.area = 30;
  c.confidence = confidence;
  c.shot_type = type;
  c.timestamp = 1767704592.0;
  return c;
}

// A wall clock the test sets.
struct SetClock : WallClock {
  // In nanoseconds, so the starting value is 1000 seconds.
  std::atomic<std::int64_t> now{1'000'000'000'000};
  std::int64_t now_ns() override { return now; }
};

struct RecordingLog : RecordingSink {
  std::atomic<bool> recording{true};
  std::atomic<int> frames{0};
  // A plain vector filled on the loop thread; read it only after the processor has stopped.
  std::vector<std::pair<Shot, std::int64_t>> detections;
  bool is_recording() override { return recording; }
  void record_frame(const cv::Mat&) override { ++frames; }
  // Reports the frames recorded so far, which is the number a detection is then filed under.
  std::int64_t frame_count() override { return frames; }
  void record_detection(const Shot& shot, std::int64_t frame) override { detections.emplace_back(shot, frame); }
};

// What the loop hands to the debug trace: (group, frame) of each candidate, and the kept groups.
struct DebugTrace : DebugFrameSink {
  std::vector<std::pair<int, std::int64_t>> candidates;
  std::vector<int> kept_groups;
  bool save_candidate_frame(const cv::Mat&, const ShotCandidate& candidate, int group_number) override {
    candidates.emplace_back(group_number, candidate.frame_number);
    return true;
  }
  bool save_finalized_shot(const domain::AccumulatedShot& group) override {
    kept_groups.push_back(group.shot_id);
    return true;
  }
};

// A core reading `provider`, handing its detection trace to `debug_frames`, in shooting mode.
std::shared_ptr<ApplicationCore> core_over(std::shared_ptr<FrameProvider> provider,
                                           DebugFrameSink* debug_frames = nullptr) {
  CorePorts ports;
  ports.frames = std::move(provider);
  // Passed as a raw pointer, so the sink must outlive the core.
  ports.debug_frames = debug_frames;
  auto core = std::make_shared<ApplicationCore>(TARGET, std::move(ports));
  // A new core starts in calibration mode, where the loop looks for markers, so shooting mode has
  // to be chosen explicitly.
  core->state().set(&domain::AppState::calibration_mode, false);
  return core;
}

// A processor over a scripted source, with detection results and wall-clock times given per frame number.
struct Rig {
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  // Fill this and clock_at before the start: the detector reads both on the loop thread without a
  // lock.
  std::map<std::int64_t, ShotCandidate> candidates;  // frames without an entry have no candidate
  std::map<std::int64_t, std::int64_t> clock_at;     // wall clock from this frame on, ns
  std::shared_ptr<SetClock> clock = std::make_shared<SetClock>();
  std::vector<std::int64_t> marker_searches;
  std::shared_ptr<RecordingLog> recording = std::make_shared<RecordingLog>();
  std::shared_ptr<ApplicationCore> core;
  // Declared last and so destroyed first, while the maps and the clock used by its detector still
  // exist.
  std::unique_ptr<VideoProcessor> processor;

  // The callbacks capture this, so a Rig must not be copied or moved. Passing a pool also switches
  // the processor to worker mode.
  explicit Rig(DebugFrameSink* debug_saver = nullptr, DetectionWorkerPool* pool = nullptr) {
    CorePorts ports;
    ports.frames = provider;
    ports.recording = recording;
    ports.debug_frames = debug_saver;
    ports.clock = clock;
    ports.marker_detector = [this](const cv::Mat&) {
      // Only the number of entries matters; the stored value is just a running index.
      marker_searches.push_back(static_cast<std::int64_t>(marker_searches.size()));
      return domain::ArucoDetectionResult{};
    };
    core = std::make_shared<ApplicationCore>(TARGET, std::move(ports));
    VideoProcessorServices services;
    services.worker_pool = pool;
    services.detector = [this](const cv::Mat&, std::int64_t n) -> std::optional<ShotCandidate> {
      // The clock is set before the candidate lookup, so a frame without a candidate can also
      // change the time. Tests rely on this to date the dark frame that ends a pulse.
      if (auto t = clock_at.find(n); t != clock_at.end()) clock->now = t->second;
      auto found = candidates.find(n);
      if (found == candidates.end()) return std::nullopt;
      ShotCandidate c = found->second;
      c.frame_number = n;
      return c;
    };
    processor = std::make_unique<VideoProcessor>(core, pool != nullptr, services);
    // Selects shooting mode; a test that needs the target set-up turns calibration back on before
    // it calls run().
    core->state().set(&domain::AppState::calibration_mode, false);
  }

  std::shared_ptr<const domain::AppState> state() const { return core->state().get_state(); }

  // Runs the whole script and stops.
  void run() {
    processor->start();
    ASSERT_TRUE(provider->wait_exhausted());
    provider->unblock();
    processor->stop();
  }

  // Drains the queue: a zero timeout returns at once when nothing is left, and a second call
  // yields only events published since.
  std::vector<domain::Event> events() {
    std::vector<domain::Event> all;
    while (auto e = core->events().take(0s)) all.push_back(*e);
    return all;
  }
};

std::vector<std::string> types_of(const std::vector<domain::Event>& events) {
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e.type);
  return types;
}

TEST(VideoProcessor, OnePulseBecomesOneScoredShotWhenItsFirstDarkFrameArrives) {
  DebugTrace trace;
  Rig rig(&trace);
  // Frames 1 to 3 form one pulse and frame 4, which has no entry, closes it. The group takes the
  // position of its most confident candidate, frame 2 with 0.9.
  rig.candidates = {{1, candidate(330, 170, 0.6)}, {2, candidate(331, 171, 0.9)}, {3, candidate(332, 172, 0.7)}};
  rig.provider->add_frames(4);
  rig.run();

  const auto shots = rig.state()->shots;
  ASSERT_EQ(shots->size(), 1u);
  const Shot& shot = shots->front();
  EXPECT_EQ(shot.detected_position, (ShotCoord{331, 171}));
  EXPECT_EQ(shot.adjusted_position, (ShotCoord{331, 171}));
  EXPECT_FALSE(shot.is_adjusted);
  EXPECT_EQ(shot.score, domain::calculate_score(ShotCoord{331, 171}, TARGET));
  // The rig clock's 1,000,000,000,000 ns expressed in seconds, not the timestamp carried by the
  // candidate.
  EXPECT_DOUBLE_EQ(shot.timestamp, 1000.0);
  EXPECT_EQ(types_of(rig.events()), std::vector<std::string>{"shot_detected"});

  // The recording got every raw frame and the scored shot at its video frame.
  EXPECT_EQ(rig.recording->frames, 4);
  ASSERT_EQ(rig.recording->detections.size(), 1u);
  EXPECT_EQ(rig.recording->detections[0].first.score, shot.score);
  // The shot is complete only at frame 4, and that frame is recorded before the shot, so the count
  // already reads 4.
  EXPECT_EQ(rig.recording->detections[0].second, 4);

  EXPECT_EQ(trace.candidates, (std::vector<std::pair<int, std::int64_t>>{{1, 1}, {1, 2}, {1, 3}}));
  EXPECT_EQ(trace.kept_groups, std::vector<int>{1});
}

TEST(VideoProcessor, ANoiseOnlyGroupChangesNothing) {
  DebugTrace trace;
  Rig rig(&trace);
  // Frames 1 and 2 form a group of noise alone, which is dropped when dark frame 3 arrives. The
  // valid pulse at frame 4 is closed by frame 5.
  rig.candidates = {{1, candidate(50, 50, 0.4, ShotType::NOISE)}, {2, candidate(51, 50, 0.5, ShotType::NOISE)},
                    {4, candidate(200, 150, 0.8)}};
  rig.provider->add_frames(5);
  rig.run();
  ASSERT_EQ(rig.state()->shots->size(), 1u);
  EXPECT_EQ(rig.state()->shots->front().detected_position, (ShotCoord{200, 150}));
  EXPECT_EQ(rig.recording->detections.size(), 1u);
  EXPECT_EQ(trace.kept_groups, std::vector<int>{2});
  // Two pulses one dark frame apart are two groups: the second was numbered 2.
  EXPECT_EQ(trace.candidates, (std::vector<std::pair<int, std::int64_t>>{{1, 1}, {1, 2}, {2, 4}}));
}

TEST(VideoProcessor, TheRifleOffsetMovesAndMarksTheShot) {
  struct Case {
    std::optional<domain::RifleSettings> settings;
    ShotCoord adjusted;
    bool is_adjusted;
  };
  // Adjusted coordinates are truncated, not rounded: 100 + 15.5 = 115.5 gives 115, and 100 - 8.2 =
  // 91.8 gives 91. A zero offset leaves the shot unmarked even though settings are present.
  const Case cases[] = {
      {domain::RifleSettings{3.0, -2.0, std::nullopt}, {103, 98}, true},
      {domain::RifleSettings{0.0, 0.0, std::nullopt}, {100, 100}, false},
      {std::nullopt, {100, 100}, false},
      {domain::RifleSettings{15.5, -8.2, std::nullopt}, {115, 91}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adjusted.x);
    Rig rig;
    rig.core->calibration().set_rifle_settings(c.settings);
    rig.candidates = {{1, candidate(100, 100, 0.9)}};
    rig.provider->add_frames(2);
    rig.run();
    const auto shots = rig.state()->shots;
    ASSERT_EQ(shots->size(), 1u);
    EXPECT_EQ(shots->front().detected_position, (ShotCoord{100, 100}));
    EXPECT_EQ(shots->front().adjusted_position, c.adjusted);
    EXPECT_EQ(shots->front().is_adjusted, c.is_adjusted);
    // The score comes from the adjusted position, while the detected position is kept beside it
    // unchanged.
    EXPECT_EQ(shots->front().score, domain::calculate_score(c.adjusted, TARGET));
    EXPECT_EQ(rig.recording->detections.at(0).first.adjusted_position, c.adjusted);
  }
}

TEST(VideoProcessor, ValidationShotsAreFilteredByCooldownAndBox) {
  // Nanoseconds in a millisecond, since the clock and the cooldown setting both count nanoseconds.
  constexpr std::int64_t MS = 1'000'000;
  struct Pulse {
    std::int64_t at_ms;
    ShotCoord position;
  };
  struct Case {
    const char* name;
    bool validation;
    std::optional<domain::RifleSettings> settings;
    std::optional<domain::ShootingBox> box;
    std::vector<Pulse> pulses;
    std::vector<ShotCoord> accepted;
  };
  const ShotCoord a{120, 120}, b{130, 125}, c{140, 130};
  // The cooldown runs from the last accepted shot and its limit is inclusive: with 2 s, the pulse
  // at 1999 ms is rejected and the one at 2000 ms accepted, though only 1 ms lies between them.
  // Box edges belong to the box: 100 + 50 = 150 is inside and 151 is outside. Outside validation
  // mode neither filter applies, so pulses 1 ms apart and far from the box all pass.
  const std::vector<Case> cases = {
      {"no settings: 2 s", true, std::nullopt, std::nullopt, {{0, a}, {1999, b}, {2000, c}}, {a, c}},
      {"settings without cooldown: 200 ms", true, domain::RifleSettings{}, std::nullopt,
       {{0, a}, {199, b}, {200, c}}, {a, c}},
      {"profile cooldown", true, domain::RifleSettings{0, 0, 500 * MS}, std::nullopt, {{0, a}, {400, b}, {900, c}},
       {a, c}},
      {"box bounds included", true, domain::RifleSettings{}, domain::ShootingBox{100, 100, 50, 50},
       {{0, ShotCoord{150, 150}}, {1000, ShotCoord{151, 150}}, {2000, ShotCoord{100, 100}}},
       {ShotCoord{150, 150}, ShotCoord{100, 100}}},
      {"plain calibration: no filter", false, std::nullopt, domain::ShootingBox{0, 0, 1, 1},
       {{0, a}, {1, b}, {2, c}}, {a, b, c}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    support::LogCapture logs("application.video_pipeline");
    Rig rig;
    RifleCalibration& calibration = rig.core->calibration();
    calibration.enter_rifle_calibration();
    calibration.set_rifle_validation_mode(k.validation);
    calibration.set_rifle_settings(k.settings);
    calibration.set_shooting_box(k.box);
    // Pulses take frames 1, 3 and 5, each followed by a dark frame. Without that gap, neighbouring
    // pulses would merge into one group.
    std::int64_t frame = 1;
    for (const auto& pulse : k.pulses) {
      rig.candidates[frame] = candidate(pulse.position.x, pulse.position.y, 0.9);
      // The first validation shot after start is compared with time 0: always accepted.
      rig.clock_at[frame + 1] = 1'000'000 * MS + pulse.at_ms * MS;
      frame += 2;
    }
    // Three pulses leave frame at 7, so the script covers the last closing frame, 6, with one
    // frame to spare.
    rig.provider->add_frames(static_cast<int>(frame));
    rig.run();
    EXPECT_EQ(*rig.state()->calibration_shots, k.accepted);
    // Calibration shots go into their own list and must not appear among the scored ones.
    EXPECT_TRUE(rig.state()->shots->empty());
    EXPECT_EQ(logs.count_prefix(level::info, "Calibration shot accepted"), k.accepted.size());
    EXPECT_EQ(logs.count_prefix(level::debug, "Validation shot rejected"), k.pulses.size() - k.accepted.size());
    // Calibration shots are recorded as detected.
    ASSERT_EQ(rig.recording->detections.size(), k.accepted.size());
    // Calibration shots carry no score. The size check above makes the index valid, as every case
    // accepts at least one shot.
    EXPECT_EQ(rig.recording->detections[0].first.score, 0);
  }
}

TEST(VideoProcessor, RejectionLinesNameTheReason) {
  support::LogCapture logs("application.video_pipeline");
  Rig rig;
  rig.core->calibration().enter_rifle_calibration();
  rig.core->calibration().set_rifle_validation_mode(true);
  rig.core->calibration().set_shooting_box(domain::ShootingBox{100, 100, 50, 50});
  // The second pulse lies inside the box and so can fail on the cooldown alone. The third is one
  // pixel beyond the right edge at 150.
  rig.candidates = {{1, candidate(120, 120, 0.9)}, {3, candidate(121, 121, 0.9)}, {5, candidate(151, 150, 0.9)}};
  // Relative to the first shot the closing frames come at 500 ms and 3000 ms. With no rifle
  // settings the cooldown is 2000 ms, so the last pulse is past it and only the box can reject it.
  rig.clock_at = {{2, 10'000'000'000'000}, {4, 10'000'500'000'000}, {6, 10'003'000'000'000}};
  rig.provider->add_frames(6);
  rig.run();
  EXPECT_EQ(logs.messages(level::debug, "Validation shot rejected"),
            (std::vector<std::string>{"Validation shot rejected (cooldown): 500ms < 2000ms",
                                      "Validation shot rejected (outside box): pos=(151, 150), box=(100, 100, 50, 50)"}));
  EXPECT_EQ(logs.messages(level::info, "Calibration shot accepted"),
            std::vector<std::string>{"Calibration shot accepted: detected=(120, 120), validation=true"});
}

TEST(VideoProcessor, SearchesMarkersOnEveryFifthFrameOfTheTargetSetUp) {
  Rig rig;
  // Undoes the shooting mode the rig selected, because markers are searched only during the target
  // set-up.
  rig.core->state().set(&domain::AppState::calibration_mode, true);
  rig.provider->add_frames(17);
  rig.run();
  EXPECT_EQ(rig.marker_searches.size(), 3u);  // frames 5, 10, 15
  // A status is published for each search, even though the detector finds no markers.
  EXPECT_EQ(types_of(rig.events()), (std::vector<std::string>{"aruco_status", "aruco_status", "aruco_status"}));

  Rig shooting;
  shooting.provider->add_frames(17);
  shooting.run();
  EXPECT_TRUE(shooting.marker_searches.empty());
  EXPECT_TRUE(shooting.events().empty());
}

TEST(VideoProcessor, LoopAndMarkerRoutesShareOneSearchAtATime) {
  // Counts the threads currently inside the detector. Whoever enters and sees more than one has
  // found two searches running together.
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  CorePorts ports;
  auto provider = std::make_shared<ScriptedProvider>();
  provider->add_frames(200);
  ports.frames = provider;
  ports.marker_detector = [&](const cv::Mat&) {
    if (++inside > 1) ++overlaps;
    // Keeps each search open long enough for another thread to run into it; an instant detector
    // would hardly ever show an overlap.
    std::this_thread::sleep_for(100us);
    --inside;
    return domain::ArucoDetectionResult{};
  };
  auto core = std::make_shared<ApplicationCore>(TARGET, std::move(ports));  // in set-up mode
  VideoProcessorServices services;
  services.detector = [](const cv::Mat&, std::int64_t) { return std::optional<ShotCandidate>{}; };
  VideoProcessor processor(core, false, services);
  // Markers found once before the loop starts: from then on there are always last markers to fall back on.
  core->state().update([](const domain::AppState& s) {
    // The marker routes search the stored frames, and the loop has not yet delivered any, so a
    // pair is put in place by hand.
    return s.with_frames(domain::share_frame(camera_frame()), domain::share_frame(camera_frame()));
  });
  ASSERT_TRUE(core->targets().marker_status());
  std::atomic<bool> asking{true};
  std::vector<std::thread> routes;
  for (int i = 0; i < 3; ++i)
    routes.emplace_back([&] {
      while (asking) core->targets().marker_status();
    });
  processor.start();
  ASSERT_TRUE(provider->wait_exhausted());
  // The routes keep asking until the loop has consumed the whole script, so they compete with it
  // from the first frame to the last.
  asking = false;
  for (auto& r : routes) r.join();
  provider->unblock();
  processor.stop();
  EXPECT_EQ(overlaps.load(), 0);
  std::size_t statuses = 0;
  while (auto e = core->events().take(0s)) statuses += e->type == "aruco_status";
  // 200 / 5 = 40 statuses: a fifth frame must publish one even when a route is busy searching at
  // that moment.
  EXPECT_EQ(statuses, 200u / 5) << "the set-up goes on while routes ask: frames 5, 10, ..., 200";
}

TEST(VideoProcessor, PublishesTheDrawnFrameBesideTheCameraFrame) {
  Rig rig;
  rig.candidates = {{1, candidate(60, 60, 0.9)}};
  rig.provider->add_frames(3);
  rig.run();
  const auto state = rig.state();
  ASSERT_TRUE(state->latest_frame);
  ASSERT_TRUE(state->latest_raw_frame);
  // The camera frame is published as delivered, sharing the provider's buffer.
  EXPECT_EQ(state->latest_raw_frame->data, rig.provider->last_served().data);
  EXPECT_NE(state->latest_frame->data, state->latest_raw_frame->data);
  // A largest difference of zero means that no pixel of the camera frame was drawn on.
  EXPECT_EQ(cv::norm(*state->latest_raw_frame, camera_frame(), cv::NORM_INF), 0.0);
  // The shot's marker is on the display frame only.
  const auto shot_score = state->shots->front().score;
  // OpenCV stores blue, green, red, so this is pure red. Row and column are both 60, so their
  // order does not matter here.
  EXPECT_EQ(state->latest_frame->at<cv::Vec3b>(60, 60), cv::Vec3b(0, 0, 255)) << shot_score;
}

TEST(VideoProcessor, FailuresEmptyFramesAndSizeChangesNeverStopTheLoop) {
  support::LogCapture logs("application.video_pipeline");
  Rig rig;
  using Step = ScriptedProvider::Step;
  rig.provider->add_frames(2);
  for (int i = 0; i < 3; ++i) rig.provider->add(Step::FAIL);
  rig.provider->add(Step::EMPTY);
  rig.provider->add_frames(2, camera_frame(60, 80));
  // Failed and empty reads take no frame number, so frame 3 is the first of the smaller frames
  // that follow them.
  rig.candidates = {{3, candidate(40, 30, 0.9)}};
  rig.provider->add_frames(1, camera_frame(240, 400));
  rig.run();

  EXPECT_EQ(logs.messages(level::err), std::vector<std::string>(3, "Error in processing loop: device unplugged"));
  // One warning comes from the scripted empty step and the rest from the reads between unblocking
  // and stopping, whose number varies from run to run.
  EXPECT_EQ(logs.messages(level::warn), std::vector<std::string>(1 + rig.provider->reads_after_release(),
                                                                "Failed to get frame, retrying..."));
  const auto state = rig.state();
  // cv::Size takes width first: the last scripted frame has 240 rows and 400 columns.
  EXPECT_EQ(state->latest_frame->size(), cv::Size(400, 240));
  EXPECT_EQ(state->stats.frame_count, 0);  // under a second: not refreshed yet
  EXPECT_EQ(state->shots->size(), 1u);     // the pulse of frame 3 ended at frame 4
}

TEST(VideoProcessor, AFailingDetectorCostsOnlyItsFrame) {
  support::LogCapture logs("application.video_pipeline");
  auto provider = std::make_shared<ScriptedProvider>();
  provider->add_frames(6);
  VideoProcessorServices services;
  // Frame 2 throws, frame 4 carries a candidate and frame 5 closes its group. The shot can exist
  // only if the loop went on after the exception and kept numbering frames.
  services.detector = [](const cv::Mat&, std::int64_t n) -> std::optional<ShotCandidate> {
    if (n == 2) throw std::runtime_error("bad pixels");
    if (n == 4) return candidate(10, 10, 0.9);
    return std::nullopt;
  };
  VideoProcessor processor(core_over(provider), false, services);
  processor.start();
  ASSERT_TRUE(provider->wait_exhausted());
  provider->unblock();
  processor.stop();
  EXPECT_EQ(logs.messages(level::err), std::vector<std::string>{"Error in processing loop: bad pixels"});
  EXPECT_EQ(processor.core().state().get_state()->shots->size(), 1u);
}

TEST(VideoProcessor, StartStopAndTheirLogLines) {
  support::LogCapture logs("application.video_pipeline");
  {
    Rig rig;
    rig.processor->stop();  // never started: nothing
    rig.provider->add_frames(3);
    rig.processor->start();
    // A second start while running only logs a warning, so it adds nothing to the counts of
    // started lines below.
    rig.processor->start();
    EXPECT_TRUE(rig.processor->is_running());
    ASSERT_TRUE(rig.provider->wait_exhausted());
    rig.provider->unblock();
    rig.processor->stop();
    EXPECT_FALSE(rig.processor->is_running());
    // Started again, the processor goes on with the same state.
    rig.processor->start();
    // The source was released earlier, so its reads return at once and this stop needs no further
    // unblocking.
    rig.processor->stop();
  }
  EXPECT_EQ(logs.messages(level::warn, "Video processor"), std::vector<std::string>{"Video processor already running"});
  // Two runs give two of each line. Neither the stop before the first start nor the repeated start
  // adds any.
  EXPECT_EQ(logs.count_prefix(level::info, "Video processor started (multiprocessing=disabled)"), 2u);
  EXPECT_EQ(logs.count_prefix(level::info, "Starting video processing loop"), 2u);
  EXPECT_EQ(logs.count_prefix(level::info, "Video processing loop stopped"), 2u);
  EXPECT_EQ(logs.count_prefix(level::info, "Video processor stopped"), 2u);
}

// Blocks in every read until let go.
class StuckProvider : public application::FrameProvider {
 public:
  // Raises the reading flag before it blocks, so a test can tell that the loop thread is inside
  // the read.
  cv::Mat get_frame() override {
    std::unique_lock lock(mutex_);
    reading_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    return {};
  }
  void release() override {}
  void wait_reading() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return reading_; });
  }
  // The release is permanent: later reads return an empty frame without waiting.
  void let_go() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reading_ = false;
  bool released_ = false;
};

TEST(VideoProcessor, StoppingWhileAReadBlocksGivesUpAfterTheJoinTime) {
  support::LogCapture logs("application.video_pipeline");
  auto provider = std::make_shared<StuckProvider>();
  VideoProcessor processor(core_over(provider));
  processor.start();
  // Makes sure the thread is already blocked. Stopping before its first read could let the loop
  // leave in time, and the timeout would not be reached.
  provider->wait_reading();
  // Really waits out the two-second join time, so this test is slow by design.
  processor.stop();
  EXPECT_EQ(logs.messages(level::warn),
            std::vector<std::string>{
                "Video processor thread did not stop within 2.0s timeout. Thread may still be running."});
  // The running state follows the thread itself, not the request to stop.
  EXPECT_TRUE(processor.is_running());
  processor.start();  // the old thread still runs: no second one
  EXPECT_EQ(logs.count_prefix(level::warn, "Video processor already running"), 1u);

  provider->let_go();
  // Polls for at most 200 x 10 ms = 2 s, since nothing joins the abandoned thread here.
  for (int i = 0; i < 200 && processor.is_running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(processor.is_running());
  EXPECT_EQ(logs.count_prefix(level::info, "Video processing loop stopped"), 1u);
}

TEST(VideoProcessor, FrameRateStatisticsAreRefreshedAboutOnceASecond) {
  // A source at about 100 frames per second for 1.3 s.
  class PacedProvider : public application::FrameProvider {
   public:
    cv::Mat get_frame() override {
      std::this_thread::sleep_for(10ms);
      // 130 frames at 10 ms or more each last at least 1.3 s, which takes the run past the
      // one-second refresh. Later reads are empty and do not count as frames.
      return ++served_ <= 130 ? camera_frame() : cv::Mat();
    }
    void release() override {}
    std::atomic<int> served_{0};
  };
  auto provider = std::make_shared<PacedProvider>();
  VideoProcessorServices services;
  services.detector = [](const cv::Mat&, std::int64_t) { return std::optional<ShotCandidate>{}; };
  VideoProcessor processor(core_over(provider), false, services);
  // Added before the start, so that the check at the end can tell whether the refresh preserves
  // the shot count.
  processor.core().shots().add_shot(Shot{{1, 1}, {1, 1}, 3, 1.0, false});
  processor.start();
  while (provider->served_ < 130) std::this_thread::sleep_for(10ms);
  processor.stop();
  const auto stats = processor.core().state().get_state()->stats;
  // The bounds are wide because sleep_for may take longer than asked on a loaded machine.
  EXPECT_GT(stats.fps, 10.0);
  EXPECT_LT(stats.fps, 200.0);
  EXPECT_GE(stats.frame_count, 50);
  // The refresh happens after about a second, so the stored count may lag behind the 130 frames
  // served.
  EXPECT_LE(stats.frame_count, 130);
  EXPECT_EQ(stats.shot_count, 1);  // kept: only fps and frame_count change
}

TEST(VideoProcessor, UpdateFpsStatsReplacesOnlyRateAndCount) {
  domain::ProcessingStats stats{12.0, 5, 3, 1767704592.5};
  // Called on the class with plain values, so neither a core nor a running loop is needed.
  const auto updated = VideoProcessor::update_fps_stats(stats, 208.5, 1234);
  EXPECT_EQ(updated, (domain::ProcessingStats{208.5, 1234, 3, 1767704592.5}));
}

// --- Worker mode ---------------------------------------------------------------------------------------------------

TEST(VideoProcessor, WorkerModeFindsTheSameShotsThroughThePool) {
  // The workers recognise a lit frame by its first pixel.
  DetectionWorkerPool pool(2, DEFAULT_MAX_PENDING_JOBS, [](const cv::Mat& frame, std::int64_t n) {
    std::optional<ShotCandidate> found;
    // Index 2 is the red channel. Ordinary frames hold 90 there, so only frames marked with 255
    // count as lit.
    if (frame.at<cv::Vec3b>(0, 0)[2] == 255) {
      // Position and confidence both encode the frame number: frame 4 gives x = 74 and confidence
      // 0.54, ahead of 0.52 and 0.53 for frames 2 and 3. The winning shot therefore tells which
      // frame it came from.
      found = candidate(70 + static_cast<int>(n), 50, 0.5 + 0.01 * static_cast<double>(n));
      found->frame_number = n;
    }
    return found;
  });
  DebugTrace trace;
  auto provider = std::make_shared<ScriptedProvider>();
  cv::Mat lit = camera_frame();
  lit.at<cv::Vec3b>(0, 0) = cv::Vec3b(0, 0, 255);
  // Slows the source so that the workers can keep up and results arrive while the loop is still
  // running.
  provider->set_delay(2ms);
  provider->add_frames(1);
  provider->add_frames(3, lit);  // frames 2-4
  // Dark frames paced so that the results come back while frames still arrive.
  for (int i = 0; i < 40; ++i) provider->add_frames(1);
  VideoProcessorServices services;
  services.worker_pool = &pool;
  // A tripwire: in worker mode the processor must leave detection to the pool and never call this
  // one.
  services.detector = [](const cv::Mat&, std::int64_t) -> std::optional<ShotCandidate> {
    ADD_FAILURE() << "detection ran on the processing thread";
    return std::nullopt;
  };
  VideoProcessor processor(core_over(provider, &trace), true, services);
  support::LogCapture logs("application.video_pipeline");
  processor.start();
  // The test owns the pool, but the processor starts it and stops it along with its own thread.
  EXPECT_TRUE(pool.is_running());
  ASSERT_TRUE(provider->wait_exhausted());
  provider->unblock();
  processor.stop();
  EXPECT_FALSE(pool.is_running());
  EXPECT_EQ(logs.count_prefix(level::info, "Video processor started (multiprocessing=enabled)"), 1u);

  const auto shots = processor.core().state().get_state()->shots;
  ASSERT_EQ(shots->size(), 1u);
  EXPECT_EQ(shots->front().detected_position, (ShotCoord{74, 50}));  // frame 4, the most confident
  // Candidates reach the trace in frame order and in a single group, although two workers may
  // finish their jobs in any order.
  EXPECT_EQ(trace.candidates, (std::vector<std::pair<int, std::int64_t>>{{1, 2}, {1, 3}, {1, 4}}));
  EXPECT_EQ(trace.kept_groups, std::vector<int>{1});
}

}  // namespace
}  // namespace quelzo::application
