#pragma once
// Shot candidate detection on worker threads, results handed back in frame order. Off unless the video processor
// is built in worker mode. A worker is handed the frame itself, shared and not copied, and returns the detector's
// candidate. A worker that fails costs only its frame, which is delivered as absent. A worker that does not answer
// in time cannot be stopped: it is given up, left to end on its own with its late answer ignored, and replaced.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "quelzo/domain/detection/types.hpp"

namespace quelzo::application {

inline constexpr int DEFAULT_MAX_PENDING_JOBS = 30;
inline constexpr int MAX_DEFAULT_WORKERS = 8;
// A worker that has not answered a job in this time is taken for hung: given up, replaced, its frame absent.
inline constexpr double DEFAULT_WORKER_JOB_TIMEOUT_S = 5.0;

// (frame number, candidate or absent).
using DetectionResult = std::pair<std::int64_t, std::optional<domain::detection::ShotCandidate>>;

// What a worker runs on each frame; by default detect_shot_candidate, stamped with the time it runs.
using WorkerDetectFn = std::function<std::optional<domain::detection::ShotCandidate>(const cv::Mat&, std::int64_t)>;

// min(8, max(1, processors - 1)) for a request of 0 or less.
int effective_worker_count(int requested, unsigned processors);

// The pool's bookkeeping, without threads: frames accepted in order, their results as they finish, and delivery
// of each result once every frame accepted before it has been delivered. Not locked: the pool holds its lock.
class OrderedResults {
 public:
  // False when the frame is already in flight.
  bool accept(std::int64_t frame_number);
  // A worker's answer (or its absence); ignored for a frame that is not in flight.
  void complete(std::int64_t frame_number, std::optional<domain::detection::ShotCandidate> result);
  // Moves every completed job out of the pending ones and returns the deliverable results in acceptance order;
  // stops at the first accepted frame still pending.
  std::vector<DetectionResult> collect();
  // Accepted and not yet collected.
  std::size_t pending_count() const { return pending_.size(); }
  void clear();

 private:
  using Results = std::map<std::int64_t, std::optional<domain::detection::ShotCandidate>>;
  std::deque<std::int64_t> accepted_;
  std::set<std::int64_t> pending_;
  Results completed_;
  Results finished_;
};

class DetectionWorkerPool {
 public:
  explicit DetectionWorkerPool(int num_workers = 0, int max_pending = DEFAULT_MAX_PENDING_JOBS,
                               WorkerDetectFn detect = {}, double job_timeout_s = DEFAULT_WORKER_JOB_TIMEOUT_S);
  // Stops the pool; workers given up as hung are not waited for.
  ~DetectionWorkerPool();
  DetectionWorkerPool(const DetectionWorkerPool&) = delete;
  DetectionWorkerPool& operator=(const DetectionWorkerPool&) = delete;

  int num_workers() const { return num_workers_; }
  int max_pending() const { return max_pending_; }
  bool is_running() const;

  // Nothing when running already.
  void start();
  // Lets running jobs finish (or gives them up when they overrun their time), cancels queued ones, ends the
  // workers and forgets every job. Nothing when stopped.
  void stop();

  // False when stopped or when max_pending jobs are in flight; the frame is then not analysed at all. An accepted
  // frame is shared with a worker, not copied: the caller must not write into it afterwards.
  bool submit_frame(const cv::Mat& frame, std::int64_t frame_number);
  // Every result now deliverable, in frame order. Also where hung workers are found and replaced.
  std::vector<DetectionResult> get_completed_results();
  std::size_t pending_count() const;

  // Worker threads started so far, replacements included, and those given up as hung that have not ended yet
  // (for tests and diagnostics). Hung ones included, the pool runs at most twice num_workers threads; past that,
  // a hung worker is replaced only when an earlier one ends.
  std::uint64_t workers_spawned() const;
  std::size_t hung_workers() const;

 private:
  struct Worker;
  struct Shared;

  // Both with the lock held.
  void give_up_overdue_workers();
  void replace_missing_workers();
  std::size_t max_threads() const { return 2 * static_cast<std::size_t>(num_workers_); }

  const int num_workers_;
  const int max_pending_;
  const std::shared_ptr<Shared> shared_;  // also held by every worker thread, so that a hung one outlives the pool
  std::mutex lifecycle_;                  // start and stop one at a time
};

}  // namespace quelzo::application
