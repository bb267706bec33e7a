/*
 * Passes events between threads through a bounded first-in, first-out queue; a full queue refuses
 * new events at once instead of making the sender wait.
 */
#include "quelzo/application/event_queue.hpp"

#include <utility>

#include "quelzo/logging/logging.hpp"

namespace quelzo::application {

EventQueue::EventQueue(std::size_t max_size) : max_size_(max_size) {}

// Moves from the event only when there is room, so publish can still read its type after a
// refusal.
bool EventQueue::push(domain::Event& event) {
  {
    std::lock_guard lock(mutex_);
    if (events_.size() >= max_size_) return false;
    events_.push_back(std::move(event));
  }
  available_.notify_one();
  return true;
}

bool EventQueue::offer(domain::Event event) { return push(event); }

void EventQueue::publish(domain::Event event) {
  if (push(event)) return;
  // The state's own component name: the line reads as it always has.
  static const logging::Logger log = logging::get_logger("application.state");
  log->warn("Event queue full, dropping {} event", event.type);
}

std::optional<domain::Event> EventQueue::take(std::chrono::duration<double> timeout) {
  std::unique_lock lock(mutex_);
  const auto wait_for = std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  // The predicate covers spurious wakeups and events queued before the wait; an empty result means
  // the time ran out.
  if (!available_.wait_for(lock, wait_for, [this] { return !events_.empty(); })) return std::nullopt;
  domain::Event event = std::move(events_.front());
  events_.pop_front();
  return event;
}

std::size_t EventQueue::size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

}  // namespace quelzo::application
