#pragma once
// Where the processing loop hands the trace of its detections: every candidate frame and every kept group. A sink
// must return at once (the loop has 4.76 ms per frame); one that writes files does so on its own thread.
#include <opencv2/core/mat.hpp>

#include "quelzo/domain/detection/types.hpp"
#include "quelzo/domain/shot_accumulator.hpp"

namespace quelzo::application {

class DebugFrameSink {
 public:
  virtual ~DebugFrameSink() = default;
  // False when the candidate's files were given up (disabled, or the writer is behind).
  virtual bool save_candidate_frame(const cv::Mat& frame, const domain::detection::ShotCandidate& candidate,
                                    int group_number) = 0;
  virtual bool save_finalized_shot(const domain::AccumulatedShot& group) = 0;
};

}  // namespace quelzo::application
