#pragma once
// Reads a video file frame by frame as 8-bit BGR through FFmpeg's libraries, packet by packet to the end of the
// stream (the container's index is not trusted to list every frame). Frames of an intra-only codec that start anew
// (key frames: every frame of a round video) are decoded and converted side by side, one decoder per usable core,
// ahead of the caller; a frame that depends on the one before goes to the decoder that had it. Other codecs go
// through one decoder on every core.
//
// A file that cannot be read to its end is an error naming the frame where reading stopped, never a shorter clip.
//
// A reader may want only some frames. Of a file it knows to hold key frames only (a round video), the others are
// never decoded.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

struct AVFormatContext;
struct AVPacket;

namespace quelzo::infrastructure {

class DecoderLane;

// Frames are refused above this size: decoding side by side holds several of them at once.
inline constexpr int MAX_VIDEO_FRAME_SIDE = 4096;

// What() is one line that names the file and, once frames were read, the frame where reading stopped.
class VideoReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// FFmpeg's libraries write their notes on damaged or odd files to standard error; a tool whose standard error is
// its own output turns them off.
void silence_ffmpeg_logging();

struct ReadOptions {
  // Whether the frame of this index (from 0, in the order frames are stored) is wanted; empty: every frame.
  std::function<bool(std::int64_t index)> wanted;
  // Every frame starts anew, whatever the codec allows (FFV1 may build on earlier frames; a round video does not):
  // frames are decoded side by side and the unwanted ones not at all.
  bool key_frames_only = false;
};

class VideoFileReader {
 public:
  // Throws VideoReadError when the file is empty, is no video, holds no video stream, has frames above
  // MAX_VIDEO_FRAME_SIDE or a codec this build cannot decode. Without a filter every frame is wanted.
  explicit VideoFileReader(const std::filesystem::path& path, ReadOptions options = {});
  ~VideoFileReader();
  VideoFileReader(const VideoFileReader&) = delete;
  VideoFileReader& operator=(const VideoFileReader&) = delete;

  // Frames per second the file gives, 0 when it gives none.
  double fps() const { return fps_; }
  cv::Size frame_size() const { return size_; }
  // The frame count the container declares, when it declares one.
  std::optional<std::int64_t> declared_frames() const { return declared_frames_; }
  // The codec's short name, as FFmpeg calls it ("ffv1", "h264" ...).
  const std::string& codec_name() const { return codec_name_; }
  // The four-character code the container names the codec by ("FFV1", "FFVH" ...), empty when it names none.
  const std::string& codec_tag() const { return codec_tag_; }
  // Frames passed so far, unwanted ones included: the index of the last frame read is one less.
  std::int64_t frames_read() const { return frames_read_; }

  // The next wanted frame into `frame` (a new buffer each time); false at the end of the file. Throws VideoReadError once
  // when a frame is damaged, the file ends before the frames it declares or it grew while being read; false after.
  bool read(cv::Mat& frame);

 private:
  bool submit_next_packet();
  void submit(AVPacket* packet, std::int64_t index);
  void finish_reading();
  [[noreturn]] void stop(const std::string& why);
  void stop_unless_changed(const std::string& why);
  void close();

  std::filesystem::path path_;
  std::uintmax_t size_at_open_ = 0;
  AVFormatContext* format_ = nullptr;
  AVPacket* packet_ = nullptr;
  int stream_ = -1;
  double fps_ = 0.0;
  cv::Size size_;
  std::optional<std::int64_t> declared_frames_;
  std::optional<double> declared_seconds_;  // the file's length, when it declares no frame count
  double stream_end_seconds_ = 0.0;         // the end of the last packet read
  std::string codec_name_;
  std::string codec_tag_;
  std::vector<std::unique_ptr<DecoderLane>> lanes_;
  std::size_t window_ = 0;             // packets in flight at most
  std::deque<std::size_t> in_flight_;  // the lane of each packet submitted and not yet collected, in stream order
  std::size_t last_lane_ = 0;
  bool any_packet_ = false;
  ReadOptions options_;
  std::int64_t packets_ = 0;            // video packets read
  std::deque<std::int64_t> decoding_;   // the index of each packet submitted, in order; frames come out in it
  std::deque<std::pair<std::int64_t, cv::Mat>> ready_;
  std::int64_t frames_read_ = 0;
  bool file_ended_ = false;
  std::string read_error_;  // a read that failed other than at the end
  bool stopped_ = false;
};

}  // namespace quelzo::infrastructure
