#pragma once
// The port finished shots are stored through: the match service's shot writer implements it.
#include <chrono>
#include <optional>
#include <vector>

namespace quelzo::application {

// One frame merged into a shot, as the processing thread lists them for storage.
struct FrameCandidate {
  int x = 0;  // detected, without the rifle offset
  int y = 0;
  double confidence = 0.0;
  int area = 0;

  bool operator==(const FrameCandidate&) const = default;
};

// The target a shot was scored against, in pixels.
struct ShotTarget {
  int center_x = 0;
  int center_y = 0;
  int radius = 0;

  bool operator==(const ShotTarget&) const = default;
};

// What storage receives for one scored shot.
struct ShotHandoff {
  double x = 0.0;  // adjusted position
  double y = 0.0;
  int points = 0;
  std::chrono::system_clock::time_point timestamp;  // UTC
  std::optional<std::vector<FrameCandidate>> frame_candidates;
  int best_frame_index = 0;
  std::optional<ShotTarget> target = std::nullopt;
};

class ShotStore {
 public:
  virtual ~ShotStore() = default;
  // Every scored shot, as it is scored. Storage knows where it belongs (the current round, or the active player's
  // in a multi-player game) or that nothing in progress holds it. True when it was taken for storage; may throw, and
  // the shot series logs and swallows the failure.
  virtual bool offer(const ShotHandoff& shot) = 0;
};

}  // namespace quelzo::application
