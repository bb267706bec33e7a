#include "quelzo/application/detection_pool.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>

#include "quelzo/domain/detection/laser_detector.hpp"
#include "support/log_capture.hpp"
#include "support/synthetic_frames.hpp"

namespace quelzo::application {
namespace {
namespace level = spdlog::level;
using namespace std::chrono_literals;
using domain::detection::ShotCandidate;
using domain::detection::ShotCoord;

// OpenCV single-threaded as the entry points run it, so that ThreadSanitizer sees only the pool's threads.
const bool opencv_single_threaded = (cv::setNumThreads(0), true);

// A time limit that only a held-back job reaches, even on a loaded machine.
constexpr double HUNG_AFTER_S = 1.0;

// Keeps duplicates and delivery order, so one comparison catches a lost, doubled or misplaced
// result.
std::vector<std::int64_t> frames_of(const std::vector<DetectionResult>& results) {
  std::vector<std::int64_t> frames;
  for (const auto& r : results) frames.push_back(r.first);
  return frames;
}

// The x coordinate repeats the frame number, so a candidate attached to the wrong frame shows in
// its position: frame 6 gives (6, 7).
ShotCandidate candidate_at(std::int64_t frame) {
  ShotCandidate c;
  c.position = {static_cast<int>(frame), 7};
  c.frame_number = frame;
  c.confidence = 0.5;
  return c;
}

// A request of zero or less leaves the choice to the function: processors minus one, held between
// 1 and 8. A positive request is taken as it stands, even above the number of processors or above
// eight.
TEST(EffectiveWorkerCount, UsesAllButOneProcessorUpToEight) {
  struct Case {
    int requested;
    unsigned processors;
    int expected;
  };
  // The pair {0, 0} covers a machine whose processor count is unknown, which the standard library
  // reports as 0. The count is unsigned, so a plain 0 - 1 would wrap to a huge number and end at
  // the upper limit of 8 instead of 1.
  const Case cases[] = {{0, 16, 8}, {0, 4, 3}, {0, 2, 1}, {0, 1, 1}, {0, 0, 1}, {-3, 9, 8}, {3, 16, 3}, {12, 2, 12}};
  for (const auto& c : cases)
    EXPECT_EQ(effective_worker_count(c.requested, c.processors), c.expected)
        << c.requested << " requested, " << c.processors << " processors";
}

TEST(OrderedResults, DeliversInAcceptanceOrderAndWaitsOnlyForAcceptedFrames) {
  OrderedResults results;
  ASSERT_TRUE(results.accept(1));
  results.complete(1, candidate_at(1));
  EXPECT_EQ(frames_of(results.collect()), std::vector<std::int64_t>{1});  // first frame: at once

  for (std::int64_t f : {2, 3, 4}) ASSERT_TRUE(results.accept(f));
  // Frame 5 was refused by the pool: never accepted, so never waited for.
  ASSERT_TRUE(results.accept(6));
  // Frames 4 and 6 finish first, but 2 is the oldest accepted frame and still open, so nothing may
  // be delivered yet.
  results.complete(4, std::nullopt);
  results.complete(6, candidate_at(6));
  EXPECT_TRUE(results.collect().empty());
  EXPECT_EQ(results.pending_count(), 2u);  // 4 and 6 are finished, held back, and no longer count

  results.complete(2, candidate_at(2));
  EXPECT_EQ(frames_of(results.collect()), std::vector<std::int64_t>{2});
  // Frame 3 closes the last gap, so a single collect hands over 3 together with the waiting 4 and
  // 6.
  results.complete(3, candidate_at(3));
  const auto rest = results.collect();
  EXPECT_EQ(frames_of(rest), (std::vector<std::int64_t>{3, 4, 6}));
  // Frame 4 finished without a candidate. It is still delivered, as an empty result, so the caller
  // hears of each accepted frame.
  EXPECT_FALSE(rest[1].second);
  ASSERT_TRUE(rest[2].second);
  EXPECT_EQ(rest[2].second->position, candidate_at(6).position);
  EXPECT_EQ(results.pending_count(), 0u);
}

// Answers are matched by frame number, so a number may be in flight only once.
TEST(OrderedResults, RefusesAFrameAlreadyInFlightAndIgnoresUnknownAnswers) {
  OrderedResults results;
  ASSERT_TRUE(results.accept(9));
  EXPECT_FALSE(results.accept(9));
  // Frame 10 was never accepted: its answer is neither delivered nor counted, and 9 stays the one
  // pending frame.
  results.complete(10, candidate_at(10));
  EXPECT_TRUE(results.collect().empty());
  EXPECT_EQ(results.pending_count(), 1u);
  // Clearing also forgets that 9 was in flight, so the same number can be accepted again.
  results.clear();
  EXPECT_EQ(results.pending_count(), 0u);
  EXPECT_TRUE(results.accept(9));
}

// --- With worker threads -----------------------------------------------------------------------------------------

// Frames the detector holds back until the test lets them go, and the frames it has started and finished. Workers
// share it, so a worker that outlives a failed test still finds it.
class Gates {
 public:
  void open(std::int64_t frame) { change([&] { opened_.insert(frame); }); }
  void open_all() { change([&] { all_open_ = true; }); }
  // Called on a worker thread. The arrival is recorded before blocking, so wait_seen can return
  // while the frame is still held. The wait gives the mutex up, without which no gate could be
  // opened, and a gate opened beforehand lets the frame straight through.
  void pass(std::int64_t frame) {
    std::unique_lock lock(mutex_);
    seen_.insert(frame);
    changed_.notify_all();
    changed_.wait(lock, [&] { return all_open_ || opened_.count(frame) > 0; });
  }
  // Called inside the detect function before it returns, so wait_done may succeed a moment before
  // the pool has the result.
  void mark_done(std::int64_t frame) { change([&] { done_.insert(frame); }); }
  // Returns false when the limit passes, so a frame that never reaches a worker fails the test
  // instead of hanging it.
  bool wait_seen(std::int64_t frame, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return seen_.count(frame) > 0; });
  }
  bool wait_done(std::int64_t frame, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done_.count(frame) > 0; });
  }
  // Returns a copy made under the lock, since workers may still be adding frames.
  std::set<std::int64_t> done() {
    std::lock_guard lock(mutex_);
    return done_;
  }

 private:
  // Runs `what` with the mutex held, so `what` must not call another method of this class: the
  // mutex is not recursive.
  void change(const std::function<void()>& what) {
    std::lock_guard lock(mutex_);
    what();
    // Workers and tests wait on the same condition variable for different things. Waking just one
    // could pick a waiter whose condition does not hold and leave the right one asleep.
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  // Frames are added and never removed, so a gate once opened stays open for a later submission of
  // the same frame number.
  std::set<std::int64_t> opened_, seen_, done_;
  bool all_open_ = false;
};

// A candidate that shows what the worker received: x = first pixel's blue value, y = columns.
std::optional<ShotCandidate> echo(const cv::Mat& frame, std::int64_t n) {
  // An empty image has no first pixel to read.
  if (frame.empty()) return std::nullopt;
  ShotCandidate c;
  // OpenCV keeps colour as blue, green, red, so channel 0 is blue. The value is one byte, so tests
  // must keep it within 0 to 255.
  c.position = {frame.at<cv::Vec3b>(0, 0)[0], frame.cols};
  c.frame_number = n;
  c.confidence = 0.5;
  return c;
}

// Detection that waits at the gate of every frame in `held`.
WorkerDetectFn gated(const std::shared_ptr<Gates>& gates, std::set<std::int64_t> held) {
  // Both captures are copies: a worker that was given up may still run this after the test's own
  // variables are gone.
  return [gates, held](const cv::Mat& frame, std::int64_t n) {
    // Frames outside `held` never touch a gate and finish at once.
    if (held.count(n) > 0) gates->pass(n);
    // Marked after the gate, so done() lists frames that got through, not those that merely
    // arrived.
    gates->mark_done(n);
    return echo(frame, n);
  };
}

// Polls until at least `count` results have come or the limit passes. On a timeout it returns what
// it has, so a missing result shows as a shorter list. It can also return more than `count`,
// because one call to the pool may deliver several.
std::vector<DetectionResult> collect(DetectionWorkerPool& pool, std::size_t count, std::chrono::seconds limit = 20s) {
  std::vector<DetectionResult> all;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (all.size() < count && std::chrono::steady_clock::now() < until) {
    for (auto& r : pool.get_completed_results()) all.push_back(std::move(r));
    std::this_thread::sleep_for(1ms);
  }
  return all;
}

// Lets every held-back frame go and waits until the workers given up on them have ended.
void release_hung_workers(Gates& gates, DetectionWorkerPool& pool) {
  // The gates must open before the wait, since a held worker cannot end while its frame is
  // blocked.
  gates.open_all();
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (pool.hung_workers() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.hung_workers(), 0u);
}

// Only blue carries the value, so `echo` answers frame_with(30) with the position (30, 24).
cv::Mat frame_with(int value, int cols = 24) { return cv::Mat(12, cols, CV_8UC3, cv::Scalar(value, 0, 0)); }

TEST(DetectionWorkerPool, RunsFramesInWorkersAndDeliversThemInOrder) {
  // Created before the pool because the pool's constructor already logs a line, and for that
  // reason also destroyed after it.
  support::LogCapture logs("application.detection_pool");
  DetectionWorkerPool pool(3, DEFAULT_MAX_PENDING_JOBS, echo);
  EXPECT_FALSE(pool.submit_frame(frame_with(1), 1));  // not started
  pool.start();
  // The second start must change nothing: the checks below still expect three workers and a single
  // "started" line.
  pool.start();
  const cv::Mat wide = frame_with(0, 40);
  // Only columns 10 to 29 are blue 99, the part submitted as frame 12. A worker that received the
  // whole parent image would answer (0, 40) instead of (99, 20).
  wide(cv::Rect(10, 0, 20, 12)).setTo(cv::Scalar(99, 0, 0));
  for (int f = 1; f <= 12; ++f) {
    // The view is 20 columns wide inside rows of 40, so its rows do not follow one another in
    // memory.
    const cv::Mat frame = f == 12 ? wide(cv::Rect(10, 0, 20, 12)) : frame_with(f * 10);  // 12: not continuous
    ASSERT_TRUE(pool.submit_frame(frame, f));
  }
  const auto results = collect(pool, 12);
  ASSERT_EQ(frames_of(results), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  for (int f = 1; f <= 11; ++f) {
    ASSERT_TRUE(results[f - 1].second);
    EXPECT_EQ(results[f - 1].second->position, (ShotCoord{f * 10, 24}));
    EXPECT_EQ(results[f - 1].second->frame_number, f);
  }
  EXPECT_EQ(results[11].second->position, (ShotCoord{99, 20}));
  EXPECT_EQ(pool.pending_count(), 0u);
  pool.stop();
  // A repeated stop is harmless and logs nothing more, as the exact list of info lines shows.
  pool.stop();
  EXPECT_FALSE(pool.submit_frame(frame_with(1), 13));
  EXPECT_EQ(pool.workers_spawned(), 3u);
  EXPECT_EQ(logs.messages(level::info), (std::vector<std::string>{"DetectionWorkerPool initialized with 3 workers",
                                                                   "DetectionWorkerPool started with 3 workers",
                                                                   "DetectionWorkerPool stopped"}));
}

TEST(DetectionWorkerPool, HoldsLaterResultsBackUntilEarlierFramesFinish) {
  const auto gates = std::make_shared<Gates>();
  // Three workers are needed: frames 1 and 2 block two of them, and frame 3 must still run.
  DetectionWorkerPool pool(3, DEFAULT_MAX_PENDING_JOBS, gated(gates, {1, 2}));
  pool.start();
  for (int f = 1; f <= 3; ++f) ASSERT_TRUE(pool.submit_frame(frame_with(f), f));
  ASSERT_TRUE(gates->wait_done(3));
  EXPECT_TRUE(pool.get_completed_results().empty());  // frame 3 has finished, before 1 and 2

  gates->open(1);
  // Opening gate 1 releases frame 1 alone, because 2 is next in order and still held.
  EXPECT_EQ(frames_of(collect(pool, 1)), std::vector<std::int64_t>{1});
  gates->open(2);
  // Frame 3 has long been finished and follows as soon as 2 is delivered.
  EXPECT_EQ(frames_of(collect(pool, 2)), (std::vector<std::int64_t>{2, 3}));
}

TEST(DetectionWorkerPool, RefusesFramesWhileTheLimitIsPendingAndNeverWaitsForThem) {
  const auto gates = std::make_shared<Gates>();
  // The limit of 3 counts running and queued frames alike: two workers hold two frames and the
  // third waits in the queue.
  DetectionWorkerPool pool(2, 3, gated(gates, {1, 2, 3}));
  pool.start();
  for (int f = 1; f <= 3; ++f) ASSERT_TRUE(pool.submit_frame(frame_with(f), f));
  // All gates are still shut, so a submit that waited for room would block here for good.
  EXPECT_FALSE(pool.submit_frame(frame_with(4), 4));
  EXPECT_EQ(pool.pending_count(), 3u);
  for (int f : {1, 2, 3}) gates->open(f);
  EXPECT_EQ(frames_of(collect(pool, 3)), (std::vector<std::int64_t>{1, 2, 3}));
  // There is room again, and the refused frame 4 leaves no gap that 5 would have to wait for.
  ASSERT_TRUE(pool.submit_frame(frame_with(5), 5));
  EXPECT_EQ(frames_of(collect(pool, 1)), std::vector<std::int64_t>{5});
}

TEST(DetectionWorkerPool, AFailingOrHungWorkerCostsOnlyItsFrame) {
  struct Case {
    const char* name;
    std::function<void(Gates&)> fault;
    const char* error;
    // True where the worker's thread is lost and another must be spawned. An exception leaves the
    // thread fit for the next frame.
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"throws", [](Gates&) { throw std::runtime_error("bad frame"); }, "Worker error for frame 3: bad frame", false},
      {"throws something else", [](Gates&) { throw 42; }, "Worker error for frame 3: unknown error", false},
      {"hung", [](Gates& gates) { gates.pass(3); },
       "Detection worker error for frame 3: no answer within the time limit", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::LogCapture logs("application.detection_pool");
    // New gates for each case, because open_all cannot be undone.
    const auto gates = std::make_shared<Gates>();
    {
      // The pool lives in an inner block so that it is gone before the error lines are compared.
      DetectionWorkerPool pool(2, DEFAULT_MAX_PENDING_JOBS,
                               [gates, fault = c.fault](const cv::Mat& frame, std::int64_t n) {
                                 if (n == 3) fault(*gates);
                                 return echo(frame, n);
                               },
                               HUNG_AFTER_S);
      pool.start();
      for (int f = 1; f <= 8; ++f) ASSERT_TRUE(pool.submit_frame(frame_with(f), f));
      const auto results = collect(pool, 8);
      ASSERT_EQ(frames_of(results), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
      // Frame 3 is delivered in its place without a candidate, and the other seven keep theirs.
      for (const auto& [frame, result] : results) EXPECT_EQ(result.has_value(), frame != 3) << frame;
      EXPECT_EQ(pool.workers_spawned() > 2u, c.replaced);
      EXPECT_EQ(pool.hung_workers(), c.replaced ? 1u : 0u);
      // The pool still works afterwards, and a late answer from the worker given up is ignored.
      release_hung_workers(*gates, pool);
      ASSERT_TRUE(pool.submit_frame(frame_with(9), 9));
      EXPECT_EQ(frames_of(collect(pool, 1)), std::vector<std::int64_t>{9});
      EXPECT_EQ(pool.pending_count(), 0u);
    }
    // The whole list is compared, so the late answer of the hung worker must not log a second
    // error.
    EXPECT_EQ(logs.messages(level::err), std::vector<std::string>{c.error});
  }
}

TEST(DetectionWorkerPool, ReplacesAHungWorkerOnlyWhileFewerThanTwiceItsWorkersRun) {
  support::LogCapture logs("application.detection_pool");
  const auto gates = std::make_shared<Gates>();
  // With one worker the bound is two running threads, hung ones included.
  DetectionWorkerPool pool(1, DEFAULT_MAX_PENDING_JOBS, gated(gates, {1, 2}), HUNG_AFTER_S);
  pool.start();
  for (int f = 1; f <= 3; ++f) ASSERT_TRUE(pool.submit_frame(frame_with(f), f));
  // Frame 1 hangs its worker, then frame 2 the replacement: two hung threads, none left for frame 3.
  EXPECT_EQ(frames_of(collect(pool, 2)), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(pool.hung_workers(), 2u);
  EXPECT_EQ(pool.workers_spawned(), 2u);
  // Frame 3 stays accepted and queued although no thread can take it.
  EXPECT_EQ(pool.pending_count(), 1u);
  // Comparing the full list also checks that the warning is not repeated.
  EXPECT_EQ(logs.messages(level::warn),
            std::vector<std::string>{"2 hung detection workers still running: no replacement until one of them ends"});

  gates->open(1);  // one of them ends: a new worker takes frame 3
  const auto rest = collect(pool, 1);
  ASSERT_EQ(frames_of(rest), std::vector<std::int64_t>{3});
  // Frame 3 queued through two time limits and still gets its candidate, so the limit does not run
  // from submission.
  EXPECT_TRUE(rest[0].second);
  EXPECT_EQ(pool.workers_spawned(), 3u);
  release_hung_workers(*gates, pool);
}

TEST(DetectionWorkerPool, StopWaitsForTheRunningJobAndCancelsTheQueuedOnes) {
  const auto gates = std::make_shared<Gates>();
  DetectionWorkerPool pool(1, DEFAULT_MAX_PENDING_JOBS, gated(gates, {1, 2, 3, 4}));
  pool.start();
  for (int f = 1; f <= 4; ++f) ASSERT_TRUE(pool.submit_frame(frame_with(f), f));
  // Stopping before frame 1 has started could cancel it with the others, and nothing would be
  // done.
  ASSERT_TRUE(gates->wait_seen(1));
  // The gate has to be opened from another thread, because stop blocks this one until frame 1
  // finishes. The pause lets stop begin its wait first.
  std::thread opener([&gates] {
    std::this_thread::sleep_for(50ms);
    gates->open(1);
  });
  pool.stop();
  // Keep fatal assertions out from between the thread's creation and this join: an early return
  // would destroy a running thread object, which ends the process.
  opener.join();
  EXPECT_EQ(gates->done(), std::set<std::int64_t>{1});
  EXPECT_EQ(pool.pending_count(), 0u);
  // Frame 1 did finish, but its result is discarded by the stop as well.
  EXPECT_TRUE(pool.get_completed_results().empty());

  pool.start();
  // The number 2 was cancelled above and is free again after the restart. Its gate is opened
  // first, so the worker does not pause.
  gates->open(2);
  ASSERT_TRUE(pool.submit_frame(frame_with(2), 2));
  EXPECT_EQ(frames_of(collect(pool, 1)), std::vector<std::int64_t>{2});
}

TEST(DetectionWorkerPool, StopGivesUpAJobThatOverrunsItsTime) {
  support::LogCapture logs("application.detection_pool");
  const auto gates = std::make_shared<Gates>();
  DetectionWorkerPool pool(2, DEFAULT_MAX_PENDING_JOBS, gated(gates, {1}), HUNG_AFTER_S);
  pool.start();
  ASSERT_TRUE(pool.submit_frame(frame_with(1), 1));
  ASSERT_TRUE(gates->wait_seen(1));
  // Gate 1 stays shut, so stop can return only by giving the worker up after the time limit.
  pool.stop();
  EXPECT_FALSE(pool.is_running());
  EXPECT_EQ(pool.hung_workers(), 1u);
  EXPECT_EQ(logs.messages(level::err),
            std::vector<std::string>{"Detection worker error for frame 1: no answer within the time limit"});

  pool.start();
  ASSERT_TRUE(pool.submit_frame(frame_with(5), 5));
  // The abandoned frame 1 no longer stands at the head of the order, so 5 is delivered at once.
  EXPECT_EQ(frames_of(collect(pool, 1)), std::vector<std::int64_t>{5});
  release_hung_workers(*gates, pool);
  EXPECT_TRUE(pool.get_completed_results().empty());  // its late answer is dropped
  // Frame 1 appears here, so the given-up worker did finish its detection and there was an answer
  // to drop.
  EXPECT_EQ(gates->done(), (std::set<std::int64_t>{1, 5}));
}

TEST(DetectionWorkerPool, FindsWhatTheDetectorFindsOnOneThread) {
  using support::FrameBuilder;
  const std::vector<cv::Mat> frames = {
      FrameBuilder().build(),
      FrameBuilder().paper().noise(6, 3).build(),
      FrameBuilder().disc({320, 180}, 300).build(),
      FrameBuilder().paper(185).noise(8, 5).disc({300, 200}, 300).build(),
      FrameBuilder().paper(180).noise(6, 8).disc({200, 100}, 250).jpeg(60).build(),
      FrameBuilder().paper().saturated_spot({310, 170}, 900).noise(4, 2).jpeg(80).build(),  // ellipses, a ring
      FrameBuilder().streak({100, 100}, {200, 110}, 2).build(),
      FrameBuilder().disc({320, 20}, 80).disc({100, 340}, 60).build(),
  };
  // No detect function is passed, so the workers run the pool's default detection.
  DetectionWorkerPool pool(3);
  pool.start();
  for (std::size_t i = 0; i < frames.size(); ++i) ASSERT_TRUE(pool.submit_frame(frames[i], i + 1));
  const auto results = collect(pool, frames.size());
  ASSERT_EQ(results.size(), frames.size());
  std::size_t found = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i + 1);
    const auto expected = domain::detection::detect_shot_candidate(frames[i], i + 1);
    const auto& [frame_number, actual] = results[i];
    EXPECT_EQ(frame_number, static_cast<std::int64_t>(i + 1));
    // Fatal on a mismatch, since the lines below dereference both. Frames without a shot must
    // agree too.
    ASSERT_EQ(actual.has_value(), expected.has_value());
    if (!expected) continue;
    ++found;
    EXPECT_EQ(actual->position, expected->position);
    EXPECT_EQ(actual->area, expected->area);
    EXPECT_DOUBLE_EQ(actual->confidence, expected->confidence);
    EXPECT_EQ(actual->frame_number, expected->frame_number);
    EXPECT_EQ(actual->shot_type, expected->shot_type);
    EXPECT_DOUBLE_EQ(actual->circularity, expected->circularity);
    EXPECT_EQ(actual->detection_method, expected->detection_method);
    EXPECT_DOUBLE_EQ(actual->gradient_confidence, expected->gradient_confidence);
    EXPECT_EQ(actual->ellipse_center, expected->ellipse_center);
    EXPECT_EQ(actual->rings, expected->rings);
    // Only the presence of ellipses is compared, not their values.
    EXPECT_EQ(actual->ellipses.has_value(), expected->ellipses.has_value());
    EXPECT_EQ(actual->contour, expected->contour);
    // The two detections run at different moments, so the timestamp is checked for being set, not
    // for equality.
    EXPECT_GT(actual->timestamp, 0.0);
  }
  // Without this, the test would pass if both sides found nothing in all eight frames.
  EXPECT_GE(found, 4u);
}

}  // namespace
}  // namespace quelzo::application
