#pragma once
// Reads a video file frame by frame as 8-bit BGR through FFmpeg's libraries. When the file's index holds key frames
// only, as a round video's does, whole frames are decoded and converted side by side, one decoder per usable core,
// ahead of the caller; otherwise one decoder decodes each frame's slices on every core.
#include <deque>
#include <filesystem>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

struct AVFormatContext;
struct AVPacket;

namespace quelzo::infrastructure {

class DecoderLane;

// FFmpeg's libraries write their notes on damaged or odd files to standard error; a tool whose standard error is
// its own output turns them off.
void silence_ffmpeg_logging();

class VideoFileReader {
 public:
  // Throws std::runtime_error when the file holds no video stream this build can decode.
  explicit VideoFileReader(const std::filesystem::path& path);
  ~VideoFileReader();
  VideoFileReader(const VideoFileReader&) = delete;
  VideoFileReader& operator=(const VideoFileReader&) = delete;

  // Frames per second the file gives, 0 when it gives none.
  double fps() const { return fps_; }

  // The next frame into `frame` (a new buffer each time); false at the end of the file, on a damaged frame and
  // after either.
  bool read(cv::Mat& frame);

 private:
  bool feed(DecoderLane& lane);
  void close();

  AVFormatContext* format_ = nullptr;
  AVPacket* packet_ = nullptr;
  int stream_ = -1;
  double fps_ = 0.0;
  std::vector<std::unique_ptr<DecoderLane>> lanes_;
  std::size_t next_lane_ = 0;  // the lane whose frames come next
  std::size_t remaining_ = 0;  // lanes that have not left
  std::deque<cv::Mat> ready_;
  bool file_ended_ = false;
  bool failed_ = false;
};

}  // namespace quelzo::infrastructure
