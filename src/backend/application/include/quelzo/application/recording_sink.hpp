#pragma once
// What the processing loop needs from the round recording: raw frames while a round is recorded, and the detections
// with the video frame they belong to. The default sink records nothing.
#include <cstdint>
#include <memory>

#include <opencv2/core/mat.hpp>

#include "quelzo/domain/detection/types.hpp"

namespace quelzo::application {

class RecordingSink {
 public:
  virtual ~RecordingSink() = default;
  virtual bool is_recording() = 0;
  // The camera frame before any drawing. The frame is never written again; a sink that keeps it need not copy it.
  virtual void record_frame(const cv::Mat& raw_frame) = 0;
  // Frames the current round video has taken so far: a detection's frame number in it.
  virtual std::int64_t frame_count() = 0;
  // A handled shot (position and score) at a frame of the round video.
  virtual void record_detection(const domain::detection::Shot& shot, std::int64_t frame_number) = 0;
};

class NullRecordingSink final : public RecordingSink {
 public:
  bool is_recording() override { return false; }
  void record_frame(const cv::Mat&) override {}
  std::int64_t frame_count() override { return 0; }
  void record_detection(const domain::detection::Shot&, std::int64_t) override {}
};

// One shared do-nothing sink.
std::shared_ptr<RecordingSink> null_recording_sink();

}  // namespace quelzo::application
