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

  // For the processing thread, which must never wait: the markers on `frame`, or absent when a search for a route
  // is running at this moment.
  std::optional<domain::ArucoDetectionResult> search_if_idle(const domain::FramePtr& frame);
  // For the routes: the markers on `frame`, after the search in progress, if any.
  domain::ArucoDetectionResult search(const domain::FramePtr& frame);

 private:
  domain::ArucoDetectionResult search_locked(const domain::FramePtr& frame);

  MarkerDetector detector_;
  std::mutex searching_;
  // The last frame searched and what was found on it.
  domain::FramePtr last_frame_;
  std::optional<domain::ArucoDetectionResult> last_result_;
};

}  // namespace quelzo::application
