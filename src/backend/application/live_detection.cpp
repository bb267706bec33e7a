/*
 * Runs the detector on one camera frame at a time and turns what it found into a candidate and a
 * drop flag for the caller. Each call passes the requested mode and target size to the detector,
 * detects, then refreshes the health report, from which the brightness warning is raised.
 */
#include "quelzo/application/live_detection.hpp"

#include "quelzo/domain/events.hpp"

namespace quelzo::application {

using domain::detection::DetectionMode;

LiveDetection::LiveDetection(EventQueue& events)
    // The report is built after the detector: the default mode comes from its type, not from the member.
    : events_(events),
      log_(logging::get_logger("application.video_pipeline")),
      detector_(domain::DetectionHealth{}.mode) {
  report_.active = detector_.active();
}

LiveDetection::Outcome LiveDetection::detect(const cv::Mat& frame, std::int64_t frame_number, double timestamp,
                                             DetectionMode mode, const domain::TargetConfig& target) {
  if (mode != detector_.mode()) detector_.set_mode(mode);
  // Set before detecting, so a moved or resized target counts from this very frame.
  detector_.set_disc_radius(target.outer_radius());
  domain::detection::ModalDetector::Outcome found = detector_.detect(frame, frame_number, timestamp);
  if (found.switched_to) log_->info("Detection switched to {}", domain::detection::to_string(*found.switched_to));

  const domain::detection::SceneBrightness& scene = detector_.scene();
  report_.mode = mode;
  // Can differ from the requested mode, so it is read again after detection, which may have
  // switched it.
  report_.active = detector_.active();
  report_.scene_too_bright = scene.too_bright;
  report_.bright_area_px = scene.bright_area_px;
  report_.bright_box = scene.bright_box;
  warn_when_too_bright(timestamp);

  return {std::move(found.candidate), found.drop_group.has_value()};
}

void LiveDetection::warn_when_too_bright(double timestamp) {
  if (!report_.scene_too_bright) return;
  // Measured in frame timestamps; the first bright frame warns at once, and a dark spell in
  // between does not restart the interval.
  if (last_warning_ && timestamp - *last_warning_ < SCENE_WARNING_INTERVAL_S) return;
  last_warning_ = timestamp;
  const cv::Rect& box = report_.bright_box;
  log_->warn(
      "Scene too bright: a bright area of {} px at ({}, {}, {}, {}) stays in every frame; lower the exposure, close "
      "the curtains or move the lamp",
      report_.bright_area_px, box.x, box.y, box.width, box.height);
  events_.publish(domain::make_scene_too_bright_event(report_.bright_area_px, box));
}

}  // namespace quelzo::application
