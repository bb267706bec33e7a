/*
 * Keeps the last searched frame with its detection result, so asking twice about one frame runs
 * the detector once. searching_ admits one search at a time, while result_mutex_ is held only to
 * read or store the result, never during detection.
 */
#include "quelzo/application/marker_tracker.hpp"

namespace quelzo::application {

MarkerTracker::MarkerTracker(MarkerDetector detector)
    : detector_(detector ? std::move(detector)
                         : MarkerDetector([](const cv::Mat& frame) { return domain::detect_aruco_markers(frame); })) {}

std::optional<domain::ArucoDetectionResult> MarkerTracker::search_without_waiting(const domain::FramePtr& frame) {
  std::unique_lock searching(searching_, std::try_to_lock);
  if (searching.owns_lock()) return search_locked(frame);
  // Another search holds searching_: the last stored result is returned, empty if none has
  // finished yet.
  std::lock_guard lock(result_mutex_);
  return last_result_;
}

domain::ArucoDetectionResult MarkerTracker::search(const domain::FramePtr& frame) {
  std::lock_guard searching(searching_);
  return search_locked(frame);
}

domain::ArucoDetectionResult MarkerTracker::search_locked(const domain::FramePtr& frame) {
  {
    std::lock_guard lock(result_mutex_);
    if (frame == last_frame_ && last_result_) return *last_result_;
  }
  domain::ArucoDetectionResult found = detector_(*frame);
  std::lock_guard lock(result_mutex_);
  last_frame_ = frame;
  last_result_ = found;
  return found;
}

}  // namespace quelzo::application
