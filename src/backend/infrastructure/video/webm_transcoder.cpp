/*
 * Turns a recorded round video into a VP8 WebM file that can be played while it is still growing.
 * transcode() reads the source through a filter that thins out the frames, converts each to YUV,
 * encodes it and muxes it through OutputFile, which stands between libavformat and the disk. The
 * header is handed to the progress object first; from the second key frame on, each flush fixes
 * the bytes written so far and then announces the new length. Errors and cancellation leave as
 * exceptions, and the entry point takes the source's folder out of their text.
 */
#include "quelzo/infrastructure/video/webm_transcoder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "quelzo/application/pipeline_settings.hpp"
#include "quelzo/infrastructure/video/video_reader.hpp"
#include "quelzo/infrastructure/video/video_writer.hpp"
#include "av_errors.hpp"

namespace quelzo::infrastructure {
using video::av_error_text;
using video::check;
namespace fs = std::filesystem;

namespace {

constexpr int IO_BUFFER_BYTES = 64 * 1024;
constexpr double BITS_PER_PIXEL = 0.1;  // of each frame kept: sharp enough for the target, small to stream
constexpr int ENCODER_THREADS = 2;
constexpr int ENCODER_SPEED = 16;  // libvpx's cpu-used in real-time mode: higher is faster and coarser

// The file as the muxer writes it: appends, and at the very end the rewrite of its header in place. Bytes a reader
// may already have are never rewritten: the header's are handed over before any frame, the rest only grow.
class OutputFile {
 public:
  explicit OutputFile(const fs::path& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
    if (fd_ < 0) throw std::runtime_error(fmt::format("cannot create the video file: {}", std::strerror(errno)));
  }
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // While set, what is written is copied there too.
  void capture(std::string* into) { capture_ = into; }
  // From here, bytes below `end` and past `header_bytes` stay as they are.
  void publish(std::uint64_t header_bytes, std::uint64_t end) {
    header_bytes_ = header_bytes;
    published_ = end;
  }
  std::uint64_t end() const { return end_; }

  void close() {
    // The descriptor is given up before closing, so the destructor cannot close it again. The
    // result is checked because close() may be the first to report a failed write.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) throw std::runtime_error(fmt::format("cannot close the video file: {}", std::strerror(errno)));
  }

  // C callbacks for avio_alloc_context: opaque is the OutputFile itself, which must therefore stay
  // at its address while the muxer can write.
  static int write(void* opaque, uint8_t* data, int size) { return static_cast<OutputFile*>(opaque)->write(data, size); }
  static int64_t seek(void* opaque, int64_t offset, int whence) { return static_cast<OutputFile*>(opaque)->seek(offset, whence); }

 private:
  int write(const uint8_t* data, int size) {
    // With a header of 500 bytes and 9000 published, 50 bytes at 100 may be rewritten and any
    // write at 9000 appends, but 40 bytes at 480 would reach 520 and are refused. Before the first
    // publish() nothing is refused.
    if (pos_ < published_ && pos_ + static_cast<std::uint64_t>(size) > header_bytes_) return AVERROR(EINVAL);
    if (capture_ != nullptr) capture_->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    // pwrite may take only part of the data, so the loop goes on from where it stopped. A signal
    // means another try; a write of 0 bytes counts as an I/O error, or the loop would not end.
    for (int done = 0; done < size;) {
      const ssize_t n = ::pwrite(fd_, data + done, static_cast<std::size_t>(size - done), static_cast<off_t>(pos_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return AVERROR(n < 0 ? errno : EIO);
      done += static_cast<int>(n);
      pos_ += static_cast<std::uint64_t>(n);
    }
    // A header rewrite leaves pos_ near the start, so the file's length is the furthest point
    // reached.
    end_ = std::max(end_, pos_);
    return size;
  }

  // Only moves pos_, which pwrite gets explicitly; the descriptor's own offset is not used.
  // AVSEEK_SIZE asks for the length and must not move anything.
  int64_t seek(int64_t offset, int whence) {
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE: return static_cast<int64_t>(end_);
      case SEEK_SET: break;
      case SEEK_CUR: offset += static_cast<int64_t>(pos_); break;
      case SEEK_END: offset += static_cast<int64_t>(end_); break;
      default: return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    pos_ = static_cast<std::uint64_t>(offset);
    return offset;
  }

  int fd_;
  std::uint64_t pos_ = 0;
  std::uint64_t end_ = 0;
  std::uint64_t header_bytes_ = 0;
  std::uint64_t published_ = 0;
  std::string* capture_ = nullptr;
};

struct Muxer {
  ~Muxer() {
    if (format != nullptr) {
      if (format->pb != nullptr) {
        // avio_context_free does not free the buffer, and libavformat may have replaced the one
        // first given, so it is freed through pb. Nothing is flushed here: OutputFile is declared
        // after the muxer and is already destroyed.
        av_freep(&format->pb->buffer);
        avio_context_free(&format->pb);
      }
      avformat_free_context(format);
    }
  }
  AVFormatContext* format = nullptr;
};

// The libav free functions accept null, so an Encoder that was only partly set up when an error
// was thrown is released the same way.
struct Encoder {
  ~Encoder() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    sws_freeContext(convert);
  }
  AVCodecContext* context = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* convert = nullptr;
};

// The source's reason without its folder.
std::string plain_reason(const std::string& what, const fs::path& source) {
  const std::string full = source.string();
  // Only a path at the very start is shortened: "/videos/a.avi: no stream" becomes "a.avi: no
  // stream". Other texts pass unchanged.
  return what.rfind(full, 0) == 0 ? source.filename().string() + what.substr(full.size()) : what;
}

void transcode(const fs::path& source, const fs::path& target, const std::vector<std::int64_t>& keep_frames,
               application::TranscodeProgress& progress) {
  // The frames' indexes are their times at the rate the round video declares.
  const std::set<std::int64_t> shots(keep_frames.begin(), keep_frames.end());
  int step = 1;
  // The filter holds step by reference, because the rate is known only once the reader is open;
  // step gets its real value before the first read(). With a step of 7, frames 0, 7 and 14 are
  // wanted, and frame 10 too if it is in keep_frames.
  VideoFileReader reader(source, {.wanted = [&step, &shots](std::int64_t index) { return index % step == 0 || shots.contains(index); },
                                  .key_frames_only = true});
  const double fps = reader.fps() > 0.0 ? reader.fps() : application::RECORDING_FPS;
  // The smallest whole step that brings the rate down to the maximum. The tiny subtraction keeps a
  // ratio such as 2.0000000001, a rounding error, from becoming 3.
  step = std::max(1, static_cast<int>(std::ceil(fps / WEBM_MAX_FPS - 1e-9)));
  const cv::Size size = reader.frame_size();
  const AVRational rate = av_d2q(fps, 1 << 16);
  const double kept_fps = fps / step;

  Muxer muxer;
  check(avformat_alloc_output_context2(&muxer.format, nullptr, "webm", nullptr), "no WebM muxer");
  OutputFile file(target);
  auto* buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER_BYTES));
  if (buffer == nullptr) throw std::runtime_error("out of memory");
  muxer.format->pb = avio_alloc_context(buffer, IO_BUFFER_BYTES, 1, &file, nullptr, &OutputFile::write, &OutputFile::seek);
  if (muxer.format->pb == nullptr) {
    av_free(buffer);
    throw std::runtime_error("out of memory");
  }
  muxer.format->flags |= AVFMT_FLAG_CUSTOM_IO;

  Encoder encoder;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_VP8);
  if (codec == nullptr) throw std::runtime_error("this build has no VP8 encoder");
  encoder.context = avcodec_alloc_context3(codec);
  encoder.frame = av_frame_alloc();
  encoder.packet = av_packet_alloc();
  if (encoder.context == nullptr || encoder.frame == nullptr || encoder.packet == nullptr)
    throw std::runtime_error("out of memory");
  AVCodecContext* context = encoder.context;
  context->width = size.width;
  context->height = size.height;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  // Times count in source frames although fewer are encoded: at 60 fps with a step of 2, the pts
  // run 0, 2, 4 in units of 1/60 s, so playback keeps its speed.
  context->time_base = av_inv_q(rate);
  context->framerate = av_d2q(kept_fps, 1 << 16);
  // For 640x480 at 30 kept frames a second this gives 921,600 bits per second.
  context->bit_rate = std::llround(BITS_PER_PIXEL * size.width * size.height * kept_fps);
  // Key frames come every second by request; this is only the longest gap the encoder may choose itself.
  context->gop_size = static_cast<int>(std::lround(2 * kept_fps));
  context->thread_count = std::clamp(static_cast<int>(usable_cores()) / 2, 1, ENCODER_THREADS);
  if ((muxer.format->oformat->flags & AVFMT_GLOBALHEADER) != 0) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(context->priv_data, "deadline", "realtime", 0);
  av_opt_set_int(context->priv_data, "cpu-used", ENCODER_SPEED, 0);
  // Without look-ahead the encoder does not hold frames back, so the growing file stays close
  // behind the reading.
  av_opt_set_int(context->priv_data, "lag-in-frames", 0, 0);
  av_opt_set_int(context->priv_data, "auto-alt-ref", 0, 0);
  check(avcodec_open2(context, codec, nullptr), "cannot open the VP8 encoder");
  encoder.frame->format = context->pix_fmt;
  encoder.frame->width = size.width;
  encoder.frame->height = size.height;
  check(av_frame_get_buffer(encoder.frame, 0), "cannot allocate a frame");
  // Expects packed three-channel BGR of exactly the reader's frame size; sws_scale below relies on
  // both.
  encoder.convert = sws_getContext(size.width, size.height, AV_PIX_FMT_BGR24, size.width, size.height,
                                   AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (encoder.convert == nullptr) throw std::runtime_error("no conversion to YUV");

  AVStream* stream = avformat_new_stream(muxer.format, nullptr);
  if (stream == nullptr) throw std::runtime_error("out of memory");
  check(avcodec_parameters_from_context(stream->codecpar, context), "cannot set the stream");
  stream->time_base = context->time_base;
  stream->avg_frame_rate = context->framerate;
  // The length goes in the header, so that a player of the growing file shows the whole round's timeline.
  if (const auto frames = reader.declared_frames())
    muxer.format->duration = std::llround(static_cast<double>(*frames) / fps * AV_TIME_BASE);

  std::string header;
  file.capture(&header);
  check(avformat_write_header(muxer.format, nullptr), "cannot write the header");
  // The header may still sit in the I/O buffer; it must reach OutputFile while the capture is on,
  // or the copy would be cut short.
  avio_flush(muxer.format->pb);
  file.capture(nullptr);
  const std::uint64_t header_bytes = header.size();
  progress.header(std::move(header));

  // A cluster is written when the next one starts, at the next key frame: from the second on, a player has frames.
  int key_packets = 0;
  const auto write_packets = [&] {
    for (;;) {
      const int got = avcodec_receive_packet(context, encoder.packet);
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
      check(got, "cannot encode a frame");
      if ((encoder.packet->flags & AV_PKT_FLAG_KEY) != 0) ++key_packets;
      // The muxer may choose its own time base when it writes the header. With milliseconds, pts
      // 30 at 60 fps becomes 500.
      av_packet_rescale_ts(encoder.packet, context->time_base, stream->time_base);
      encoder.packet->stream_index = stream->index;
      check(av_write_frame(muxer.format, encoder.packet), "cannot write a frame");
      av_packet_unref(encoder.packet);
      if (key_packets >= 2) {
        avio_flush(muxer.format->pb);
        // Writes go through a buffer, so a disk error may show only in pb->error after the flush.
        // It is checked before the length is published.
        check(muxer.format->pb->error, "cannot write the video file");
        file.publish(header_bytes, file.end());
        progress.written(file.end());
      }
    }
  };

  const std::int64_t key_every = std::max<std::int64_t>(1, std::llround(fps));
  std::int64_t next_key = 0;
  cv::Mat frame;
  while (reader.read(frame)) {
    // The exception closes the target but does not delete it, so a cancelled run leaves a partial
    // file.
    if (progress.cancelled()) throw std::runtime_error("cancelled");
    const std::int64_t index = reader.frames_read() - 1;
    check(av_frame_make_writable(encoder.frame), "frame not writable");
    const uint8_t* planes[] = {frame.data};
    const int steps[] = {static_cast<int>(frame.step)};
    sws_scale(encoder.convert, planes, steps, 0, size.height, encoder.frame->data, encoder.frame->linesize);
    encoder.frame->pts = index;
    encoder.frame->pict_type = AV_PICTURE_TYPE_NONE;
    // Compares with >= because the frame at the exact second may have been filtered out. At 30 fps
    // with a step of 7, frame 0 is a key frame, 30 is not read, so 35 becomes the next one and
    // next_key moves to 60. The type is reset for each frame because the same AVFrame is reused.
    if (index >= next_key) {
      encoder.frame->pict_type = AV_PICTURE_TYPE_I;
      next_key = (index / key_every + 1) * key_every;
    }
    check(avcodec_send_frame(context, encoder.frame), "cannot encode a frame");
    write_packets();
  }
  // The order matters: the null frame releases the encoder's last packets, the trailer needs them
  // written, and the flush must come before the close. A video with fewer than two key frames
  // reports its length only at the end.
  check(avcodec_send_frame(context, nullptr), "cannot finish the encoding");
  write_packets();
  check(av_write_trailer(muxer.format), "cannot finish the video file");
  avio_flush(muxer.format->pb);
  check(muxer.format->pb->error, "cannot write the video file");
  file.close();
  progress.written(file.end());
}

}  // namespace

void transcode_round_video(const fs::path& source, const fs::path& target, const std::vector<std::int64_t>& keep_frames,
                           application::TranscodeProgress& progress) {
  // The calling thread keeps this lower priority after the return, so call this from a thread
  // meant for background work.
  lower_thread_priority();
  try {
    transcode(source, target, keep_frames, progress);
  } catch (const std::exception& e) {
    throw std::runtime_error(plain_reason(e.what(), source));
  }
}

}  // namespace quelzo::infrastructure
