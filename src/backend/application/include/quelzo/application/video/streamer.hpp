#pragma once
// The MJPEG stream: the latest display frame as JPEG, paced to about 15 frames per second, cut into the parts of a
// multipart/x-mixed-replace body. Transport-neutral: a viewer's connection polls an MjpegStream and waits as it
// says (or pulls parts with next_chunk, or hands a sink to generate_mjpeg_stream); the HTTP layer only writes the
// bytes it gets.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "quelzo/application/pipeline_settings.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::domain {
class StateManager;
}

namespace quelzo::application::video {

using JpegBytes = std::vector<unsigned char>;
using Part = std::shared_ptr<const std::string>;

// The media type of the stream's answer.
inline constexpr std::string_view MJPEG_CONTENT_TYPE = "multipart/x-mixed-replace; boundary=frame";
inline constexpr double STREAM_NO_FRAME_POLL_S = 0.033;
inline constexpr std::uint64_t STREAM_NO_FRAME_WARN_EVERY = 100;
inline constexpr double STREAM_HEALTH_LOG_INTERVAL_S = 10.0;

// JPEG at the given quality; absent when the encoder fails (an empty frame included).
std::optional<JpegBytes> encode_frame_to_jpeg(const cv::Mat& frame, int quality = application::JPEG_QUALITY);

// One part of the body: "--frame", CR LF, "Content-Type: image/jpeg", CR LF, CR LF, the JPEG bytes, CR LF.
std::string make_mjpeg_part(const unsigned char* jpeg, std::size_t size);

// Where a stream takes its frames. `latest_frame` returns an empty Mat when there is no display frame yet; the
// frames it returns are never written again, so they are encoded without a copy.
struct StreamFrameSource {
  std::function<cv::Mat()> latest_frame;
  std::function<bool()> is_calibration_mode;
};

// The display frame and target-calibration mode of a live state. The state manager must outlive the streams.
StreamFrameSource stream_source_from(const domain::StateManager& state_manager);

// The last encoded part, shared by every viewer, so that viewers cost one encoding per new display frame whatever
// their number. A frame is known by its pixel buffer; the cache keeps that buffer alive, so its address cannot be
// reused by a later frame while it is the key. The processing loop publishes up to 210 frames a second and viewers
// sample them at 15 each, rarely at the same moment: a part younger than the reuse window is also served for a newer
// frame, so all viewers together cause at most one encoding per window (the image is then at most that much older).
class MjpegPartCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double DEFAULT_REUSE_WINDOW_S = application::STREAM_FRAME_DELAY / 2;

  explicit MjpegPartCache(double reuse_window_s = DEFAULT_REUSE_WINDOW_S) : reuse_window_(reuse_window_s) {}

  // The part for `frame`, encoded unless the cached part is for this frame or younger than the reuse window, or
  // another caller is encoding right now (then the cached part). Null when encoding fails.
  Part part_for(const cv::Mat& frame, int quality = application::JPEG_QUALITY, Clock::time_point now = Clock::now());
  std::uint64_t encode_count() const;

 private:
  const std::chrono::duration<double> reuse_window_;
  mutable std::mutex mutex_;
  std::condition_variable encoded_;
  bool encoding_ = false;
  cv::Mat frame_;
  int quality_ = -1;
  Part part_;
  Clock::time_point encoded_at_;
  std::uint64_t encodes_ = 0;
};

// The cache of every stream built without one of its own.
std::shared_ptr<MjpegPartCache> shared_mjpeg_part_cache();

// Clock and sleep of a stream, replaceable so that its pacing can be checked without waiting.
struct StreamTiming {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::duration<double>)> sleep;

  static StreamTiming real();
};

// Runs an encoding somewhere else (a server's worker threads); used in target-calibration mode so that request
// handling is not held up. Absent: encode in the stream's own task.
using EncodeExecutor = std::function<Part(const std::function<Part()>& encode)>;

struct StreamOptions {
  std::shared_ptr<MjpegPartCache> cache;  // null: shared_mjpeg_part_cache()
  StreamTiming timing = StreamTiming::real();
  EncodeExecutor calibration_executor;
  int quality = application::JPEG_QUALITY;
};

// One viewer's stream. Logs "Starting MJPEG stream" when built and "MJPEG stream stopped" when destroyed.
// Used by one thread at a time.
class MjpegStream {
 public:
  explicit MjpegStream(StreamFrameSource source, StreamOptions options = {});
  ~MjpegStream();
  MjpegStream(const MjpegStream&) = delete;
  MjpegStream& operator=(const MjpegStream&) = delete;

  // One step of the stream, without waiting: the part of the latest frame, or none (no frame yet, or it could not
  // be encoded); either way how long to wait before the next step (1/15 s after a part or a failed encoding,
  // 0.033 s while there is no frame). `ended` after an error (logged as "MJPEG stream error: <error>"); once
  // ended, always ended. A caller that waits as told gets the pacing of next_chunk without holding a thread.
  struct Step {
    Part part;
    std::chrono::duration<double> wait{0};
    bool ended = false;
  };
  Step poll();

  // Polls, sleeping through the waits, and returns the next part. Null when `keep_going` turned false while
  // waiting, or after an error; once null, always null.
  Part next_chunk(const std::function<bool()>& keep_going = {});

  std::uint64_t frames_sent() const { return sent_; }
  bool in_calibration_mode() const { return calibration_mode_; }

 private:
  Step poll_inner();

  StreamFrameSource source_;
  StreamOptions options_;
  logging::Logger log_;
  bool calibration_mode_ = false;
  bool ended_ = false;
  std::chrono::duration<double> wait_before_next_{0};  // next_chunk: the wait its last part asked for
  std::uint64_t sent_ = 0;
  std::uint64_t null_count_ = 0;
  std::chrono::steady_clock::time_point last_health_;
};

// Pushes the stream into `sink` until the sink returns false (the viewer left) or `keep_going` turns false.
void generate_mjpeg_stream(StreamFrameSource source, const std::function<bool(std::string_view part)>& sink,
                           StreamOptions options = {}, const std::function<bool()>& keep_going = {});

}  // namespace quelzo::application::video
