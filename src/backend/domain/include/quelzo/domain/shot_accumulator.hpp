#pragma once
// Merges the candidates of consecutive frames (one laser pulse) into exactly one unscored shot.
// Not thread-safe: one processing thread feeds it, in frame order.
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "quelzo/domain/detection/types.hpp"

namespace quelzo::domain {

// One group of candidates from consecutive frames.
struct AccumulatedShot {
  std::vector<detection::ShotCandidate> candidates;  // frame order
  int shot_id = 0;                                   // 0 until the group receives its first candidate

  void add_candidate(const detection::ShotCandidate& candidate);

  bool is_empty() const { return candidates.empty(); }
  // Highest confidence, the earliest among equals.
  std::optional<detection::ShotCandidate> best_candidate() const;
  bool is_valid() const;  // at least one VALID candidate
  int frame_count() const { return static_cast<int>(candidates.size()); }
  std::optional<std::int64_t> first_frame() const;
  std::optional<std::int64_t> last_frame() const;

  // shot_id, frame_count, first_frame, last_frame, is_valid, best_position, best_confidence, best_area, candidates.
  nlohmann::ordered_json to_debug_dict() const;
};

// A finalised group that became a shot; `group` is for the trajectory and the debug files, not for adding to.
struct FinalizedShot {
  detection::Shot shot;
  AccumulatedShot group;
};

class ShotAccumulator {
 public:
  // Adds a frame's candidate, starting a new numbered group when none is open.
  void add_candidate(const detection::ShotCandidate& candidate);
  // A frame without candidate ends the open group: its shot, or absent when idle or when the group held no VALID
  // candidate (the group is then discarded, but still counted).
  std::optional<FinalizedShot> no_detection();
  // Ends a pending group when the input ends.
  std::optional<FinalizedShot> force_finalize();
  // Forgets the open group without a shot: it held a lit scene's blob, no laser pulse.
  void drop_open_group();
  // Forgets the open and the finalised groups; the numbering goes on.
  void reset();

  bool is_accumulating() const { return !current_.is_empty(); }
  const AccumulatedShot& open_group() const { return current_; }
  int current_frame_count() const { return current_.frame_count(); }
  int finalized_count() const { return static_cast<int>(finalized_.size()); }
  // total_shots, finalized_shots, valid_shots, noise_shots, avg_frames_per_shot.
  nlohmann::ordered_json get_debug_stats() const;
  std::vector<AccumulatedShot> get_all_finalized() const { return finalized_; }

 private:
  std::optional<FinalizedShot> finalize();

  AccumulatedShot current_;
  int shot_counter_ = 0;
  std::vector<AccumulatedShot> finalized_;
  // Running totals over finalized_, so the statistics cost the same however many groups were kept.
  int valid_finalized_ = 0;
  std::int64_t finalized_frames_ = 0;
};

}  // namespace quelzo::domain
