/*
 * Records frames to a video file without making the caller wait for the encoder. write() puts a
 * frame in a byte-limited queue, a writer thread takes it out in encode_loop() and hands it to a
 * FrameEncoder, and release() lets the queue drain and joins the thread. The .avi encoder here
 * spreads frames over several lanes, each with its own codec context and thread, and gathers their
 * packets in frame order. If a different fallback codec is given, the first frames are also kept
 * in memory, so that a codec found too slow can be replaced and the file started again from its
 * first frame.
 */
#include "quelzo/infrastructure/video/video_writer.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "quelzo/logging/logging.hpp"
#include "av_errors.hpp"

namespace quelzo::infrastructure {
using video::av_error_text;
using video::check;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() {
  static const auto logger = logging::get_logger("infrastructure.video_writer");
  return logger;
}

// A rate as the logs show it: 210.0, 29.97.
std::string fps_text(double fps) { return fps == static_cast<long long>(fps) ? fmt::format("{:.1f}", fps) : fmt::format("{}", fps); }

// One encoder with a thread of its own. Every frame of a round video is a key frame that depends on no other,
// so several lanes encode whole frames side by side: no per-frame barrier between threads, as slice threading has,
// which a busy machine turns into waiting for the slowest of them.
class EncoderLane {
 public:
  // A destructor does not run for an object whose constructor threw, so each failure here frees
  // the context and the frame by hand. The thread starts last because run() uses the open codec
  // and the frame's buffer without checking them.
  EncoderLane(const AVCodec* codec, const std::function<void(AVCodecContext*)>& configure, cv::Size size)
      : size_(size) {
    context_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    if (context_ == nullptr || frame_ == nullptr) {
      free();
      throw std::runtime_error("out of memory");
    }
    try {
      configure(context_);
      check(avcodec_open2(context_, codec, nullptr), "cannot open the encoder");
      frame_->format = context_->pix_fmt;
      frame_->width = size.width;
      frame_->height = size.height;
      check(av_frame_get_buffer(frame_, 0), "cannot allocate a frame");
    } catch (...) {
      free();
      throw;
    }
    thread_ = std::thread([this] { run(); });
  }

  // A frame already submitted is still encoded, since run() tests busy_ before it gives up.
  // Packets that were not collected still belong to the lane and are freed after the join, when
  // its thread can no longer touch them.
  ~EncoderLane() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    for (AVPacket*& packet : packets_) av_packet_free(&packet);
    free();
  }

  EncoderLane(const EncoderLane&) = delete;
  EncoderLane& operator=(const EncoderLane&) = delete;

  const AVCodecContext& context() const { return *context_; }

  // Starts encoding on the lane's thread; the lane must have been collected since its last frame.
  void submit(cv::Mat frame, std::int64_t pts) {
    {
      // Frame, pts and flag change under one lock, so run() cannot see busy_ without its frame. A
      // cv::Mat shares its pixels when copied, so they must not be changed until the lane has been
      // collected.
      std::lock_guard lock(mutex_);
      input_ = std::move(frame);
      pts_ = pts;
      busy_ = true;
    }
    wake_.notify_all();
  }

  // Waits for the last frame submitted and hands its packets over; gives its error, empty when it was encoded.
  std::string collect(std::vector<AVPacket*>& packets) {
    std::unique_lock lock(mutex_);
    // A lane that has not been given a frame is not busy, so the first collect returns at once
    // with no packets and no error.
    done_.wait(lock, [this] { return !busy_; });
    packets.insert(packets.end(), packets_.begin(), packets_.end());
    packets_.clear();
    // Taking the text out leaves error_ empty, so a failed frame is reported once and not again by
    // the next collect.
    return std::exchange(error_, {});
  }

  // Sends the end of the stream; the lane must be collected.
  void flush(std::vector<AVPacket*>& packets) {
    // This runs on the caller's thread. It may use the codec context only because a collected lane
    // is asleep in run(); with a frame in flight, two threads would drive the same context.
    check(avcodec_send_frame(context_, nullptr), "cannot flush the encoder");
    receive(packets);
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return busy_ || stopping_; });
      if (!busy_) return;
      const cv::Mat frame = std::move(input_);
      // The slow part runs unlocked. busy_ stays true until the results are stored, and that flag,
      // not the mutex, keeps collect() waiting.
      lock.unlock();
      std::vector<AVPacket*> packets;
      std::string error;
      // An exception that left the thread's function would end the whole program, so it becomes a
      // text that collect() hands to the other thread.
      try {
        encode(frame, packets);
      } catch (const std::exception& e) {
        error = e.what();
      }
      lock.lock();
      packets_ = std::move(packets);
      error_ = std::move(error);
      busy_ = false;
      done_.notify_all();
    }
  }

  void encode(const cv::Mat& frame, std::vector<AVPacket*>& packets) {
    // The codec may still hold a reference to the buffer of the previous frame. This call may swap
    // in a new buffer, so data and linesize are read only after it.
    check(av_frame_make_writable(frame_), "frame not writable");
    // A view onto the codec frame's own memory: cvtColor finds the size and type it needs and
    // writes there directly, without a copy. The row length comes from linesize because rows may
    // be padded beyond width * 4 bytes.
    cv::Mat pixels(size_, CV_8UC4, frame_->data[0], static_cast<std::size_t>(frame_->linesize[0]));
    cv::cvtColor(frame, pixels, frame.channels() == 3 ? cv::COLOR_BGR2BGRA : cv::COLOR_GRAY2BGRA);
    frame_->pts = pts_;
    check(avcodec_send_frame(context_, frame_), "cannot encode the frame");
    receive(packets);
  }

  // Drains the codec until it wants another frame (EAGAIN) or has nothing left after a flush
  // (EOF). Each packet pushed belongs to the vector's holder, who must free it; the one allocated
  // for a failed call is freed before the error is thrown.
  void receive(std::vector<AVPacket*>& packets) {
    for (;;) {
      AVPacket* packet = av_packet_alloc();
      if (packet == nullptr) throw std::runtime_error("out of memory");
      const int got = avcodec_receive_packet(context_, packet);
      if (got < 0) av_packet_free(&packet);
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
      check(got, "cannot encode the frame");
      packets.push_back(packet);
    }
  }

  void free() {
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
  }

  const cv::Size size_;
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  cv::Mat input_;
  std::int64_t pts_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  std::vector<AVPacket*> packets_;
  std::string error_;
  std::thread thread_;
};

// Frame k is encoded on lane k modulo the lane count and written when that lane takes frame k + lanes (or at the
// end), so the file keeps the frames' order.
class RoundVideoEncoder final : public FrameEncoder {
 public:
  RoundVideoEncoder(const fs::path& path, AVCodecID codec_id, double fps, cv::Size size) : size_(size) {
    AVFormatContext* format = nullptr;
    check(avformat_alloc_output_context2(&format, nullptr, "avi", path.c_str()), "no .avi muxer");
    format_.reset(format);
    const AVCodec* codec = avcodec_find_encoder(codec_id);
    if (codec == nullptr) throw std::runtime_error(fmt::format("no {} encoder", avcodec_get_name(codec_id)));
    stream_ = avformat_new_stream(format_.get(), nullptr);
    if (stream_ == nullptr) throw std::runtime_error("out of memory");

    const Ffv1Parallelism parallel = ffv1_parallelism(usable_cores(), size);
    // Gives a fraction with terms up to 65536: 29.97 becomes 2997/100. The time base is its
    // inverse, so a pts is simply the frame's number.
    const AVRational rate = av_d2q(fps, 1 << 16);
    const bool global_header = (format_->oformat->flags & AVFMT_GLOBALHEADER) != 0;
    const auto configure = [&](AVCodecContext* context) {
      context->width = size.width;
      context->height = size.height;
      // 32-bit BGR: both codecs store it losslessly, and the padding byte costs them next to nothing.
      context->pix_fmt = codec_id == AV_CODEC_ID_FFV1 ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_RGB32;
      context->time_base = av_inv_q(rate);
      context->framerate = rate;
      // Each frame must be a key frame: with four lanes, a lane sees only every fourth frame and
      // could not refer to the one before.
      context->gop_size = 1;
      if (codec_id == AV_CODEC_ID_FFV1) {
        context->level = 3;
        context->slices = parallel.slices;
      }
      // The lanes are the parallelism. Threads inside each codec as well would multiply with the
      // lane count and ask for more cores than were reckoned with.
      context->thread_count = 1;
      if (global_header) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    };
    for (int i = 0; i < parallel.threads; ++i) {
      lanes_.push_back(std::make_unique<EncoderLane>(codec, configure, size));
      // The stream's header is the first lane's: the others must write the very same stream.
      const AVCodecContext& first = lanes_.front()->context();
      const AVCodecContext& lane = lanes_.back()->context();
      if (lane.extradata_size != first.extradata_size ||
          !std::equal(lane.extradata, lane.extradata + lane.extradata_size, first.extradata))
        throw std::runtime_error("the encoders disagree on the stream header");
    }
    log()->debug("{} encoder for {}: {} slices, {} frames encoded side by side", avcodec_get_name(codec_id),
                 path.string(), codec_id == AV_CODEC_ID_FFV1 ? parallel.slices : 1, parallel.threads);
    const AVCodecContext& context = lanes_.front()->context();
    time_base_ = context.time_base;
    check(avcodec_parameters_from_context(stream_->codecpar, &context), "cannot set the stream");
    stream_->time_base = context.time_base;
    stream_->avg_frame_rate = rate;
    // The file is created only after the lanes have opened, so a codec that refuses the format
    // leaves an existing file at this path untouched.
    check(avio_open(&format_->pb, path.c_str(), AVIO_FLAG_WRITE), "cannot create the file");
    check(avformat_write_header(format_.get(), nullptr), "cannot write the header");
  }

  // The lanes go first, which joins their threads; then the packets not yet written are freed.
  // Without a finish() before it, the file is closed without its trailer.
  ~RoundVideoEncoder() override {
    lanes_.clear();
    for (AVPacket*& packet : packets_) av_packet_free(&packet);
  }

  std::uint64_t bytes_written() const override { return bytes_; }

  void encode(const cv::Mat& frame) override {
    if (frame.size() != size_ || frame.depth() != CV_8U || (frame.channels() != 3 && frame.channels() != 1))
      throw std::runtime_error(fmt::format("frame {}x{} with {} channels does not fit the video {}x{}", frame.cols,
                                           frame.rows, frame.channels(), size_.width, size_.height));
    // With four lanes, frame 5 goes to lane 1, which still holds the result of frame 1. Collecting
    // that first puts packets 0, 1, 2 and so on into packets_ in order, and makes the caller wait
    // only if the lane is still at work.
    EncoderLane& lane = *lanes_[static_cast<std::size_t>(next_pts_) % lanes_.size()];
    // The error belongs to the frame the lane took last time, not to the one passed in now. It is
    // thrown at the end, so that the new frame is submitted and the collected packets are written
    // all the same.
    const std::string error = lane.collect(packets_);
    lane.submit(frame, next_pts_++);
    write_packets();
    if (!error.empty()) throw std::runtime_error(error);
  }

  void finish() override {
    std::string error;
    // Starts at the lane whose turn is next, since it holds the oldest frame. With four lanes and
    // six frames taken, the order is lanes 2, 3, 0, 1, which hold frames 2, 3, 4, 5. Later errors
    // are dropped in favour of the first, which is thrown only once the file is complete.
    for (std::size_t i = 0; i < lanes_.size(); ++i) {
      const std::string failed = lanes_[(static_cast<std::size_t>(next_pts_) + i) % lanes_.size()]->collect(packets_);
      if (error.empty()) error = failed;
    }
    for (const auto& lane : lanes_) lane->flush(packets_);
    write_packets();
    check(av_write_trailer(format_.get()), "cannot finish the file");
    // This also sets pb to null, which tells FormatCloser not to close the file a second time.
    check(avio_closep(&format_->pb), "cannot close the file");
    if (!error.empty()) throw std::runtime_error(error);
  }

 private:
  void write_packets() {
    int written = 0;
    // After a failed write the remaining packets are only freed, so the list ends up empty either
    // way and the error is thrown last.
    for (AVPacket*& packet : packets_) {
      if (written >= 0) {
        // Writing the header may have changed the stream's time base, so the codec's times are
        // converted to the one now in force.
        av_packet_rescale_ts(packet, time_base_, stream_->time_base);
        packet->stream_index = stream_->index;
        // The size is read before the write, because av_interleaved_write_frame takes over the
        // packet's data and leaves it blank. The sum covers the encoded frames, not the container
        // around them.
        bytes_ += static_cast<std::uint64_t>(packet->size);
        written = av_interleaved_write_frame(format_.get(), packet);
      }
      av_packet_free(&packet);
    }
    packets_.clear();
    check(written, "cannot write the frame");
  }

  // Closes the file and frees the muxer whichever way the encoder ends, a refused start included.
  struct FormatCloser {
    void operator()(AVFormatContext* format) const {
      if (format->pb != nullptr) avio_closep(&format->pb);
      avformat_free_context(format);
    }
  };

  cv::Size size_;
  std::unique_ptr<AVFormatContext, FormatCloser> format_;
  AVStream* stream_ = nullptr;
  AVRational time_base_{};
  std::vector<std::unique_ptr<EncoderLane>> lanes_;
  std::vector<AVPacket*> packets_;  // encoded, in frame order, not yet written
  std::int64_t next_pts_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace

// Applies to the calling thread alone, because Linux keeps a nice value per thread; threads it
// starts later inherit it. A thread already at 10 or above is left as it is.
void lower_thread_priority() {
  constexpr int ENCODER_NICE = 10;
  // getpriority may return -1 as a real priority, so only errno tells a failure, and it must be
  // cleared first.
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (errno == 0 && current < ENCODER_NICE)
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), ENCODER_NICE);
}

// Counts the cores this thread may run on, not those of the machine: pinned to 4 of 16, it gives
// 4. The fallback is held to at least 1 because hardware_concurrency() may return 0.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

Ffv1Parallelism ffv1_parallelism(unsigned cores, cv::Size size) {
  // The slice grids FFV1 version 3 takes (columns x rows, rows <= columns < 2 rows); a slice keeps at least 8x8
  // pixels. Slices cost the encoder nothing here, and a reader decodes them in parallel, so the file gets the most.
  struct Grid {
    int columns;
    int rows;
  };
  // The lane count follows the cores within 1 to 8: 0 cores still give one lane, 16 give eight.
  Ffv1Parallelism chosen{1, std::clamp(static_cast<int>(cores), 1, 8)};
  // The grids grow in order, so the first that does not fit ends the search. A 30x20 video takes
  // 2x2 and 3x2, then stops at 3x3, which needs 24 rows: 6 slices. One too small for 2x2 keeps a
  // single slice.
  for (const Grid grid : {Grid{2, 2}, Grid{3, 2}, Grid{3, 3}, Grid{4, 3}, Grid{4, 4}}) {
    if (grid.columns * 8 > size.width || grid.rows * 8 > size.height) break;
    chosen.slices = grid.columns * grid.rows;
  }
  return chosen;
}

std::unique_ptr<FrameEncoder> open_round_video_encoder(const fs::path& path, const std::string& fourcc, double fps,
                                                       cv::Size size) {
  AVCodecID codec = AV_CODEC_ID_NONE;
  if (fourcc == FFV1_CODEC) codec = AV_CODEC_ID_FFV1;
  if (fourcc == FFVH_CODEC) codec = AV_CODEC_ID_FFVHUFF;
  if (codec == AV_CODEC_ID_NONE) throw std::runtime_error(fmt::format("unknown codec '{}'", fourcc));
  // Written as a negation so that a NaN rate, for which each comparison is false, is refused too.
  if (size.width <= 0 || size.height <= 0 || !(fps > 0.0))
    throw std::runtime_error(fmt::format("bad video format {}x{} @ {}fps", size.width, size.height, fps));
  return std::make_unique<RoundVideoEncoder>(path, codec, fps, size);
}

ThreadSafeVideoWriter::ThreadSafeVideoWriter(fs::path output_path, const std::string& fourcc, double fps,
                                             cv::Size frame_size, VideoWriterOptions options)
    : output_path_(std::move(output_path)),
      frame_size_(frame_size),
      fps_(fps),
      max_queued_bytes_(options.max_queued_bytes),
      open_encoder_(std::move(options.encoder)),
      fallback_codec_(options.fallback_codec == fourcc ? std::string() : options.fallback_codec),
      codec_(fourcc) {
  // A fallback equal to the main codec was blanked above, so there is no trial when a switch would
  // change nothing.
  if (!fallback_codec_.empty()) trial_state_ = Trial::RUNNING;
  // The encoder opens on the writer thread, so that the threads it starts share its lower priority.
  std::promise<std::string> opened;
  std::future<std::string> open_error = opened.get_future();
  // The lambda borrows two things from the constructor, the promise and fourcc. The constructor
  // waits for the promise's value before it goes on, and the thread uses neither of them
  // afterwards.
  thread_ = std::thread([this, &opened, &fourcc, fps] {
    lower_thread_priority();
    try {
      encoder_ = open_encoder_(output_path_, fourcc, fps, frame_size_);
      opened.set_value(encoder_ ? "" : "no encoder");
    } catch (const std::exception& e) {
      opened.set_value(e.what());
    }
    if (encoder_) encode_loop();
  });
  if (const std::string error = open_error.get(); !error.empty()) {
    // A std::thread destroyed while joinable terminates the program, and the destructor with its
    // release() does not run after a throw, so the join has to happen here.
    thread_.join();
    log()->warn("VideoWriter at {} did not open: {}", output_path_.string(), error);
    throw std::runtime_error(fmt::format("Failed to open VideoWriter at {}", output_path_.string()));
  }
  log()->info("VideoWriter opened: {} ({}x{} @ {}fps)", output_path_.string(), frame_size.width, frame_size.height,
              fps_text(fps));
}

ThreadSafeVideoWriter::~ThreadSafeVideoWriter() { release(); }

bool ThreadSafeVideoWriter::is_open() {
  std::lock_guard lock(mutex_);
  return open_;
}

std::int64_t ThreadSafeVideoWriter::frame_count() {
  std::lock_guard lock(mutex_);
  return taken_;
}

// Counts only frames turned away by a full queue; those of a wrong shape or that came after
// release() are not in it.
std::int64_t ThreadSafeVideoWriter::dropped_frames() {
  std::lock_guard lock(mutex_);
  return dropped_;
}

// Can fall back to 0 and climb again, when the trial ends in a switch of codec.
std::int64_t ThreadSafeVideoWriter::frames_written() {
  std::lock_guard lock(mutex_);
  return written_;
}

std::string ThreadSafeVideoWriter::codec() {
  std::lock_guard lock(mutex_);
  return codec_;
}

std::uint64_t ThreadSafeVideoWriter::bytes_written() {
  std::lock_guard lock(mutex_);
  return bytes_;
}

bool ThreadSafeVideoWriter::write(const cv::Mat& frame) {
  if (frame.size() != frame_size_ || frame.depth() != CV_8U || (frame.channels() != 3 && frame.channels() != 1)) {
    log()->error("Failed to write frame: a {}x{} frame with {} channels does not fit the video {}x{}", frame.cols,
                 frame.rows, frame.channels(), frame_size_.width, frame_size_.height);
    return false;
  }
  const std::size_t bytes = frame.total() * frame.elemSize();
  {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    // The limit is on bytes, and the frames kept for the trial count as well, since they take
    // memory just like those waiting.
    if (queued_bytes_ + bytes > max_queued_bytes_) {
      ++dropped_;
      return false;
    }
    // The queue shares the caller's pixels and does not copy them, so the caller must not draw
    // into this frame's buffer after a successful write().
    queue_.push_back(frame);
    queued_bytes_ += bytes;
    ++taken_;
    // The trial's verdict, on the camera's clock: after a second of frames, or as soon as half the queue is full.
    if (trial_state_ == Trial::RUNNING) {
      if (queued_bytes_ > max_queued_bytes_ / 2) trial_state_ = Trial::FALLING_BEHIND;
      else if (static_cast<double>(taken_) >= fps_) judge_trial();
    }
  }
  wake_.notify_one();
  return true;
}

// The writer thread empties the queue before it ends, so this blocks until each accepted frame has
// been tried. release_mutex_ makes a second caller wait for the first one's join; it then finds
// open_ false and gets the final count.
std::int64_t ThreadSafeVideoWriter::release() {
  std::lock_guard release_lock(release_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (!open_) return written_;
    open_ = false;
    // A round shorter than a second is judged at its end, so a slow encoder's backlog goes the faster way.
    if (trial_state_ == Trial::RUNNING) judge_trial();
  }
  wake_.notify_one();
  thread_.join();
  const std::int64_t written = frames_written();
  log()->info("VideoWriter released: {} ({} frames)", output_path_.string(), written);
  return written;
}

// Runs on the writer thread, and encodes outside the lock so that write() is not held up. The byte
// count is copied because other threads may ask for it while the encoder is busy or being
// replaced. A frame whose encoding throws is not counted.
void ThreadSafeVideoWriter::encode(const cv::Mat& frame) {
  if (!encoder_) throw std::runtime_error("no encoder");
  encoder_->encode(frame);
  std::lock_guard lock(mutex_);
  ++written_;
  bytes_ = encoder_->bytes_written();
}

// Behind means more than a tenth of a second of frames waiting: at 210 fps, 22 or more. Callers
// must hold mutex_, as it reads the queue.
void ThreadSafeVideoWriter::judge_trial() {
  const bool behind = static_cast<double>(queue_.size()) > fps_ / 10.0;
  trial_state_ = behind ? Trial::FALLING_BEHIND : Trial::OVER;
}

// The encoder kept up: the frames of the trial need not be kept any longer.
void ThreadSafeVideoWriter::end_trial() {
  std::lock_guard lock(mutex_);
  queued_bytes_ -= trial_bytes_;
  trial_bytes_ = 0;
  trial_.clear();
}

// The file starts again in the faster codec, from the first frame of the round.
void ThreadSafeVideoWriter::switch_to_fallback() {
  std::string from;
  std::size_t behind = 0;
  {
    std::lock_guard lock(mutex_);
    from = codec_;
    behind = queue_.size();
    // The trial's frames are encoded and counted once more, so the counts restart with the file.
    written_ = 0;
    bytes_ = 0;
  }
  // The old encoder has to close the file before another opens the same path.
  encoder_.reset();
  try {
    encoder_ = open_encoder_(output_path_, fallback_codec_, fps_, frame_size_);
  } catch (const std::exception& e) {
    log()->error("Failed to write frame: cannot switch {} to {}: {}", output_path_.string(), fallback_codec_, e.what());
    encoder_ = open_encoder_(output_path_, from, fps_, frame_size_);
  }
  {
    std::lock_guard lock(mutex_);
    if (encoder_) codec_ = fallback_codec_;
  }
  log()->info("Round video {}: {} could not keep up with {} fps here ({} frames behind after the first second); "
              "recording in {} instead",
              output_path_.string(), from, fps_text(fps_), behind, codec());
  try {
    // trial_ is read without the lock because only the writer thread changes it; holding the lock
    // would deadlock, as encode() takes it for its counters.
    for (const cv::Mat& frame : trial_) encode(frame);
  } catch (...) {
    end_trial();
    throw;
  }
  end_trial();
}

void ThreadSafeVideoWriter::encode_loop() {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> last_failure_log;
  const auto report = [&](const char* what) {
    // A full disk fails every frame: one line a second says so.
    const auto now = Clock::now();
    if (last_failure_log && now - *last_failure_log < std::chrono::seconds(1)) return;
    last_failure_log = now;
    log()->error("Failed to write frame: {}", what);
  };
  bool on_trial = !fallback_codec_.empty();
  for (;;) {
    cv::Mat frame;
    Trial trial = Trial::OVER;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !queue_.empty() || !open_; });
      trial = trial_state_;
      // An empty queue here means the writer was released. A verdict not yet acted on still needs
      // one more pass, with an empty frame, so that a short round can be switched as well.
      if (queue_.empty() && (!on_trial || trial == Trial::RUNNING)) break;
      if (!queue_.empty()) {
        frame = std::move(queue_.front());
        queue_.pop_front();
        if (on_trial && trial == Trial::RUNNING) {
          trial_.push_back(frame);  // its bytes stay counted until the verdict
          trial_bytes_ += frame.total() * frame.elemSize();
        } else {
          queued_bytes_ -= frame.total() * frame.elemSize();
        }
      }
    }
    try {
      // Acts on the verdict before encoding the frame just taken. That frame came after those in
      // trial_, so a switch encodes the kept ones first and the order holds.
      if (on_trial && trial != Trial::RUNNING) {
        on_trial = false;
        if (trial == Trial::FALLING_BEHIND)
          switch_to_fallback();
        else
          end_trial();
      }
      if (!frame.empty()) encode(frame);
    } catch (const std::exception& e) {
      report(e.what());
    }
  }
  end_trial();
  try {
    // A failure here is only logged; release() still returns the number of frames encoded.
    if (encoder_) encoder_->finish();
  } catch (const std::exception& e) {
    log()->error("Failed to finish video {}: {}", output_path_.string(), e.what());
  }
  // Destroyed on this thread before it ends, so the encoder is gone by the time release() has
  // joined.
  encoder_.reset();
}

std::unique_ptr<ThreadSafeVideoWriter> create_video_writer(const fs::path& output_path, int width, int height,
                                                           double fps, const std::string& codec,
                                                           VideoWriterOptions options) {
  return std::make_unique<ThreadSafeVideoWriter>(output_path, codec, fps, cv::Size(width, height), std::move(options));
}

}  // namespace quelzo::infrastructure
