#pragma once
// The processing thread's side of shot storage. It must never wait for the disk: offer() only puts the shot on a
// bounded queue. One writer thread hands the queue to its owner's turn, and every operation of the owner stores the
// queue first (drain_locked()), so a round is completed or a match ended only with every shot offered before it.
// Shots the database refuses for now are kept, in order, and tried again; the storage's health is told as it changes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "quelzo/application/shot_store.hpp"
#include "quelzo/application/storage_health.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::application {

// Shots waiting for the writer, at most: a minute of steady shooting with the disk stalled.
inline constexpr std::size_t SHOT_STORAGE_QUEUE_CAPACITY = 256;
// How often shots kept back by a database refusing writes are tried again.
inline constexpr std::chrono::milliseconds STORAGE_RETRY_INTERVAL{1000};

struct ShotWriterOptions {
  std::size_t capacity = SHOT_STORAGE_QUEUE_CAPACITY;
  std::chrono::milliseconds retry_interval = STORAGE_RETRY_INTERVAL;
  // Told when the storage starts failing (the database refusing writes, or the queue overflowing) and when it works
  // again; it must not block.
  std::function<void(const StorageHealth&)> storage_changed = nullptr;
};

class ShotWriter final : public ShotStore {
 public:
  // Stores one queued shot, with the owner's lock held; `multi` as the position was when it was offered. Throws
  // what the database throws, having rolled back.
  using Store = std::function<void(const ShotHandoff& shot, bool multi)>;
  // The owner's turn on the writer thread: under its lock, drain_locked() and, when `tick`, the rules' clock.
  using Turn = std::function<void(bool tick)>;

  ShotWriter(ShotWriterOptions options, logging::Logger log);
  ~ShotWriter() override;
  ShotWriter(const ShotWriter&) = delete;
  ShotWriter& operator=(const ShotWriter&) = delete;

  // Starts the thread; once, before any offer.
  void start(Store store, Turn turn);
  // A last turn stores what is still queued, then the thread ends; the owner calls it before its state goes.
  void stop();

  // Never waits for the disk or the owner's lock. Takes the shot when a round is in progress or a multi-player
  // game runs, as the position was last told; a full queue throws "Shot storage queue full (<n> shots waiting)",
  // and the shot stays in the live state only.
  bool offer(const ShotHandoff& shot) override;
  // The position offer() reads, told at the end of every operation of the owner.
  void position_changed(bool round_in_progress, bool multi);
  // When the rules' clock ends the running round (seconds since the epoch); absent without a limit.
  void set_deadline(std::optional<double> deadline_s);

  // Each shot queued so far is stored, in order, with the owner's lock held. Shots queued meanwhile wait for the
  // next drain, so an operation's wait is bounded by what came before it.
  void drain_locked();
  // Never waits for the owner's lock: the status answers while the disk stalls.
  StorageHealth storage_health();
  bool storage_failing();

 private:
  struct QueuedShot {
    ShotHandoff shot;
    bool multi = false;
  };

  std::deque<QueuedShot> take_queued();
  // The shots not yet stored go back before those queued meanwhile, and the storage is failing until a write works.
  void hold_back(std::deque<QueuedShot> unstored, const StorageUnavailable& failure);
  void drained(bool stored_any);
  StorageHealth health_locked() const;  // mutex_ held
  void loop();

  const ShotWriterOptions options_;
  const logging::Logger log_;
  Store store_;
  Turn turn_;

  // Copies of the owner's position, read without its lock.
  std::atomic<bool> round_in_progress_{false};
  std::atomic<bool> multi_mode_{false};

  // Taken after the owner's lock, never before.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<QueuedShot> queue_;
  std::size_t in_flight_ = 0;  // taken from the queue by a drain, not yet stored: still waiting, as the status says
  std::optional<StorageUnavailable> storage_failure_;
  std::chrono::steady_clock::time_point retry_at_;
  std::uint64_t overflowed_ = 0;
  bool stopping_ = false;
  std::optional<double> deadline_s_;
  std::uint64_t deadline_version_ = 0;
  std::thread thread_;
};

}  // namespace quelzo::application
