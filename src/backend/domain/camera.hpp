#pragma once
// Frame sources: the interface the processing loop reads from, and its implementations.
#include <opencv2/core/mat.hpp>

namespace quelzo::domain {

// A source of frames. `get_frame` returns the next frame or throws; callers also accept an empty frame and treat it
// as a missed one. A provider is used by one thread at a time.
class FrameProvider {
 public:
  virtual ~FrameProvider() = default;
  virtual cv::Mat get_frame() = 0;
  virtual void release() = 0;
};

}  // namespace quelzo::domain
