#pragma once
// The one owner of marker searches. The processing thread asks during the target set-up, the target routes ask on
// request; a search runs for one of them at a time, and a frame already searched is answered from that search.
#include <functional>
#include <mutex>
#include <optional>

#include <opencv2/core/mat.hpp>

#include "quelzo/domain/aruco.hpp"
#include "quelzo/domain/state.hpp"

namespace quelzo::application {

using MarkerDetector = std::function<domain::ArucoDetectionResult(const cv::Mat& frame)>;

class MarkerTracker {
 public:
  // Empty: detect_aruco_markers.
  explicit MarkerTracker(MarkerDetector detector = {});
  MarkerTracker(const MarkerTracker&) = delete;
  MarkerTracker& operator=(const MarkerTracker&) = delete;

  // For the processing thread, which must never wait: the markers on `frame`; while a route's search runs, the
  // last markers found instead (absent before the first search), so that the set-up goes on under any load.
  std::optional<domain::ArucoDetectionResult> search_without_waiting(const domain::FramePtr& frame);
  // For the routes: the markers on `frame`, after the search in progress, if any.
  domain::ArucoDetectionResult search(const domain::FramePtr& frame);

 private:
  // With `searching_` held.
  domain::ArucoDetectionResult search_locked(const domain::FramePtr& frame);

  MarkerDetector detector_;
  std::mutex searching_;  // held for the length of a search
  mutable std::mutex result_mutex_;
  // The last frame searched and what was found on it; guarded by result_mutex_.
  domain::FramePtr last_frame_;
  std::optional<domain::ArucoDetectionResult> last_result_;
};

}  // namespace quelzo::application
