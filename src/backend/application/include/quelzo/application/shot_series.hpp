#pragma once
// The current series of scored shots: each finished shot joins the live state, is announced to the browsers and is
// handed to storage.
#include <atomic>
#include <optional>
#include <vector>

#include "quelzo/application/event_queue.hpp"
#include "quelzo/application/shot_store.hpp"
#include "quelzo/domain/detection/types.hpp"
#include "quelzo/domain/state.hpp"

namespace quelzo::application {

class ShotSeries {
 public:
  ShotSeries(domain::StateManager& state, EventQueue& events);
  ShotSeries(const ShotSeries&) = delete;
  ShotSeries& operator=(const ShotSeries&) = delete;

  // The store shots are handed to; null disconnects. It must outlive this series or be disconnected first.
  void connect_store(ShotStore* store);

  // Appends the shot with its target-relative position, queues "shot_detected", then hands it with its target to
  // the store when a game or a round is in progress. A shot during target set-up is marked so and stored in no
  // round. A failing store is logged; the shot stays and its event is already queued. Returns the shot as placed.
  domain::detection::Shot add_shot(const domain::detection::Shot& shot,
                std::optional<std::vector<FrameCandidate>> frame_candidates = std::nullopt, int best_frame_index = 0);
  // Empties the series (frame rate and frame count stay) and queues "clear".
  void clear_shots();

 private:
  void hand_off(const domain::detection::Shot& shot, ShotTarget target,
                std::optional<std::vector<FrameCandidate>> frame_candidates, int best_frame_index);

  domain::StateManager& state_;
  EventQueue& events_;
  std::atomic<ShotStore*> store_{nullptr};
};

}  // namespace quelzo::application
