#pragma once
// Shot candidate detection in worker processes, results handed back in frame order. Off unless the video processor
// is built in worker mode. On Linux each worker is a fork of the backend that talks to it over a socket pair: a job
// is the frame's pixel bytes with its shape and number, a result is the candidate without outline, ellipses or
// rings. A worker that dies or hangs costs only its frame, which is delivered as absent; the worker is replaced.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>

#include "quelzo/domain/detection/types.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::application {

inline constexpr int DEFAULT_MAX_PENDING_JOBS = 30;
inline constexpr int MAX_DEFAULT_WORKERS = 8;
// A worker that has not answered a job in this time is taken for hung: killed, replaced, its frame absent.
inline constexpr double DEFAULT_WORKER_JOB_TIMEOUT_S = 5.0;

// The candidate as it comes back from a worker.
struct WorkerCandidate {
  domain::detection::ShotCoord position;
  int area = 0;
  double confidence = 0.0;
  std::int64_t frame_number = 0;
  double timestamp = 0.0;
  std::string shot_type = "valid";  // text value
  double circularity = 0.0;
  std::string detection_method = "centroid";
  double gradient_confidence = 0.0;
  std::optional<domain::detection::ShotCoord> ellipse_center;

  static WorkerCandidate from_candidate(const domain::detection::ShotCandidate& candidate);
  // Rebuilt without outline, ellipses or rings; an unknown type text gives INVALID, never a scored shot.
  domain::detection::ShotCandidate to_candidate() const;

  nlohmann::json to_json() const;
  // Throws std::runtime_error for a message that does not have this form.
  static WorkerCandidate from_json(const nlohmann::json& json);
  bool operator==(const WorkerCandidate&) const = default;
};

// (frame number, candidate or absent).
using DetectionResult = std::pair<std::int64_t, std::optional<WorkerCandidate>>;

// What a worker runs on each frame; by default detect_shot_candidate with the worker's clock.
using WorkerDetectFn = std::function<std::optional<domain::detection::ShotCandidate>(const cv::Mat&, std::int64_t)>;

// min(8, max(1, processors - 1)) for a request of 0 or less.
int effective_worker_count(int requested, unsigned processors);

// The pool's bookkeeping, without processes: frames accepted in order, their results as they finish, and delivery
// of each result once every frame accepted before it has been delivered. Not locked: the pool holds its lock.
class OrderedResults {
 public:
  // False when the frame is already in flight.
  bool accept(std::int64_t frame_number);
  // A worker's answer (or its absence); ignored for a frame that is not in flight.
  void complete(std::int64_t frame_number, std::optional<WorkerCandidate> result);
  // Moves every completed job out of the pending ones and returns the deliverable results in acceptance order;
  // stops at the first accepted frame still pending.
  std::vector<DetectionResult> collect();
  // Accepted and not yet collected.
  std::size_t pending_count() const { return pending_.size(); }
  void clear();

 private:
  std::deque<std::int64_t> accepted_;
  std::set<std::int64_t> pending_;
  std::map<std::int64_t, std::optional<WorkerCandidate>> completed_;
  std::map<std::int64_t, std::optional<WorkerCandidate>> finished_;
};

class DetectionWorkerPool {
 public:
  explicit DetectionWorkerPool(int num_workers = 0, int max_pending = DEFAULT_MAX_PENDING_JOBS,
                               WorkerDetectFn detect = {}, double job_timeout_s = DEFAULT_WORKER_JOB_TIMEOUT_S);
  ~DetectionWorkerPool();
  DetectionWorkerPool(const DetectionWorkerPool&) = delete;
  DetectionWorkerPool& operator=(const DetectionWorkerPool&) = delete;

  int num_workers() const { return num_workers_; }
  int max_pending() const { return max_pending_; }
  bool is_running() const;

  // Nothing when running already.
  void start();
  // Lets running jobs finish, cancels queued ones, ends the workers and forgets every job. Nothing when stopped.
  void stop();

  // False when stopped or when max_pending jobs are in flight; the frame is then not analysed at all.
  bool submit_frame(const cv::Mat& frame, std::int64_t frame_number);
  // Every result now deliverable, in frame order.
  std::vector<DetectionResult> get_completed_results();
  std::size_t pending_count() const;

  // Worker processes started so far, replacements included (for tests and diagnostics).
  std::uint64_t workers_spawned() const;

 private:
  struct Job {
    std::int64_t frame_number;
    std::vector<unsigned char> message;
  };
  struct Worker {
    int pid = -1;
    int fd = -1;
  };

  void slot_loop(int slot);
  bool spawn(Worker& worker);
  void retire(Worker& worker, bool kill_first);
  // Sends one job and waits for its answer; absent with the reason in `error` when the worker failed.
  std::optional<std::optional<WorkerCandidate>> run_job(Worker& worker, const Job& job, std::string& error);

  const int num_workers_;
  const int max_pending_;
  const WorkerDetectFn detect_;
  const double job_timeout_s_;
  logging::Logger log_;

  mutable std::mutex mutex_;
  std::condition_variable work_;
  bool running_ = false;
  bool stopping_ = false;
  std::deque<Job> queue_;
  OrderedResults results_;
  std::uint64_t spawned_ = 0;
  std::vector<std::thread> slots_;
  std::mutex lifecycle_;  // start and stop one at a time
};

// The process-wide pool, created on first use with the defaults (not started).
DetectionWorkerPool& get_detection_worker_pool();

// The body of a worker process: answers jobs read from `fd` until it closes. Never returns.
[[noreturn]] void run_detection_worker(int fd, const WorkerDetectFn& detect);

}  // namespace quelzo::application
