#pragma once
// The port the processing loop reads its frames from: a camera, a video file or the simulated range.
#include <opencv2/core/mat.hpp>

namespace quelzo::application {

// `get_frame` returns the next frame or throws; callers also accept an empty frame and treat it as a missed one.
// A provider is used by one thread at a time.
class FrameProvider {
 public:
  virtual ~FrameProvider() = default;
  virtual cv::Mat get_frame() = 0;
  virtual void release() = 0;
};

}  // namespace quelzo::application
