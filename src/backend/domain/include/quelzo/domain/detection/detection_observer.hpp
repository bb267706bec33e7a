#pragma once
// What the candidate detector reports while it works, for whoever traces detections. The detector's result is the
// same with or without an observer; every callback is called on the detecting thread, before the result returns.
#include <cstdint>

#include "quelzo/domain/detection/laser_detector.hpp"
#include "quelzo/domain/detection/types.hpp"

namespace quelzo::domain::detection {

enum class InvalidReason { LINE_PATTERN, NEAR_EDGE };

class DetectionObserver {
 public:
  virtual ~DetectionObserver() = default;

  // A large spot's centre is chosen (before rings and bias correction are added to `refinement`).
  virtual void on_centre_refined(int area, const SpotRefinement& refinement) {}
  // The bias correction moved a large spot's centre down by `correction` px.
  virtual void on_bias_corrected(int area, int correction) {}
  // The spot became INVALID; `position` is the final one.
  virtual void on_marked_invalid(std::int64_t frame_number, InvalidReason reason, ShotCoord position) {}
  // The finished candidate.
  virtual void on_candidate(const ShotCandidate& candidate) {}
};

// Writes the detector's debug lines ("[DETECTION] ...") at DEBUG level. Stateless: one instance serves every thread.
class LoggingDetectionObserver final : public DetectionObserver {
 public:
  void on_centre_refined(int area, const SpotRefinement& refinement) override;
  void on_bias_corrected(int area, int correction) override;
  void on_marked_invalid(std::int64_t frame_number, InvalidReason reason, ShotCoord position) override;
  void on_candidate(const ShotCandidate& candidate) override;
};

}  // namespace quelzo::domain::detection
