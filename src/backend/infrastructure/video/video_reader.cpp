#include "quelzo/infrastructure/video/video_reader.hpp"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "quelzo/infrastructure/video/video_writer.hpp"

namespace quelzo::infrastructure {

// One decoder with a thread of its own: it decodes the packet it is given and converts the frames to BGR.
class DecoderLane {
 public:
  DecoderLane(const AVCodec* codec, const AVCodecParameters* parameters, int threads) {
    context_ = avcodec_alloc_context3(codec);
    decoded_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (context_ == nullptr || decoded_ == nullptr || packet_ == nullptr) {
      free();
      throw std::runtime_error("out of memory");
    }
    context_->thread_count = threads;
    context_->thread_type = FF_THREAD_SLICE;
    if (avcodec_parameters_to_context(context_, parameters) < 0 || avcodec_open2(context_, codec, nullptr) < 0) {
      free();
      throw std::runtime_error("cannot open the decoder");
    }
    thread_ = std::thread([this] { run(); });
  }

  ~DecoderLane() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    free();
  }

  DecoderLane(const DecoderLane&) = delete;
  DecoderLane& operator=(const DecoderLane&) = delete;

  // Whether the lane was given the end of the stream; only the reader's thread asks and submits.
  bool flushed() const { return flushing_; }
  bool done() const { return done_after_collect_; }
  void leave() { done_after_collect_ = true; }

  // Starts decoding this packet (or, without one, the decoder's last frames); the lane must be collected.
  void submit(AVPacket* packet) {
    {
      std::lock_guard lock(mutex_);
      if (packet != nullptr) av_packet_move_ref(packet_, packet);
      flushing_ = packet == nullptr;
      busy_ = true;
    }
    wake_.notify_all();
  }

  // Waits for the packet submitted last and hands its frames over; false when it could not be decoded.
  bool collect(std::deque<cv::Mat>& frames) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return !busy_; });
    for (cv::Mat& frame : frames_) frames.push_back(std::move(frame));
    frames_.clear();
    return std::exchange(ok_, true);
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return busy_ || stopping_; });
      if (!busy_) return;
      lock.unlock();
      std::vector<cv::Mat> frames;
      const bool ok = decode(frames);
      lock.lock();
      frames_ = std::move(frames);
      ok_ = ok;
      busy_ = false;
      done_.notify_all();
    }
  }

  bool decode(std::vector<cv::Mat>& frames) {
    const int sent = avcodec_send_packet(context_, flushing_ ? nullptr : packet_);
    av_packet_unref(packet_);
    if (sent < 0) return false;
    for (;;) {
      const int got = avcodec_receive_frame(context_, decoded_);
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
      if (got < 0) return false;
      const int width = decoded_->width;
      const int height = decoded_->height;
      // Converted as OpenCV's reader converts, so other codecs give the frames they gave through it.
      convert_ = sws_getCachedContext(convert_, width, height, static_cast<AVPixelFormat>(decoded_->format), width,
                                      height, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
      if (convert_ == nullptr) return false;
      cv::Mat frame(height, width, CV_8UC3);
      uint8_t* const planes[] = {frame.data};
      const int steps[] = {static_cast<int>(frame.step)};
      sws_scale(convert_, decoded_->data, decoded_->linesize, 0, height, planes, steps);
      av_frame_unref(decoded_);
      frames.push_back(std::move(frame));
    }
  }

  void free() {
    sws_freeContext(convert_);
    convert_ = nullptr;
    av_packet_free(&packet_);
    av_frame_free(&decoded_);
    avcodec_free_context(&context_);
  }

  AVCodecContext* context_ = nullptr;
  AVFrame* decoded_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* convert_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  bool busy_ = false;
  bool flushing_ = false;
  bool stopping_ = false;
  bool ok_ = true;
  bool done_after_collect_ = false;
  std::vector<cv::Mat> frames_;
  std::thread thread_;
};

namespace {

// Frames that depend on no other can go to any decoder; the index, read at opening, tells.
bool key_frames_only(AVStream* stream) {
  const int entries = avformat_index_get_entries_count(stream);
  for (int i = 0; i < entries; ++i)
    if ((avformat_index_get_entry(stream, i)->flags & AVINDEX_KEYFRAME) == 0) return false;
  return entries > 0;
}

}  // namespace

void silence_ffmpeg_logging() { av_log_set_level(AV_LOG_QUIET); }

VideoFileReader::VideoFileReader(const std::filesystem::path& path) {
  const auto fail = [&](const std::string& what) {
    close();
    throw std::runtime_error(fmt::format("{}: {}", path.string(), what));
  };
  if (avformat_open_input(&format_, path.c_str(), nullptr, nullptr) < 0) fail("not a video file");
  if (avformat_find_stream_info(format_, nullptr) < 0) fail("no stream information");
  const AVCodec* codec = nullptr;
  stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (stream_ < 0 || codec == nullptr) fail("no video stream this build can decode");
  AVStream* stream = format_->streams[stream_];
  packet_ = av_packet_alloc();
  if (packet_ == nullptr) fail("out of memory");
  const int cores = static_cast<int>(usable_cores());
  const int lanes = key_frames_only(stream) ? cores : 1;
  try {
    for (int i = 0; i < lanes; ++i)
      lanes_.push_back(std::make_unique<DecoderLane>(codec, stream->codecpar, lanes == 1 ? cores : 1));
  } catch (const std::exception& e) {
    fail(e.what());
  }
  // The rate OpenCV's reader gives: the mean frame rate, else the base one.
  fps_ = av_q2d(stream->avg_frame_rate);
  if (!(fps_ > 0.0)) fps_ = av_q2d(stream->r_frame_rate);
  if (!(fps_ > 0.0)) fps_ = 0.0;
  for (const auto& lane : lanes_)
    if (!feed(*lane)) lane->submit(nullptr);
  remaining_ = lanes_.size();
}

VideoFileReader::~VideoFileReader() { close(); }

void VideoFileReader::close() {
  lanes_.clear();
  av_packet_free(&packet_);
  avformat_close_input(&format_);
}

// Gives the lane the stream's next packet, or the end of the stream once; false when there is nothing to give.
bool VideoFileReader::feed(DecoderLane& lane) {
  while (!file_ended_) {
    const int read = av_read_frame(format_, packet_);
    if (read < 0) {
      file_ended_ = true;  // the end, or a file cut short: the decoders give what they hold
      break;
    }
    if (packet_->stream_index == stream_) {
      lane.submit(packet_);
      return true;
    }
    av_packet_unref(packet_);
  }
  return false;
}

bool VideoFileReader::read(cv::Mat& frame) {
  // Lanes take packets in turn, so collecting them in turn keeps the frames' order. Past the end of the file each
  // lane is given the end of the stream, gives its last frames, and leaves.
  while (ready_.empty() && !failed_ && remaining_ > 0) {
    DecoderLane& lane = *lanes_[next_lane_];
    next_lane_ = (next_lane_ + 1) % lanes_.size();
    if (lane.done()) continue;
    if (!lane.collect(ready_)) {
      failed_ = true;
    } else if (lane.flushed()) {
      lane.leave();
      --remaining_;
    } else if (!feed(lane)) {
      lane.submit(nullptr);
    }
  }
  if (ready_.empty()) return false;
  frame = std::move(ready_.front());
  ready_.pop_front();
  return true;
}

}  // namespace quelzo::infrastructure
