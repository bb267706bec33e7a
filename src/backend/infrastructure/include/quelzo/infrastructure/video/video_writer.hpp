#pragma once
// Lossless round videos: FFV1 (version 3, key frames only, 16 slices) in an .avi container, written through FFmpeg's
// libraries, which OpenCV's writer cannot tune: whole frames are encoded side by side on several threads, and a
// reader decodes a frame's slices in parallel. Pixels are stored as 32-bit BGR, which decodes bit-exact to the 8-bit BGR (or grey) frame written.
//
// The caller hands frames over and never waits: a writer thread encodes them from a queue bounded in bytes; a frame
// that finds the queue full is dropped and counted.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "quelzo/application/recording_service.hpp"

namespace quelzo::infrastructure {

inline constexpr std::size_t DEFAULT_MAX_QUEUED_BYTES = std::size_t{256} << 20;

// The cores this process may run on (taskset and containers limit them), else those of the machine.
unsigned usable_cores();

// Detection comes before video work: when the machine is short of time, an encoder falls behind (and a recording
// drops frames), never the processing loop from the camera. Lowers the calling thread; threads it starts inherit it.
void lower_thread_priority();

// Slices per frame, and frames encoded side by side (one thread each), for frames of this size on a machine with this
// many cores: one encoder thread per core, as their lower priority keeps the processing loop first.
struct Ffv1Parallelism {
  int slices;
  int threads;
  friend bool operator==(const Ffv1Parallelism&, const Ffv1Parallelism&) = default;
};
Ffv1Parallelism ffv1_parallelism(unsigned cores, cv::Size size);

// Turns frames into a file; runs on the writer thread only.
class FrameEncoder {
 public:
  virtual ~FrameEncoder() = default;
  // One frame of the opened size: 8-bit BGR or grey. Throws std::exception on failure.
  virtual void encode(const cv::Mat& frame) = 0;
  // Flushes and closes the file. Throws std::exception on failure.
  virtual void finish() = 0;
  // Bytes of encoded frames in the file so far.
  virtual std::uint64_t bytes_written() const { return 0; }
};

// Opens an encoder for (path, four-character codec, fps, size); throws std::exception when it cannot.
using FrameEncoderFactory = std::function<std::unique_ptr<FrameEncoder>(
    const std::filesystem::path& path, const std::string& fourcc, double fps, cv::Size size)>;

// The lossless codecs of round videos: FFV1, the smallest, and FFmpeg's HuffYUV variant, about six times faster to
// encode and decode for a file a fifth larger. OpenCV and FFmpeg read both bit-exact.
inline constexpr const char* FFV1_CODEC = "FFV1";
inline constexpr const char* FFVH_CODEC = "FFVH";

// The encoder into .avi for "FFV1" or "FFVH".
std::unique_ptr<FrameEncoder> open_round_video_encoder(const std::filesystem::path& path, const std::string& fourcc,
                                                       double fps, cv::Size size);

struct VideoWriterOptions {
  std::size_t max_queued_bytes = DEFAULT_MAX_QUEUED_BYTES;
  FrameEncoderFactory encoder = open_round_video_encoder;
  // When the first second of frames finds the encoder more than a tenth of a second behind, the video starts
  // again in this codec with the frames kept so far; empty: never.
  std::string fallback_codec;
};

class ThreadSafeVideoWriter final : public application::VideoWriter {
 public:
  // Throws std::runtime_error "Failed to open VideoWriter at <path>" when the encoder does not open.
  ThreadSafeVideoWriter(std::filesystem::path output_path, const std::string& fourcc, double fps, cv::Size frame_size,
                        VideoWriterOptions options = {});
  ~ThreadSafeVideoWriter() override;  // releases
  ThreadSafeVideoWriter(const ThreadSafeVideoWriter&) = delete;
  ThreadSafeVideoWriter& operator=(const ThreadSafeVideoWriter&) = delete;

  bool is_open() override;
  std::int64_t frame_count() override;
  std::int64_t dropped_frames() override;
  // The frame must be 8-bit BGR or grey of the opened size; it is kept, not copied, and must not change afterwards.
  bool write(const cv::Mat& frame) override;
  std::int64_t release() override;
  std::string codec() override;
  std::uint64_t bytes_written() override;

  const std::filesystem::path& output_path() const { return output_path_; }
  std::int64_t frames_written();

 private:
  void encode_loop();
  void encode(const cv::Mat& frame);
  void switch_to_fallback();
  void end_trial();
  void judge_trial();  // under mutex_: more than a tenth of a second of frames waiting is falling behind

  const std::filesystem::path output_path_;
  const cv::Size frame_size_;
  const double fps_;
  const std::size_t max_queued_bytes_;
  const FrameEncoderFactory open_encoder_;
  const std::string fallback_codec_;
  std::unique_ptr<FrameEncoder> encoder_;
  // The first second's frames, kept (and counted in the queue's bytes) while the encoder is on trial.
  std::vector<cv::Mat> trial_;
  std::size_t trial_bytes_ = 0;

  std::mutex release_mutex_;  // one release at a time; the others wait for it and give its count
  std::mutex mutex_;          // the queue and the counts
  std::condition_variable wake_;
  std::deque<cv::Mat> queue_;
  std::size_t queued_bytes_ = 0;
  bool open_ = true;
  std::int64_t taken_ = 0;
  std::int64_t dropped_ = 0;
  std::int64_t written_ = 0;
  std::string codec_;
  std::uint64_t bytes_ = 0;
  enum class Trial { RUNNING, FALLING_BEHIND, OVER } trial_state_ = Trial::OVER;
  std::thread thread_;
};

std::unique_ptr<ThreadSafeVideoWriter> create_video_writer(const std::filesystem::path& output_path, int width,
                                                           int height, double fps = 30.0,
                                                           const std::string& codec = "FFV1",
                                                           VideoWriterOptions options = {});

}  // namespace quelzo::infrastructure
