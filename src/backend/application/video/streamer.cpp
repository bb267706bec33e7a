/*
 * Turns the latest camera frame into an endless sequence of MJPEG parts for any number of viewers.
 * Each stream polls its frame source, asks a part cache for the encoded frame and tells its caller
 * how long to wait before the next poll. The cache is shared between streams unless the options
 * bring their own, so viewers of the same frame share one encoding. An error or a stop ends a
 * stream for good; it cannot be resumed.
 */
#include "quelzo/application/video/streamer.hpp"

#include <exception>
#include <thread>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "quelzo/application/video/error_trace.hpp"
#include "quelzo/domain/state.hpp"

namespace quelzo::application::video {
namespace {

// The boundary word here must match the one announced in the response's Content-Type header. No
// length is sent, so a client finds the end of an image by the next boundary.
constexpr std::string_view PART_HEADER = "--frame\r\nContent-Type: image/jpeg\r\n\r\n";
constexpr std::string_view PART_TRAILER = "\r\n";

logging::Logger stream_log() {
  static const auto log = logging::get_logger("application.video.streamer");
  return log;
}

}  // namespace

// Reports an empty frame, a refusal by the encoder and an OpenCV exception alike as nullopt.
std::optional<JpegBytes> encode_frame_to_jpeg(const cv::Mat& frame, int quality) {
  if (frame.empty()) return std::nullopt;
  JpegBytes bytes;
  try {
    if (!cv::imencode(".jpg", frame, bytes, {cv::IMWRITE_JPEG_QUALITY, quality})) return std::nullopt;
  } catch (const cv::Exception&) {
    return std::nullopt;  // e.g. a depth or channel count the encoder does not take
  }
  return bytes;
}

std::string make_mjpeg_part(const unsigned char* jpeg, std::size_t size) {
  std::string part;
  part.reserve(PART_HEADER.size() + size + PART_TRAILER.size());
  part.append(PART_HEADER);
  part.append(reinterpret_cast<const char*>(jpeg), size);
  part.append(PART_TRAILER);
  return part;
}

// Returns the stored part when it shows the same frame or is younger than the reuse window, and
// encodes otherwise. One thread encodes at a time, with the mutex released meanwhile. A null
// result means an empty frame or a failed encoding.
Part MjpegPartCache::part_for(const cv::Mat& frame, int quality, Clock::time_point now) {
  if (frame.empty()) return nullptr;
  std::unique_lock lock(mutex_);
  const auto cached_will_do = [&] {
    if (!part_ || quality_ != quality) return false;
    // Compares the pixel address and shape, not the contents, so a frame must not be changed in
    // place once it has been handed over.
    const bool same_frame = frame_.data == frame.data && frame_.size == frame.size && frame_.type() == frame.type();
    return same_frame || now - encoded_at_ < reuse_window_;
  };
  if (cached_will_do()) return part_;
  // Another viewer is encoding a newer frame: the last part, a window older at most, does meanwhile, so that no
  // server thread waits for someone else's encoding.
  if (encoding_ && part_ && quality_ == quality) return part_;
  // Nothing to offer yet: wait for the one encoding instead of repeating it.
  encoded_.wait(lock, [&] { return !encoding_; });
  // The encoding just waited for may serve this caller too. If it failed or used another quality,
  // this thread becomes the encoder.
  if (cached_will_do()) return part_;
  encoding_ = true;
  lock.unlock();
  auto jpeg = encode_frame_to_jpeg(frame, quality);
  Part part = jpeg ? std::make_shared<const std::string>(make_mjpeg_part(jpeg->data(), jpeg->size())) : nullptr;
  lock.lock();
  encoding_ = false;
  ++encodes_;
  // A failed encoding leaves the previous part and its time in place.
  if (part) {
    part_ = part;
    // Copying a cv::Mat shares its pixels. Holding it keeps the buffer allocated, so a new frame
    // cannot turn up at the same address and be mistaken for this one.
    frame_ = frame;
    quality_ = quality;
    encoded_at_ = now;
  }
  encoded_.notify_all();
  return part;
}

std::uint64_t MjpegPartCache::encode_count() const {
  std::lock_guard lock(mutex_);
  return encodes_;
}

// The lambdas keep a bare pointer, so the state manager must outlive the source and every stream
// made from it.
StreamFrameSource stream_source_from(const domain::StateManager& state_manager) {
  const domain::StateManager* manager = &state_manager;
  return {[manager] {
            const domain::FramePtr frame = manager->get_state()->latest_frame;
            return frame ? *frame : cv::Mat();
          },
          [manager] { return manager->get_state()->calibration_mode; }};
}

std::shared_ptr<MjpegPartCache> shared_mjpeg_part_cache() {
  static const auto cache = std::make_shared<MjpegPartCache>();
  return cache;
}

StreamTiming StreamTiming::real() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::duration<double> d) { std::this_thread::sleep_for(d); }};
}

MjpegStream::MjpegStream(StreamFrameSource source, StreamOptions options)
    : source_(std::move(source)), options_(std::move(options)), log_(stream_log()) {
  if (!options_.cache) options_.cache = shared_mjpeg_part_cache();
  log_->info("Starting MJPEG stream");
  try {
    // A failure here does not escape the constructor; the stream just starts out ended, and the
    // first poll says so.
    calibration_mode_ = source_.is_calibration_mode && source_.is_calibration_mode();
  } catch (const std::exception& e) {
    log_error_with_trace(log_, fmt::format("MJPEG stream error: {}", e.what()));
    ended_ = true;
  }
  last_health_ = options_.timing.now();
}

MjpegStream::~MjpegStream() { log_->info("MJPEG stream stopped"); }

MjpegStream::Step MjpegStream::poll() {
  if (ended_) return {nullptr, std::chrono::duration<double>(0), true};
  try {
    return poll_inner();
  } catch (const std::exception& e) {
    log_error_with_trace(log_, fmt::format("MJPEG stream error: {}", e.what()));
  } catch (...) {
    log_->error("MJPEG stream error: unknown error");
  }
  ended_ = true;
  return {nullptr, std::chrono::duration<double>(0), true};
}

MjpegStream::Step MjpegStream::poll_inner() {
  const std::chrono::duration<double> frame_delay(application::STREAM_FRAME_DELAY);
  // `sent_` counts delivered parts, not polls. While no frame arrives it stands still, so at 0 or
  // another multiple of the interval the mode is read on each poll.
  if (sent_ % application::MODE_CHECK_INTERVAL == 0 && source_.is_calibration_mode)
    calibration_mode_ = source_.is_calibration_mode();

  const cv::Mat frame = source_.latest_frame ? source_.latest_frame() : cv::Mat();
  if (frame.empty()) {
    ++null_count_;
    if (null_count_ % STREAM_NO_FRAME_WARN_EVERY == 0)
      log_->warn("[STREAM] No frame available, null_count={}", null_count_);
    return {nullptr, std::chrono::duration<double>(STREAM_NO_FRAME_POLL_S)};
  }
  null_count_ = 0;

  const auto& timing = options_.timing;
  const auto encode = [&] { return options_.cache->part_for(frame, options_.quality, timing.now()); };
  // The closure refers to local variables, so the executor must have finished with it by the time
  // it returns.
  Part part = calibration_mode_ && options_.calibration_executor ? options_.calibration_executor(encode) : encode();
  if (!part) {
    log_->warn("[STREAM] Failed to encode frame to JPEG");
    // The same frame would fail again at once: wait for the next one instead of spinning.
    return {nullptr, frame_delay};
  }

  ++sent_;
  const auto now = timing.now();
  if (now - last_health_ >= std::chrono::duration<double>(STREAM_HEALTH_LOG_INTERVAL_S)) {
    log_->debug("[STREAM] Healthy, frames_sent={}", sent_);
    last_health_ = now;
  }
  return {std::move(part), frame_delay};
}

// Blocks until a part is ready, or returns null once the stream has ended. The pause after a part
// is put off to the following call, so that the caller can send the part at once. An empty
// `keep_going` means no outside stop.
Part MjpegStream::next_chunk(const std::function<bool()>& keep_going) {
  const auto going = [&] { return !keep_going || keep_going(); };
  if (wait_before_next_.count() > 0) {
    options_.timing.sleep(wait_before_next_);
    wait_before_next_ = std::chrono::duration<double>(0);
  }
  while (!ended_ && going()) {
    Step step = poll();
    if (step.part) {
      wait_before_next_ = step.wait;
      return step.part;
    }
    if (step.ended) break;
    options_.timing.sleep(step.wait);
  }
  // Makes a stop by `keep_going` final, even if it would later return true again.
  ended_ = true;
  return nullptr;
}

void generate_mjpeg_stream(StreamFrameSource source, const std::function<bool(std::string_view part)>& sink,
                           StreamOptions options, const std::function<bool()>& keep_going) {
  MjpegStream stream(std::move(source), std::move(options));
  // The view given to the sink points into `part`, which this loop holds only until the sink
  // returns; a sink that needs the bytes longer must copy them.
  while (Part part = stream.next_chunk(keep_going)) {
    if (!sink(*part)) break;
  }
}

}  // namespace quelzo::application::video
