/*
 * Runs a detection function over frames on several threads and returns the results in the order
 * the frames were accepted. submit_frame queues a job, a worker in serve() runs it and files the
 * answer, and get_completed_results hands out what is ready. A worker that overruns its time is
 * abandoned, its frame gets an empty result and a new thread may take its place. Overdue workers
 * are looked for only in get_completed_results and stop, so the owner has to keep collecting.
 * Shared's mutex guards the common state, while lifecycle_ keeps start and stop from overlapping.
 */
#include "quelzo/application/detection_pool.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "quelzo/domain/detection/laser_detector.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::application {
namespace {
using Clock = std::chrono::steady_clock;
using domain::detection::ShotCandidate;
}  // namespace

// One worker thread as the pool sees it.
struct DetectionWorkerPool::Worker {
  // Empty while the worker is idle; stop() and give_up_overdue_workers() use it as the busy mark,
  // and deadline counts only while it is set.
  std::optional<std::int64_t> frame_number;  // the job it runs
  Clock::time_point deadline;
  bool given_up = false;  // taken for hung: whatever it answers is ignored
};

// Everything a worker thread touches, under one lock. A worker given up as hung may return long after the pool
// stopped or was destroyed; it holds this, so it still finds its lock, its record and the detector.
struct DetectionWorkerPool::Shared : std::enable_shared_from_this<Shared> {
  struct Job {
    std::int64_t frame_number = 0;
    cv::Mat frame;  // shared with the caller, who never writes into it again
  };
  struct Thread {
    std::shared_ptr<Worker> worker;
    std::thread thread;
  };

  Shared(WorkerDetectFn detect_fn, Clock::duration timeout)
      : detect(std::move(detect_fn)), job_timeout(timeout), log(logging::get_logger("application.detection_pool")) {}

  const WorkerDetectFn detect;
  const Clock::duration job_timeout;
  const logging::Logger log;

  std::mutex mutex;
  std::condition_variable work;  // a job queued, or the pool stopping
  std::condition_variable idle;  // a worker finished its job
  // Stays true during stop() until the threads are joined; stopping marks that phase.
  bool running = false;
  bool stopping = false;
  std::deque<Job> queue;
  OrderedResults results;
  std::vector<Thread> workers;  // the pool's own; those given up are not here
  std::size_t hung = 0;         // given up, thread not ended yet
  // Counts each thread ever started, replacements included.
  std::uint64_t spawned = 0;

  // With the lock held. False, logged, when the system gives no thread.
  bool add_worker() {
    auto worker = std::make_shared<Worker>();
    try {
      // The thread owns a reference to both Shared and its Worker, so they outlive the pool and
      // the workers entry if the thread is detached. shared_from_this() needs Shared to be held by
      // a shared_ptr, as the pool's constructor arranges.
      workers.push_back({worker, std::thread([shared = shared_from_this(), worker] { shared->serve(*worker); })});
    } catch (const std::system_error& e) {
      log->error("Detection worker could not be started: {}", e.what());
      return false;
    }
    ++spawned;
    return true;
  }

  // A worker thread's body: jobs from the queue until the pool stops or gives this worker up.
  void serve(Worker& self) {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex);
        work.wait(lock, [this] { return stopping || !queue.empty(); });
        // Stopping goes before queued work, so a woken worker takes no further job.
        if (stopping) return;
        job = std::move(queue.front());
        queue.pop_front();
        self.frame_number = job.frame_number;
        // The time limit runs from here, so waiting in the queue does not count against it.
        self.deadline = Clock::now() + job_timeout;
      }
      std::optional<ShotCandidate> candidate;
      std::optional<std::string> error;
      try {
        // Runs without the lock; otherwise a slow or hung detection would block submitting,
        // collecting and the other workers.
        candidate = detect(job.frame, job.frame_number);
      } catch (const std::exception& e) {
        error = e.what();
      } catch (...) {
        // An exception leaving the thread body would end the whole process, so unknown types are
        // caught as well.
        error = "unknown error";
      }
      {
        std::lock_guard lock(mutex);
        // This frame was already answered with an empty result, and its number may have been
        // accepted again since, so a late answer must not be filed. Lowering hung makes room for a
        // replacement.
        if (self.given_up) {
          --hung;
          return;
        }
        self.frame_number.reset();
        // Filed after an error too, with an empty candidate, because an unanswered frame would
        // hold back all frames accepted after it.
        results.complete(job.frame_number, std::move(candidate));
      }
      idle.notify_all();
      if (error) log->error("Worker error for frame {}: {}", job.frame_number, *error);
    }
  }
};

int effective_worker_count(int requested, unsigned processors) {
  // An explicit count is taken as it is, without the cap.
  if (requested > 0) return requested;
  // Leaves one processor free: 4 processors give 3 workers, before the cap. hardware_concurrency()
  // may return 0 when it cannot tell, which gives 1.
  const int available = processors > 1 ? static_cast<int>(processors) - 1 : 1;
  return std::min(MAX_DEFAULT_WORKERS, std::max(1, available));
}

// --- OrderedResults --------------------------------------------------------------------------------------------

bool OrderedResults::accept(std::int64_t frame_number) {
  if (!pending_.insert(frame_number).second) return false;
  accepted_.push_back(frame_number);
  return true;
}

void OrderedResults::complete(std::int64_t frame_number, std::optional<ShotCandidate> result) {
  // Answers for frames that are not pending are dropped.
  if (pending_.count(frame_number) == 0) return;
  completed_.insert_or_assign(frame_number, std::move(result));
}

// Say frames 4, 5 and 6 were accepted and 5 and 6 are done: they move to finished_ and nothing is
// returned. Once 4 completes, the next call returns 4, 5, 6.
std::vector<DetectionResult> OrderedResults::collect() {
  for (auto& [frame, result] : completed_) {
    pending_.erase(frame);
    finished_.insert_or_assign(frame, std::move(result));
  }
  completed_.clear();
  std::vector<DetectionResult> ready;
  while (!accepted_.empty()) {
    const auto found = finished_.find(accepted_.front());
    // The oldest accepted frame has no answer yet, so later ones wait in finished_.
    if (found == finished_.end()) break;
    ready.emplace_back(found->first, std::move(found->second));
    finished_.erase(found);
    accepted_.pop_front();
  }
  return ready;
}

void OrderedResults::clear() {
  accepted_.clear();
  pending_.clear();
  completed_.clear();
  finished_.clear();
}

// --- DetectionWorkerPool ---------------------------------------------------------------------------------------

DetectionWorkerPool::DetectionWorkerPool(int num_workers, int max_pending, WorkerDetectFn detect, double job_timeout_s)
    : num_workers_(effective_worker_count(num_workers, std::thread::hardware_concurrency())),
      max_pending_(max_pending),
      shared_(std::make_shared<Shared>(
          detect ? std::move(detect)
                 : WorkerDetectFn([](const cv::Mat& frame, std::int64_t n) {
                     return domain::detection::detect_shot_candidate(frame, n);
                   }),
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(job_timeout_s)))) {
  shared_->log->info("DetectionWorkerPool initialized with {} workers", num_workers_);
}

DetectionWorkerPool::~DetectionWorkerPool() { stop(); }

bool DetectionWorkerPool::is_running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running;
}

void DetectionWorkerPool::start() {
  std::lock_guard life(lifecycle_);
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->running) return;
    // Must be set before the next call, which starts no threads while running is false.
    shared_->running = true;
    replace_missing_workers();
  }
  shared_->log->info("DetectionWorkerPool started with {} workers", num_workers_);
}

void DetectionWorkerPool::stop() {
  std::lock_guard life(lifecycle_);
  Shared& s = *shared_;
  std::vector<Shared::Thread> workers;
  {
    std::unique_lock lock(s.mutex);
    if (!s.running) return;
    s.stopping = true;
    // Queued frames are dropped without a result.
    s.queue.clear();
    s.work.notify_all();
    // Running jobs finish, or are given up when they overrun their time.
    for (;;) {
      give_up_overdue_workers();
      // Waits until the nearest deadline: with workers due in 3 s and 2 s, it looks again after 2
      // s, or sooner if one finishes.
      std::optional<Clock::time_point> next_deadline;
      for (const auto& w : s.workers)
        if (w.worker->frame_number) next_deadline = std::min(w.worker->deadline, next_deadline.value_or(w.worker->deadline));
      if (!next_deadline) break;
      s.idle.wait_until(lock, *next_deadline);
    }
    // Taken out so that they can be joined without the mutex, which the workers need in order to
    // see stopping and leave.
    workers = std::move(s.workers);
    s.workers.clear();
  }
  for (auto& w : workers) w.thread.join();
  {
    std::lock_guard lock(s.mutex);
    // Results not collected before the stop are lost.
    s.results.clear();
    s.running = false;
    // Reset only after the joins. A worker that had not yet woken would otherwise find stopping
    // false, wait again and block the join for good.
    s.stopping = false;
  }
  s.log->info("DetectionWorkerPool stopped");
}

bool DetectionWorkerPool::submit_frame(const cv::Mat& frame, std::int64_t frame_number) {
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    if (!s.running || s.stopping || s.results.pending_count() >= static_cast<std::size_t>(max_pending_)) return false;
    // Accepting and queueing happen under one lock, so an accepted frame always has its job. A
    // number still pending is refused.
    if (!s.results.accept(frame_number)) return false;
    s.queue.push_back({frame_number, frame});
  }
  s.work.notify_one();
  return true;
}

std::vector<DetectionResult> DetectionWorkerPool::get_completed_results() {
  std::lock_guard lock(shared_->mutex);
  // Done before collecting, so that the empty results of overdue frames can go out in this same
  // call.
  give_up_overdue_workers();
  replace_missing_workers();
  return shared_->results.collect();
}

std::size_t DetectionWorkerPool::pending_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->results.pending_count();
}

std::uint64_t DetectionWorkerPool::workers_spawned() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->spawned;
}

std::size_t DetectionWorkerPool::hung_workers() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->hung;
}

// Call with the mutex held.
void DetectionWorkerPool::give_up_overdue_workers() {
  Shared& s = *shared_;
  const auto now = Clock::now();
  bool gave_up = false;
  for (auto& w : s.workers) {
    if (!w.worker->frame_number || w.worker->deadline > now) continue;
    s.log->error("Detection worker error for frame {}: no answer within the time limit", *w.worker->frame_number);
    s.results.complete(*w.worker->frame_number, std::nullopt);
    w.worker->given_up = true;
    // Must come before the entry is erased: destroying a std::thread that is still joinable
    // terminates the process.
    w.thread.detach();
    ++s.hung;
    gave_up = true;
  }
  if (!gave_up) return;
  std::erase_if(s.workers, [](const Shared::Thread& w) { return w.worker->given_up; });
  if (s.workers.size() + s.hung >= max_threads())
    s.log->warn("{} hung detection workers still running: no replacement until one of them ends", s.hung);
}

void DetectionWorkerPool::replace_missing_workers() {
  Shared& s = *shared_;
  // Call with the mutex held. Hung threads count towards the limit: if max_threads() were 8, then
  // 2 workers and 6 hung threads would allow no new one, even with 4 workers wanted.
  while (s.running && !s.stopping && s.workers.size() < static_cast<std::size_t>(num_workers_) &&
         s.workers.size() + s.hung < max_threads())
    if (!s.add_worker()) break;
}

}  // namespace quelzo::application
