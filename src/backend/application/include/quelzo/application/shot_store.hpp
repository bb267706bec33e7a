#pragma once
// The port finished shots are stored through: the match service implements it.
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

// Any of these may throw; the shot series logs and swallows the failure.
class ShotStore {
 public:
  virtual ~ShotStore() = default;
  virtual bool is_multi_mode() = 0;
  virtual bool has_active_round() = 0;
  // True when the shot was taken for storage.
  virtual bool persist_shot(const ShotHandoff& shot) = 0;
  // Stores it for the active player when that player's round is in progress.
  virtual bool persist_shot_multi(const ShotHandoff& shot) = 0;
};

}  // namespace quelzo::application
