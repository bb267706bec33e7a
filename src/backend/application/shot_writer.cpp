#include "quelzo/application/shot_writer.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace quelzo::application {

ShotWriter::ShotWriter(ShotWriterOptions options, logging::Logger log)
    : options_(std::move(options)), log_(std::move(log)) {}

ShotWriter::~ShotWriter() { stop(); }

void ShotWriter::start(Store store, Turn turn) {
  store_ = std::move(store);
  turn_ = std::move(turn);
  thread_ = std::thread([this] { loop(); });
}

void ShotWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool ShotWriter::offer(const ShotHandoff& shot) {
  const bool multi = multi_mode_.load(std::memory_order_acquire);
  if (!multi && !round_in_progress_.load(std::memory_order_acquire)) return false;
  std::optional<StorageHealth> overflowed;
  std::size_t waiting = 0;
  {
    std::lock_guard lock(mutex_);
    waiting = queue_.size();
    if (waiting < options_.capacity) {
      queue_.push_back({shot, multi});
    } else {
      ++overflowed_;
      overflowed = health_locked();
    }
  }
  if (overflowed) {
    // Every screen hears of the shot the queue could not keep, as of the storage failing.
    if (options_.storage_changed) options_.storage_changed(*overflowed);
    throw std::runtime_error(fmt::format("Shot storage queue full ({} shots waiting)", waiting));
  }
  wake_.notify_one();
  return true;
}

void ShotWriter::position_changed(bool round_in_progress, bool multi) {
  round_in_progress_.store(round_in_progress, std::memory_order_release);
  multi_mode_.store(multi, std::memory_order_release);
}

void ShotWriter::set_deadline(std::optional<double> deadline_s) {
  {
    std::lock_guard lock(mutex_);
    deadline_s_ = deadline_s;
    ++deadline_version_;
  }
  wake_.notify_all();
}

std::deque<ShotWriter::QueuedShot> ShotWriter::take_queued() {
  std::deque<QueuedShot> queued;
  std::lock_guard lock(mutex_);
  queued.swap(queue_);
  in_flight_ = queued.size();
  return queued;
}

StorageHealth ShotWriter::health_locked() const {
  StorageHealth health{.queued = queue_.size() + in_flight_, .overflowed = overflowed_};
  if (storage_failure_) {
    health.ok = false;
    health.reason = storage_failure_->reason();
    health.message = storage_failure_->what();
  }
  return health;
}

StorageHealth ShotWriter::storage_health() {
  std::lock_guard lock(mutex_);
  return health_locked();
}

bool ShotWriter::storage_failing() {
  std::lock_guard lock(mutex_);
  return storage_failure_.has_value();
}

void ShotWriter::hold_back(std::deque<QueuedShot> unstored, const StorageUnavailable& failure) {
  StorageHealth health;
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    for (QueuedShot& later : queue_) unstored.push_back(std::move(later));
    queue_ = std::move(unstored);
    in_flight_ = 0;
    first = !storage_failure_;
    storage_failure_ = failure;
    retry_at_ = std::chrono::steady_clock::now() + options_.retry_interval;
    health = health_locked();
  }
  if (!first) return;
  log_->error("Shots kept until the database takes them: {} ({} waiting)", failure.what(), health.queued);
  if (options_.storage_changed) options_.storage_changed(health);
}

void ShotWriter::drained(bool stored_any) {
  StorageHealth health;
  {
    std::lock_guard lock(mutex_);
    in_flight_ = 0;
    if (!storage_failure_ || !stored_any) return;
    storage_failure_.reset();
    health = health_locked();
  }
  log_->info("The database takes writes again: the kept shots are stored");
  if (options_.storage_changed) options_.storage_changed(health);
}

// Each shot is stored as if it were offered now. A shot the database refuses for now (StorageUnavailable) is kept
// with every one after it for the next try; any other failure loses that shot only and is logged as the hand-off's
// failure always was.
void ShotWriter::drain_locked() {
  std::deque<QueuedShot> queued = take_queued();
  bool stored_any = false;
  while (!queued.empty()) {
    const QueuedShot& next = queued.front();
    try {
      store_(next.shot, next.multi);
      stored_any = true;
    } catch (const StorageUnavailable& failure) {
      hold_back(std::move(queued), failure);
      return;
    } catch (const std::exception& error) {
      log_->error("Failed to persist shot: {}", error.what());
    } catch (...) {
      log_->error("Failed to persist shot: {}", "unknown error");
    }
    queued.pop_front();
  }
  drained(stored_any);
}

void ShotWriter::loop() {
  for (;;) {
    bool tick = false;
    bool last = false;
    {
      std::unique_lock lock(mutex_);
      const std::uint64_t seen = deadline_version_;
      // Shots kept back by a failing database wait for their retry, not for the next shot.
      const auto woken = [&] {
        return stopping_ || (!queue_.empty() && !storage_failure_) || deadline_version_ != seen;
      };
      // The rules' clock: a timed round ends at its deadline without a shot arriving.
      using SystemClock = std::chrono::system_clock;
      std::optional<SystemClock::time_point> deadline;
      if (deadline_s_)
        deadline = SystemClock::time_point(
            std::chrono::duration_cast<SystemClock::duration>(std::chrono::duration<double>(*deadline_s_)));
      if (storage_failure_) {
        const auto retry = SystemClock::now() + (retry_at_ - std::chrono::steady_clock::now());
        wake_.wait_until(lock, deadline ? std::min(*deadline, retry) : retry, woken);
      } else if (deadline) {
        wake_.wait_until(lock, *deadline, woken);
      } else {
        wake_.wait(lock, woken);
      }
      tick = deadline && SystemClock::now() >= *deadline;
      if (stopping_ && queue_.empty()) return;
      last = stopping_;
    }
    turn_(tick);
    if (last) {
      // The end does not wait for a database that keeps refusing: what it could not take is said.
      const StorageHealth health = storage_health();
      if (health.queued > 0)
        log_->error("{} shots could not be stored before the end: {}", health.queued, health.message);
      return;
    }
  }
}

}  // namespace quelzo::application
