#pragma once
// The events browsers must hear about, waiting until the WebSocket thread takes them.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "quelzo/domain/detector_settings.hpp"
#include "quelzo/domain/events.hpp"

namespace quelzo::application {

// Bounded FIFO for several producers and one consumer. A producer never waits for room: when the queue is full the
// offered event is dropped, so a missing or slow consumer cannot stall the processing thread.
class EventQueue {
 public:
  explicit EventQueue(std::size_t max_size = domain::EVENT_QUEUE_MAX_SIZE);
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // False when the queue was full and the event was dropped.
  bool offer(domain::Event event);
  // offer(), with the warning "Event queue full, dropping {type} event" for a dropped event.
  void publish(domain::Event event);
  // The oldest event, waiting at most `timeout` for one; absent when none arrived.
  std::optional<domain::Event> take(std::chrono::duration<double> timeout);

  std::size_t size() const;
  std::size_t max_size() const { return max_size_; }

 private:
  // Moves the event in when there is room; a dropped event is left as it was.
  bool push(domain::Event& event);

  const std::size_t max_size_;
  mutable std::mutex mutex_;
  std::condition_variable available_;
  std::deque<domain::Event> events_;
};

}  // namespace quelzo::application
