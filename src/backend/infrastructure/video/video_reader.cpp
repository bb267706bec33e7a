#include "quelzo/infrastructure/video/video_reader.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "quelzo/infrastructure/video/video_writer.hpp"
#include "av_errors.hpp"

namespace quelzo::infrastructure {
using video::av_error_text;
namespace fs = std::filesystem;

namespace {

}  // namespace

// One decoder with a thread of its own: it decodes the packets it is given, in order, and converts their frames to
// BGR. The packets of one lane form a chain the decoder must see whole.
class DecoderLane {
 public:
  struct Decoded {
    std::vector<cv::Mat> frames;
    std::string error;  // empty when the packet decoded cleanly
  };

  DecoderLane(const AVCodec* codec, const AVCodecParameters* parameters, int threads) {
    context_ = avcodec_alloc_context3(codec);
    decoded_ = av_frame_alloc();
    if (context_ == nullptr || decoded_ == nullptr) {
      free();
      throw std::runtime_error("out of memory");
    }
    context_->thread_count = threads;
    context_->thread_type = threads > 1 ? FF_THREAD_FRAME | FF_THREAD_SLICE : FF_THREAD_SLICE;
    // A damaged frame is an error to report, not one to hide.
    context_->err_recognition |= AV_EF_CRCCHECK | AV_EF_EXPLODE;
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
    for (AVPacket*& packet : jobs_) av_packet_free(&packet);
    free();
  }

  DecoderLane(const DecoderLane&) = delete;
  DecoderLane& operator=(const DecoderLane&) = delete;

  // Queues this packet (taken from `packet`), or without one the end of the stream.
  void submit(AVPacket* packet) {
    AVPacket* job = nullptr;
    if (packet != nullptr) {
      job = av_packet_alloc();
      if (job == nullptr) throw std::runtime_error("out of memory");
      av_packet_move_ref(job, packet);
    }
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(job);
    }
    wake_.notify_all();
  }

  // Waits for the oldest packet queued and gives what it decoded to.
  Decoded collect() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return !results_.empty(); });
    Decoded decoded = std::move(results_.front());
    results_.pop_front();
    return decoded;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
      if (stopping_) return;
      AVPacket* packet = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      Decoded decoded;
      decoded.error = decode(packet, decoded.frames);
      av_packet_free(&packet);
      lock.lock();
      results_.push_back(std::move(decoded));
      done_.notify_all();
    }
  }

  std::string decode(const AVPacket* packet, std::vector<cv::Mat>& frames) {
    if (packet != nullptr && (packet->flags & AV_PKT_FLAG_CORRUPT) != 0) return "the file holds only part of it";
    if (const int sent = avcodec_send_packet(context_, packet); sent < 0) return av_error_text(sent);
    for (;;) {
      const int got = avcodec_receive_frame(context_, decoded_);
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return {};
      if (got < 0) return av_error_text(got);
      if (decoded_->decode_error_flags != 0 || (decoded_->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
        av_frame_unref(decoded_);
        return "its data does not decode";
      }
      const int width = decoded_->width;
      const int height = decoded_->height;
      // Converted as OpenCV's reader converts, so other codecs give the frames they gave through it.
      convert_ = sws_getCachedContext(convert_, width, height, static_cast<AVPixelFormat>(decoded_->format), width,
                                      height, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
      if (convert_ == nullptr) return "no conversion to BGR";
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
    av_frame_free(&decoded_);
    avcodec_free_context(&context_);
  }

  AVCodecContext* context_ = nullptr;
  AVFrame* decoded_ = nullptr;
  SwsContext* convert_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  bool stopping_ = false;
  std::deque<AVPacket*> jobs_;  // nullptr: the end of the stream
  std::deque<Decoded> results_;
  std::thread thread_;
};

void silence_ffmpeg_logging() { av_log_set_level(AV_LOG_QUIET); }

VideoFileReader::VideoFileReader(const fs::path& path, ReadOptions options) : path_(path), options_(std::move(options)) {
  const auto fail = [&](const std::string& what) {
    close();
    throw VideoReadError(fmt::format("{}: {}", path.string(), what));
  };
  std::error_code error;
  if (!fs::exists(path, error)) fail("no such file");
  if (!fs::is_regular_file(path, error)) fail("not a file");
  size_at_open_ = fs::file_size(path, error);
  if (error || size_at_open_ == 0) fail("the file is empty");
  if (avformat_open_input(&format_, path.c_str(), nullptr, nullptr) < 0) fail("not a video file");
  if (avformat_find_stream_info(format_, nullptr) < 0) fail("not a video file");
  stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (stream_ < 0) fail("the file holds no video stream");
  AVStream* stream = format_->streams[stream_];
  const AVCodecParameters* parameters = stream->codecpar;
  codec_name_ = avcodec_get_name(parameters->codec_id);
  if (parameters->codec_tag != 0) {
    char tag[AV_FOURCC_MAX_STRING_SIZE] = {};
    av_fourcc_make_string(tag, parameters->codec_tag);
    codec_tag_ = tag;
  }
  const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
  if (codec == nullptr)
    fail(fmt::format("its video codec ({}) is one this build cannot decode",
                     parameters->codec_id == AV_CODEC_ID_NONE ? codec_tag_ : codec_name_));
  size_ = cv::Size(parameters->width, parameters->height);
  if (size_.width <= 0 || size_.height <= 0) fail("its video stream gives no frame size");
  if (size_.width > MAX_VIDEO_FRAME_SIDE || size_.height > MAX_VIDEO_FRAME_SIDE)
    fail(fmt::format("its frames of {}x{} are larger than {}x{}", size_.width, size_.height, MAX_VIDEO_FRAME_SIDE,
                     MAX_VIDEO_FRAME_SIDE));
  if (stream->nb_frames > 0) {
    declared_frames_ = stream->nb_frames;
  } else if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0 && format_->nb_streams == 1) {
    // Matroska gives no count, only its length.
    declared_seconds_ = static_cast<double>(format_->duration) / AV_TIME_BASE;
  }
  packet_ = av_packet_alloc();
  if (packet_ == nullptr) fail("out of memory");

  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(parameters->codec_id);
  const bool intra_only =
      options_.key_frames_only || (descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_INTRA_ONLY) != 0);
  const int cores = static_cast<int>(usable_cores());
  const int lanes = intra_only ? cores : 1;
  try {
    for (int i = 0; i < lanes; ++i)
      lanes_.push_back(std::make_unique<DecoderLane>(codec, parameters, lanes == 1 ? cores : 1));
  } catch (const std::exception& e) {
    fail(e.what());
  }
  // Two packets a decoder keeps each busy; large frames are held to a bounded number in flight.
  constexpr std::size_t MAX_FRAMES_IN_FLIGHT_BYTES = std::size_t{256} << 20;
  const std::size_t frame_bytes = static_cast<std::size_t>(size_.width) * static_cast<std::size_t>(size_.height) * 3;
  window_ = std::clamp<std::size_t>(MAX_FRAMES_IN_FLIGHT_BYTES / frame_bytes, 2, 2 * lanes_.size());
  // The rate OpenCV's reader gives: the mean frame rate, else the base one.
  fps_ = av_q2d(stream->avg_frame_rate);
  if (!(fps_ > 0.0)) fps_ = av_q2d(stream->r_frame_rate);
  if (!(fps_ > 0.0)) fps_ = 0.0;
}

VideoFileReader::~VideoFileReader() { close(); }

void VideoFileReader::close() {
  lanes_.clear();
  av_packet_free(&packet_);
  avformat_close_input(&format_);
}

void VideoFileReader::stop(const std::string& why) {
  stopped_ = true;
  ready_.clear();
  throw VideoReadError(fmt::format("{}: {}", path_.string(), why));
}

// Queues the stream's next packet on its lane; at the end of the file, the end of the stream on every lane.
// False once the file has ended.
bool VideoFileReader::submit_next_packet() {
  for (;;) {
    const int read = av_read_frame(format_, packet_);
    if (read < 0) {
      file_ended_ = true;
      if (read != AVERROR_EOF) read_error_ = av_error_text(read);
      for (std::size_t lane = 0; lane < lanes_.size(); ++lane) {
        lanes_[lane]->submit(nullptr);
        in_flight_.push_back(lane);
      }
      return false;
    }
    if (packet_->stream_index != stream_) {
      av_packet_unref(packet_);
      continue;
    }
    const std::int64_t index = packets_++;
    const AVStream* stream = format_->streams[stream_];
    const std::int64_t at = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
    if (at != AV_NOPTS_VALUE) {
      const std::int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
      stream_end_seconds_ = std::max(stream_end_seconds_, static_cast<double>(at - start + packet_->duration) *
                                                              av_q2d(stream->time_base));
    }
    // A cut packet is still decoded, unwanted or not: it is where the file stops being readable.
    if (options_.key_frames_only && options_.wanted && !options_.wanted(index) &&
        (packet_->flags & AV_PKT_FLAG_CORRUPT) == 0) {
      av_packet_unref(packet_);
      continue;
    }
    submit(packet_, index);
    return true;
  }
}

void VideoFileReader::submit(AVPacket* packet, std::int64_t index) {
  // A frame that starts anew may go to the next decoder; one that builds on the last stays with its decoder.
  if (any_packet_ && (packet->flags & AV_PKT_FLAG_KEY) != 0) last_lane_ = (last_lane_ + 1) % lanes_.size();
  any_packet_ = true;
  lanes_[last_lane_]->submit(packet);
  in_flight_.push_back(last_lane_);
  decoding_.push_back(index);
}

// A file still being written looks damaged or cut where its writer had got to: that is said instead.
void VideoFileReader::stop_unless_changed(const std::string& why) {
  std::error_code error;
  if (fs::file_size(path_, error) != size_at_open_ || error)
    stop(fmt::format("the file changed while it was read, after frame {} (is it still being written?)", frames_read_));
  if (!why.empty()) stop(why);
}

void VideoFileReader::finish_reading() {
  frames_read_ = packets_;
  const std::int64_t frames = frames_read_;
  stop_unless_changed("");
  if (!read_error_.empty()) stop(fmt::format("cannot read past frame {} ({})", frames, read_error_));
  if (declared_frames_ && frames < *declared_frames_)
    stop(fmt::format("the file stops after frame {} of the {} it declares", frames, *declared_frames_));
  // Half a frame or more missing at the end of a file that declares its length.
  if (declared_seconds_ && fps_ > 0.0 && stream_end_seconds_ + 0.5 / fps_ < *declared_seconds_ - 0.5 / fps_)
    stop(fmt::format("the file stops after frame {}, {:.3f} s into the {:.3f} s it declares", frames,
                     stream_end_seconds_, *declared_seconds_));
  stopped_ = true;
}

bool VideoFileReader::read(cv::Mat& frame) {
  for (;;) {
    while (ready_.empty()) {
      if (stopped_) return false;
      while (!file_ended_ && in_flight_.size() < window_) submit_next_packet();
      if (in_flight_.empty()) {
        finish_reading();
        return false;
      }
      DecoderLane& lane = *lanes_[in_flight_.front()];
      in_flight_.pop_front();
      DecoderLane::Decoded decoded = lane.collect();
      if (!decoded.error.empty()) {
        // Every frame before the damaged one was passed.
        frames_read_ = decoding_.empty() ? packets_ : decoding_.front();
        stop_unless_changed(fmt::format("frame {} is damaged: {}", frames_read_ + 1, decoded.error));
      }
      for (cv::Mat& decoded_frame : decoded.frames) {
        const std::int64_t index = decoding_.empty() ? packets_ : decoding_.front();
        if (!decoding_.empty()) decoding_.pop_front();
        ready_.emplace_back(index, std::move(decoded_frame));
      }
    }
    auto [index, decoded_frame] = std::move(ready_.front());
    ready_.pop_front();
    frames_read_ = index + 1;
    if (options_.wanted && !options_.wanted(index)) continue;
    frame = std::move(decoded_frame);
    return true;
  }
}

}  // namespace quelzo::infrastructure
