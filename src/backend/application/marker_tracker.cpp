#include "quelzo/application/marker_tracker.hpp"

namespace quelzo::application {

MarkerTracker::MarkerTracker(MarkerDetector detector)
    : detector_(detector ? std::move(detector)
                         : MarkerDetector([](const cv::Mat& frame) { return domain::detect_aruco_markers(frame); })) {}

std::optional<domain::ArucoDetectionResult> MarkerTracker::search_if_idle(const domain::FramePtr& frame) {
  std::unique_lock lock(searching_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return search_locked(frame);
}

domain::ArucoDetectionResult MarkerTracker::search(const domain::FramePtr& frame) {
  std::lock_guard lock(searching_);
  return search_locked(frame);
}

domain::ArucoDetectionResult MarkerTracker::search_locked(const domain::FramePtr& frame) {
  if (frame != last_frame_ || !last_result_) {
    last_result_ = detector_(*frame);
    last_frame_ = frame;
  }
  return *last_result_;
}

}  // namespace quelzo::application
