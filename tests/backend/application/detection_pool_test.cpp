#include "quelzo/application/detection_pool.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quelzo::application {
namespace {
namespace level = spdlog::level;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using domain::detection::ShotCandidate;

// Workers are forks: OpenCV's own threads must not exist when they are made (the entry points do the same).
const bool opencv_single_threaded = (cv::setNumThreads(0), true);

std::vector<std::int64_t> frames_of(const std::vector<DetectionResult>& results) {
  std::vector<std::int64_t> frames;
  for (const auto& r : results) frames.push_back(r.first);
  return frames;
}

WorkerCandidate worker_candidate(std::int64_t frame) {
  WorkerCandidate w;
  w.position = {static_cast<int>(frame), 7};
  w.frame_number = frame;
  w.confidence = 0.5;
  return w;
}

TEST(EffectiveWorkerCount, UsesAllButOneProcessorUpToEight) {
  struct Case {
    int requested;
    unsigned processors;
    int expected;
  };
  const Case cases[] = {{0, 16, 8}, {0, 4, 3}, {0, 2, 1}, {0, 1, 1}, {0, 0, 1}, {-3, 9, 8}, {3, 16, 3}, {12, 2, 12}};
  for (const auto& c : cases)
    EXPECT_EQ(effective_worker_count(c.requested, c.processors), c.expected)
        << c.requested << " requested, " << c.processors << " processors";
}

TEST(OrderedResults, DeliversInAcceptanceOrderAndWaitsOnlyForAcceptedFrames) {
  OrderedResults results;
  ASSERT_TRUE(results.accept(1));
  results.complete(1, worker_candidate(1));
  EXPECT_EQ(frames_of(results.collect()), std::vector<std::int64_t>{1});  // first frame: at once

  for (std::int64_t f : {2, 3, 4}) ASSERT_TRUE(results.accept(f));
  // Frame 5 was refused by the pool: never accepted, so never waited for.
  ASSERT_TRUE(results.accept(6));
  results.complete(4, std::nullopt);
  results.complete(6, worker_candidate(6));
  EXPECT_TRUE(results.collect().empty());
  EXPECT_EQ(results.pending_count(), 2u);  // 4 and 6 are finished, held back, and no longer count

  results.complete(2, worker_candidate(2));
  EXPECT_EQ(frames_of(results.collect()), std::vector<std::int64_t>{2});
  results.complete(3, worker_candidate(3));
  const auto rest = results.collect();
  EXPECT_EQ(frames_of(rest), (std::vector<std::int64_t>{3, 4, 6}));
  EXPECT_FALSE(rest[1].second);
  EXPECT_EQ(rest[2].second, worker_candidate(6));
  EXPECT_EQ(results.pending_count(), 0u);
}

TEST(OrderedResults, RefusesAFrameAlreadyInFlightAndIgnoresUnknownAnswers) {
  OrderedResults results;
  ASSERT_TRUE(results.accept(9));
  EXPECT_FALSE(results.accept(9));
  results.complete(10, worker_candidate(10));
  EXPECT_TRUE(results.collect().empty());
  EXPECT_EQ(results.pending_count(), 1u);
  results.clear();
  EXPECT_EQ(results.pending_count(), 0u);
  EXPECT_TRUE(results.accept(9));
}

TEST(WorkerCandidate, TravelsAsJsonAndComesBackWithoutOutlineOrRings) {
  ShotCandidate c;
  c.position = {120, 88};
  c.area = 350;
  c.confidence = 0.875;
  c.frame_number = 77;
  c.timestamp = 1767704592.125;
  c.shot_type = domain::detection::ShotType::NOISE;
  c.circularity = 0.5;
  c.detection_method = "ellipse";
  c.gradient_confidence = 0.25;
  c.ellipse_center = domain::detection::ShotCoord{121, 87};
  c.rings = std::vector<domain::detection::DetectedRing>{{10, {121, 87}}};
  c.contour = std::vector<cv::Point>{{1, 2}, {3, 4}};

  const WorkerCandidate message = WorkerCandidate::from_candidate(c);
  EXPECT_EQ(WorkerCandidate::from_json(nlohmann::json::parse(message.to_json().dump())), message);
  const ShotCandidate back = message.to_candidate();
  EXPECT_EQ(back.position, c.position);
  EXPECT_EQ(back.shot_type, c.shot_type);
  EXPECT_EQ(back.ellipse_center, c.ellipse_center);
  EXPECT_DOUBLE_EQ(back.timestamp, c.timestamp);
  EXPECT_FALSE(back.rings);
  EXPECT_FALSE(back.contour);
  EXPECT_FALSE(back.ellipses);

  WorkerCandidate odd = message;
  odd.shot_type = "sparkly";
  EXPECT_EQ(odd.to_candidate().shot_type, domain::detection::ShotType::INVALID);
  EXPECT_THROW(WorkerCandidate::from_json(nlohmann::json{{"position", {1, 2}}}), std::runtime_error);
}

// --- With worker processes ---------------------------------------------------------------------------------------

// Workers keep no descriptor of the test, so they are steered through files: a worker waits for "go_<frame>"
// where the script says so, and leaves "seen_<frame>" when it starts a frame.
struct Gates {
  support::TempDir dir;
  void open(std::int64_t frame) const { std::ofstream(dir.path() / ("go_" + std::to_string(frame))) << "1"; }
  void wait_open(std::int64_t frame) const {
    while (!fs::exists(dir.path() / ("go_" + std::to_string(frame)))) std::this_thread::sleep_for(1ms);
  }
  void mark_seen(std::int64_t frame) const { std::ofstream(dir.path() / ("seen_" + std::to_string(frame))) << "1"; }
  bool wait_seen(std::int64_t frame, std::chrono::seconds limit = 10s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(dir.path() / ("seen_" + std::to_string(frame)))) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

// A candidate that shows what the worker received: x = first pixel's blue value, y = columns.
std::optional<ShotCandidate> echo(const cv::Mat& frame, std::int64_t n) {
  if (frame.empty()) return std::nullopt;
  ShotCandidate c;
  c.position = {frame.at<cv::Vec3b>(0, 0)[0], frame.cols};
  c.frame_number = n;
  c.confidence = 0.5;
  return c;
}

std::vector<DetectionResult> collect(DetectionWorkerPool& pool, std::size_t count, std::chrono::seconds limit = 20s) {
  std::vector<DetectionResult> all;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (all.size() < count && std::chrono::steady_clock::now() < until) {
    for (auto& r : pool.get_completed_results()) all.push_back(std::move(r));
    std::this_thread::sleep_for(1ms);
  }
  return all;
}

cv::Mat frame_with(int value, int cols = 24) { return cv::Mat(12, cols, CV_8UC3, cv::Scalar(value, 0, 0)); }

TEST(DetectionWorkerPool, RunsFramesInWorkersAndDeliversThemInOrder) {
  support::LogCapture logs("application.detection_pool");
  DetectionWorkerPool pool(3, DEFAULT_MAX_PENDING_JOBS, echo);
  EXPECT_FALSE(pool.submit_frame(frame_with(1), 1));  // not started
  pool.start();
  pool.start();
  const cv::Mat wide = frame_with(0, 40);
  wide(cv::Rect(10, 0, 20, 12)).setTo(cv::Scalar(99, 0, 0));
  for (int f = 1; f <= 12; ++f) {
    const cv::Mat frame = f == 12 ? wide(cv::Rect(10, 0, 20, 12)) : frame_with(f * 10);  // 12: not continuous
    ASSERT_TRUE(pool.submit_frame(frame, f));
  }
  const auto results = collect(pool, 12);
  ASSERT_EQ(frames_of(results), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  for (int f = 1; f <= 11; ++f) {
    ASSERT_TRUE(results[f - 1].second);
    EXPECT_EQ(results[f - 1].second->position, (domain::detection::ShotCoord{f * 10, 24}));
    EXPECT_EQ(results[f - 1].second->frame_number, f);
  }
  EXPECT_EQ(results[11].second->position, (domain::detection::ShotCoord{99, 20}));
  EXPECT_EQ(pool.pending_count(), 0u);
  pool.stop();
  pool.stop();
  EXPECT_FALSE(pool.submit_frame(frame_with(1), 13));
  EXPECT_EQ(logs.messages(level::info), (std::vector<std::string>{"DetectionWorkerPool initialized with 3 workers",
                                                                   "DetectionWorkerPool started with 3 workers",
                                                                   "DetectionWorkerPool stopped"}));
}

TEST(DetectionWorkerPool, HoldsLaterResultsBackUntilEarlierFramesFinish) {
  Gates gates;
  DetectionWorkerPool pool(3, DEFAULT_MAX_PENDING_JOBS, [&gates](const cv::Mat& frame, std::int64_t n) {
    if (n >= 1) gates.mark_seen(n);
    if (n == 1 || n == 2) gates.wait_open(n);
    return echo(frame, n);
  });
  pool.start();
  for (int f = 1; f <= 3; ++f) ASSERT_TRUE(pool.submit_frame(frame_with(f), f));
  ASSERT_TRUE(gates.wait_seen(3));
  std::this_thread::sleep_for(100ms);  // frame 3's answer comes back meanwhile
  EXPECT_TRUE(pool.get_completed_results().empty());

  gates.open(1);
  const auto first = collect(pool, 1);
  EXPECT_EQ(frames_of(first), std::vector<std::int64_t>{1});
  gates.open(2);
  EXPECT_EQ(frames_of(collect(pool, 2)), (std::vector<std::int64_t>{2, 3}));
}

TEST(DetectionWorkerPool, RefusesFramesWhileTheLimitIsPendingAndNeverWaitsForThem) {
  Gates gates;
  DetectionWorkerPool pool(2, 3, [&gates](const cv::Mat& frame, std::int64_t n) {
    if (n >= 1) gates.wait_open(n);
    return echo(frame, n);
  });
  pool.start();
  for (int f = 1; f <= 3; ++f) ASSERT_TRUE(pool.submit_frame(frame_with(f), f));
  EXPECT_FALSE(pool.submit_frame(frame_with(4), 4));
  EXPECT_EQ(pool.pending_count(), 3u);
  for (int f : {1, 2, 3, 5}) gates.open(f);
  EXPECT_EQ(frames_of(collect(pool, 3)), (std::vector<std::int64_t>{1, 2, 3}));
  ASSERT_TRUE(pool.submit_frame(frame_with(5), 5));
  EXPECT_EQ(frames_of(collect(pool, 1)), std::vector<std::int64_t>{5});
}

TEST(DetectionWorkerPool, ADeadOrHungWorkerCostsOnlyItsFrame) {
  struct Case {
    const char* name;
    std::function<void()> fault;
    const char* error;
  };
  // Only the hung worker should meet the time limit; a loaded machine may take a while to fork a replacement.
  const auto time_limit_for = [](const Case& c) {
    return std::string(c.name) == "hung" ? 2.0 : DEFAULT_WORKER_JOB_TIMEOUT_S;
  };
  const std::vector<Case> cases = {
      {"killed", [] { ::raise(SIGKILL); }, "Detection worker error for frame 3: worker process ended unexpectedly"},
      {"exited", [] { ::_exit(1); }, "Detection worker error for frame 3: worker process ended unexpectedly"},
      {"hung", [] { std::this_thread::sleep_for(60s); },
       "Detection worker error for frame 3: no answer within the time limit"},
      {"throws", [] { throw std::runtime_error("bad frame"); }, "Worker error for frame 3: bad frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::LogCapture logs("application.detection_pool");
    {
      DetectionWorkerPool pool(2, DEFAULT_MAX_PENDING_JOBS,
                               [&c](const cv::Mat& frame, std::int64_t n) {
                                 if (n == 3) c.fault();
                                 return echo(frame, n);
                               },
                               time_limit_for(c));
      pool.start();
      for (int f = 1; f <= 8; ++f) ASSERT_TRUE(pool.submit_frame(frame_with(f), f));
      const auto results = collect(pool, 8);
      ASSERT_EQ(frames_of(results), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
      for (const auto& [frame, result] : results) EXPECT_EQ(result.has_value(), frame != 3) << frame;
      // A replaced worker: more processes than slots, unless the worker only reported an error.
      EXPECT_EQ(pool.workers_spawned() > 2u, std::string(c.name) != "throws");
      // And the pool still works afterwards.
      ASSERT_TRUE(pool.submit_frame(frame_with(9), 9));
      EXPECT_EQ(frames_of(collect(pool, 1)), std::vector<std::int64_t>{9});
    }
    EXPECT_EQ(logs.messages(level::err), std::vector<std::string>{c.error});
  }
}

TEST(DetectionWorkerPool, StopForgetsEveryJob) {
  Gates gates;
  DetectionWorkerPool pool(1, DEFAULT_MAX_PENDING_JOBS, [&gates](const cv::Mat& frame, std::int64_t n) {
    if (n >= 1) gates.wait_open(n);
    return echo(frame, n);
  });
  pool.start();
  for (int f = 1; f <= 4; ++f) ASSERT_TRUE(pool.submit_frame(frame_with(f), f));
  gates.open(1);  // the running job finishes; the queued ones are cancelled
  pool.stop();
  EXPECT_EQ(pool.pending_count(), 0u);
  EXPECT_TRUE(pool.get_completed_results().empty());
  pool.start();
  gates.open(2);
  ASSERT_TRUE(pool.submit_frame(frame_with(2), 2));
  EXPECT_EQ(frames_of(collect(pool, 1)), std::vector<std::int64_t>{2});
}

TEST(DetectionWorkerPool, RunsTheShotDetectorByDefault) {
  DetectionWorkerPool pool(1);
  pool.start();
  cv::Mat dark(360, 640, CV_8UC3, cv::Scalar(40, 40, 40));
  cv::Mat lit = dark.clone();
  cv::circle(lit, {320, 180}, 6, cv::Scalar(255, 255, 255), -1);
  ASSERT_TRUE(pool.submit_frame(dark, 1));
  ASSERT_TRUE(pool.submit_frame(lit, 2));
  const auto results = collect(pool, 2);
  ASSERT_EQ(frames_of(results), (std::vector<std::int64_t>{1, 2}));
  EXPECT_FALSE(results[0].second);
  ASSERT_TRUE(results[1].second);
  EXPECT_NEAR(results[1].second->position.x, 320, 2);
  EXPECT_NEAR(results[1].second->position.y, 180, 2);
  EXPECT_EQ(results[1].second->frame_number, 2);
}

}  // namespace
}  // namespace quelzo::application
