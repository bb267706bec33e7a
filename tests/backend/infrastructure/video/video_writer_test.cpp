/*
 * Writes frames through the threaded video writer and checks what it accepted, what it dropped and
 * what ended up in the file. Tests of the real encoders open a writer with create_video_writer,
 * write, release, and then decode the closed file through OpenCV to compare pixels. Tests of
 * queueing and failure construct ThreadSafeVideoWriter directly and inject an encoder through its
 * options, so the test decides when a frame may finish. In both kinds, release comes before the
 * final counts and contents are read. A last table fixes how core count and frame size turn into
 * encoders and slices.
 */
#include "quelzo/infrastructure/video/video_writer.hpp"

#include <atomic>
#include <condition_variable>
#include <thread>
#include <mutex>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "support/log_capture.hpp"
#include "support/synthetic_frames.hpp"
#include "support/temp_dir.hpp"

namespace quelzo::infrastructure {
namespace {
namespace fs = std::filesystem;
using support::same_pixels;
using support::uniform_noise;

// Blue is x, green is y and red is x ^ y, each cut to its low eight bits, so in a 640 wide frame
// column 300 holds blue 44 (300 - 256).
cv::Mat gradient(cv::Size size) {
  cv::Mat frame(size, CV_8UC3);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x)
      frame.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x), static_cast<uchar>(y), static_cast<uchar>(x ^ y));
  return frame;
}

std::vector<cv::Mat> read_all(const fs::path& path) {
  cv::VideoCapture capture(path.string(), cv::CAP_FFMPEG);
  std::vector<cv::Mat> frames;
  // One Mat is passed to each read, and OpenCV may decode into the same buffer again, so each
  // frame is cloned; otherwise the stored entries could all show the last picture. A file that
  // cannot be opened gives an empty vector.
  cv::Mat frame;
  while (capture.read(frame)) frames.push_back(frame.clone());
  return frames;
}

// Every kind of frame the camera can give comes back from OpenCV's reader pixel for pixel.
TEST(ThreadSafeVideoWriter, FramesDecodeBitExactThroughOpenCV) {
  struct Case {
    const char* name;
    std::vector<cv::Mat> frames;
  };
  const cv::Size camera(640, 360);
  // The last case is a view into a 700 pixel wide image: its rows lie 2100 bytes apart but hold
  // only 1920 bytes of picture, so it fails if rows are taken as contiguous.
  const std::vector<Case> cases = {
      {"noise", {uniform_noise(camera, CV_8UC3, 1), uniform_noise(camera, CV_8UC3, 2), uniform_noise(camera, CV_8UC3, 3)}},
      {"solid", {cv::Mat(camera, CV_8UC3, cv::Scalar(0, 0, 0)), cv::Mat(camera, CV_8UC3, cv::Scalar(255, 255, 255)),
                 cv::Mat(camera, CV_8UC3, cv::Scalar(10, 200, 77))}},
      {"gradient", {gradient(camera), gradient(camera)}},
      {"more frames than encoder threads", [] {
         std::vector<cv::Mat> frames;
         // Seeds 20 to 44 give 25 different frames, well past the limit of eight encoders that the
         // parallelism test expects, so a mix-up in their order would show as wrong pixels.
         for (std::uint64_t seed = 20; seed < 45; ++seed) frames.push_back(uniform_noise({64, 48}, CV_8UC3, seed));
         return frames;
       }()},
      {"odd size", {uniform_noise({33, 17}, CV_8UC3, 4), uniform_noise({33, 17}, CV_8UC3, 5)}},
      {"small odd size", {uniform_noise({9, 7}, CV_8UC3, 6)}},
      {"odd camera size", {uniform_noise({641, 361}, CV_8UC3, 10), gradient({641, 361})}},
      {"grey camera", {uniform_noise(camera, CV_8UC1, 7), uniform_noise(camera, CV_8UC1, 8)}},
      {"part of a larger image", {uniform_noise({700, 400}, CV_8UC3, 9)(cv::Rect(13, 7, 640, 360))}},
  };
  for (const std::string codec : {FFV1_CODEC, FFVH_CODEC})
  for (const Case& c : cases) {
    SCOPED_TRACE(codec + ": " + c.name);
    support::TempDir dir;
    const fs::path path = dir.path() / "round_01.avi";
    const cv::Size size = c.frames.front().size();
    auto writer = create_video_writer(path, size.width, size.height, 210.0, codec);
    for (const cv::Mat& frame : c.frames) ASSERT_TRUE(writer->write(frame));
    // Before release this counts the frames accepted, even those still waiting to be encoded;
    // release then returns how many were really written.
    EXPECT_EQ(writer->frame_count(), static_cast<std::int64_t>(c.frames.size()));
    EXPECT_EQ(writer->release(), static_cast<std::int64_t>(c.frames.size()));

    cv::VideoCapture capture(path.string(), cv::CAP_FFMPEG);
    ASSERT_TRUE(capture.isOpened());
    EXPECT_EQ(capture.get(cv::CAP_PROP_FPS), 210.0);
    // The file must carry the codec's own four characters as its code, so a silent change of codec
    // fails here even if the pixels match.
    EXPECT_EQ(static_cast<int>(capture.get(cv::CAP_PROP_FOURCC)),
              cv::VideoWriter::fourcc(codec[0], codec[1], codec[2], codec[3]));
    EXPECT_EQ(writer->codec(), codec);
    capture.release();
    const std::vector<cv::Mat> decoded = read_all(path);
    ASSERT_EQ(decoded.size(), c.frames.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
      // This copies only the Mat header. For a grey frame cvtColor allocates a new three-channel
      // buffer, so the case's own pixels stay intact for the second codec's pass.
      cv::Mat expected = c.frames[i];
      if (expected.channels() == 1) cv::cvtColor(expected, expected, cv::COLOR_GRAY2BGR);
      EXPECT_TRUE(same_pixels(decoded[i], expected)) << "frame " << i;
    }
  }
}

TEST(ThreadSafeVideoWriter, OpensAndReleasesWithItsLines) {
  support::TempDir dir;
  const fs::path path = dir.path() / "clip.avi";
  // The capture starts before the writer is created, since the opening line is among those
  // counted. Each line must appear exactly once, although release is called twice.
  support::LogCapture log("infrastructure.video_writer");
  auto writer = create_video_writer(path, 64, 48, 210.0);
  EXPECT_TRUE(writer->is_open());
  EXPECT_TRUE(writer->write(uniform_noise({64, 48}, CV_8UC3, 1)));
  EXPECT_EQ(writer->release(), 1);
  EXPECT_FALSE(writer->is_open());
  EXPECT_FALSE(writer->write(uniform_noise({64, 48}, CV_8UC3, 2))) << "a released writer takes nothing";
  EXPECT_EQ(writer->release(), 1) << "releasing again only gives the count";
  EXPECT_EQ(log.count(spdlog::level::info, "VideoWriter opened: " + path.string() + " (64x48 @ 210.0fps)"), 1u);
  EXPECT_EQ(log.count(spdlog::level::info, "VideoWriter released: " + path.string() + " (1 frames)"), 1u);
}

TEST(ThreadSafeVideoWriter, RefusesWhatItCannotWrite) {
  support::TempDir dir;
  const fs::path missing_dir = dir.path() / "missing" / "clip.avi";
  try {
    create_video_writer(missing_dir, 64, 48, 210.0);
    FAIL() << "opened in a missing directory";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open VideoWriter at " + missing_dir.string());
  }
  // An unsupported codec has to be refused without leaving a file behind, which the next check
  // confirms.
  EXPECT_THROW(create_video_writer(dir.path() / "x.avi", 64, 48, 210.0, "MJPG"), std::runtime_error);
  EXPECT_FALSE(fs::exists(dir.path() / "x.avi"));

  auto writer = create_video_writer(dir.path() / "clip.avi", 64, 48, 210.0);
  support::LogCapture log("infrastructure.video_writer");
  struct Bad {
    const char* name;
    cv::Mat frame;
  };
  // cv::Size takes width first but cv::Mat takes rows first: Size {48, 64} is a wrongly turned
  // frame, while Mat(48, 64) has the right 64x48 size and is wrong only in its type.
  for (const Bad& bad : {Bad{"other size", uniform_noise({48, 64}, CV_8UC3, 1)}, Bad{"four channels", cv::Mat(48, 64, CV_8UC4)},
                         Bad{"16 bits", cv::Mat(48, 64, CV_16UC3)}, Bad{"empty", cv::Mat()}}) {
    SCOPED_TRACE(bad.name);
    EXPECT_FALSE(writer->write(bad.frame));
  }
  // One error line for each of the four bad frames. A refused frame is not counted as accepted, so
  // both counts below stay at zero.
  EXPECT_EQ(log.count_prefix(spdlog::level::err, "Failed to write frame: "), 4u);
  EXPECT_EQ(writer->frame_count(), 0);
  EXPECT_EQ(writer->release(), 0);
}

// An encoder that waits at every frame until the test lets it go, and keeps what it got.
struct GatedEncoder {
  // Guards the fields below, which the encoder and the test's thread share. The tests read the
  // results without it only after release has returned.
  std::mutex mutex;
  // Serves both directions: the encoder waits on it for permission and the test waits on it for
  // progress, hence notify_all throughout.
  std::condition_variable changed;
  int allowed = 0;  // frames it may still encode
  int started = 0;  // frames it has begun
  std::vector<int> encoded;  // the first pixel of each
  // Works once: the encode call that sees it set clears it and throws.
  bool fail_next = false;
  bool finished = false;

  // The encoders made here keep a reference to this gate, so it must outlive the writer; the tests
  // declare it first for that reason. The path, codec, rate and size are ignored and no file is
  // written.
  FrameEncoderFactory factory() {
    return [this](const fs::path&, const std::string&, double, cv::Size) {
      struct Encoder final : FrameEncoder {
        GatedEncoder& gate;
        explicit Encoder(GatedEncoder& g) : gate(g) {}
        void encode(const cv::Mat& frame) override {
          std::unique_lock lock(gate.mutex);
          // Counted and announced before the wait, so that wait_started can return while the frame
          // is still held in the encoder.
          ++gate.started;
          gate.changed.notify_all();
          gate.changed.wait(lock, [&] { return gate.allowed > 0; });
          // The permit is spent before the possible throw, so a failing frame uses one up too but
          // never reaches the encoded list.
          --gate.allowed;
          if (std::exchange(gate.fail_next, false)) throw std::runtime_error("disk full");
          gate.encoded.push_back(frame.data[0]);
        }
        void finish() override {
          std::lock_guard lock(gate.mutex);
          gate.finished = true;
        }
      };
      return std::make_unique<Encoder>(*this);
    };
  }
  void allow(int frames) {
    std::lock_guard lock(mutex);
    allowed += frames;
    changed.notify_all();
  }
  // The number is a total since the gate was made, not since the previous call.
  void wait_started(int frames) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return started >= frames; });
  }
};

// Every byte equals n, so the first byte the gate records identifies the frame.
cv::Mat numbered(int n) { return cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(n)); }

TEST(ThreadSafeVideoWriter, DropsAndCountsWhatTheEncoderCannotKeepUpWith) {
  GatedEncoder gate;
  support::TempDir dir;
  const std::size_t frame_bytes = 4 * 4 * 3;
  // A 4x4 colour frame takes 48 bytes, so the limit of 96 lets two frames wait besides the one in
  // the encoder.
  ThreadSafeVideoWriter writer(dir.path() / "clip.avi", "FFV1", 210.0, {4, 4},
                               {.max_queued_bytes = 2 * frame_bytes, .encoder = gate.factory()});
  ASSERT_TRUE(writer.write(numbered(1)));
  gate.wait_started(1);  // frame 1 is out of the queue, in the encoder
  struct Step {
    int frame;
    bool taken;
  };
  // Frames 2 and 3 fill the queue to 96 bytes. Frame 4 would make it 144, so it is refused, and
  // frame 5 meets the same full queue.
  for (const Step& step : {Step{2, true}, Step{3, true}, Step{4, false}, Step{5, false}}) {
    SCOPED_TRACE(step.frame);
    EXPECT_EQ(writer.write(numbered(step.frame)), step.taken);
  }
  EXPECT_EQ(writer.frame_count(), 3);
  EXPECT_EQ(writer.dropped_frames(), 2);

  gate.allow(2);  // frames 1 and 2: room again for one more
  // Once frame 3 has started, it has left the queue too. Without this wait, frame 6 could arrive
  // while 2 and 3 still fill it and be dropped.
  gate.wait_started(3);
  EXPECT_TRUE(writer.write(numbered(6)));
  // More permits than frames remain, which opens the gate for good; release could not finish
  // frames 3 and 6 while they were held.
  gate.allow(100);
  EXPECT_EQ(writer.release(), 4);
  EXPECT_EQ(gate.encoded, (std::vector<int>{1, 2, 3, 6}));
  EXPECT_TRUE(gate.finished);
  EXPECT_EQ(writer.frame_count(), 4);
  EXPECT_EQ(writer.dropped_frames(), 2);
}

TEST(ThreadSafeVideoWriter, AFailedFrameIsTheOnlyOneLost) {
  GatedEncoder gate;
  gate.allow(100);
  support::TempDir dir;
  support::LogCapture log("infrastructure.video_writer");
  ThreadSafeVideoWriter writer(dir.path() / "clip.avi", "FFV1", 210.0, {4, 4}, {.encoder = gate.factory()});
  ASSERT_TRUE(writer.write(numbered(1)));
  // With permits at hand the encoder keeps the mutex from counting a frame until it is recorded,
  // so this returns only after frame 1 is done and the failure set next cannot hit it.
  gate.wait_started(1);
  {
    std::lock_guard lock(gate.mutex);
    gate.fail_next = true;
  }
  ASSERT_TRUE(writer.write(numbered(2)));
  gate.wait_started(2);
  ASSERT_TRUE(writer.write(numbered(3)));
  // Three frames were accepted but release counts only those encoded, and the thread went on to
  // frame 3 after the exception.
  EXPECT_EQ(writer.release(), 2);
  EXPECT_EQ(gate.encoded, (std::vector<int>{1, 3}));
  EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to write frame: disk full"));
}

// The first second decides: an encoder more than a tenth of a second behind gives way to the fallback codec, which
// starts the video again from its first frame; one that keeps up stays.
TEST(ThreadSafeVideoWriter, GoesOverToTheFallbackCodecWhenTheFirstSecondFallsBehind) {
  struct Case {
    const char* name;
    bool keeps_up;
    std::string codec;
  };
  for (const Case& c : {Case{"behind", false, FFVH_CODEC}, Case{"keeping up", true, FFV1_CODEC}}) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    const fs::path path = dir.path() / "round_01.avi";
    support::LogCapture log("infrastructure.video_writer");
    std::atomic<bool> stalled{!c.keeps_up};
    std::atomic<bool> never{false};
    VideoWriterOptions options;
    options.fallback_codec = FFVH_CODEC;
    options.encoder = [&](const fs::path& p, const std::string& codec, double fps, cv::Size size) {
      // Wraps the real encoder, so the file can still be decoded, and adds only a stall that the
      // test controls.
      struct Stalling final : FrameEncoder {
        std::unique_ptr<FrameEncoder> real;
        std::atomic<bool>* stalled;
        void encode(const cv::Mat& frame) override {
          while (*stalled) std::this_thread::yield();
          real->encode(frame);
        }
        void finish() override { real->finish(); }
        std::uint64_t bytes_written() const override { return real->bytes_written(); }
      };
      auto encoder = std::make_unique<Stalling>();
      encoder->real = open_round_video_encoder(p, codec, fps, size);
      // Only the first codec's encoder watches the stall flag; the fallback gets one that stays
      // false, so it is never held back.
      encoder->stalled = codec == FFV1_CODEC ? &stalled : &never;
      return encoder;
    };
    ThreadSafeVideoWriter writer(path, FFV1_CODEC, 30.0, {64, 48}, options);
    std::vector<cv::Mat> frames;
    for (std::uint64_t i = 0; i < 45; ++i) {
      frames.push_back(uniform_noise({64, 48}, CV_8UC3, 50 + i));
      ASSERT_TRUE(writer.write(frames.back()));
      // At 30 frames a second a tenth of a second is three frames; holding the backlog to two
      // keeps this case below the limit however slow the machine is.
      if (c.keeps_up)
        while (writer.frames_written() < writer.frame_count() - 2) std::this_thread::yield();
    }
    // Must come before release, because a stalled encoder would spin forever and its frames could
    // never be finished.
    stalled = false;
    EXPECT_EQ(writer.release(), 45);
    EXPECT_EQ(writer.codec(), c.codec);
    EXPECT_EQ(log.count_text("could not keep up"), c.keeps_up ? 0u : 1u);
    cv::VideoCapture capture(path.string(), cv::CAP_FFMPEG);
    EXPECT_EQ(static_cast<int>(capture.get(cv::CAP_PROP_FOURCC)),
              cv::VideoWriter::fourcc(c.codec[0], c.codec[1], c.codec[2], c.codec[3]));
    capture.release();
    const std::vector<cv::Mat> decoded = read_all(path);
    // All 45 frames from the first onwards must be there in both cases, so going over to the other
    // codec may neither lose nor repeat any.
    ASSERT_EQ(decoded.size(), frames.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) EXPECT_TRUE(same_pixels(decoded[i], frames[i])) << "frame " << i;
  }
}

TEST(Ffv1Parallelism, OneEncoderPerCoreUpToEightAndTheLargestSliceGridTheFrameAllows) {
  struct Case {
    unsigned cores;
    cv::Size size;
    // Slices first, then encoders.
    Ffv1Parallelism expected;
  };
  const cv::Size camera(640, 360);
  // For the camera size the slices stay at 16 while encoders follow the cores: zero cores still
  // gives one, and 9 or 64 give eight. With 16 cores only the size matters: 24x24 allows nine
  // slices, 32x24 twelve, and 15x15 just one.
  for (const Case& c : {Case{0, camera, {16, 1}}, Case{1, camera, {16, 1}}, Case{2, camera, {16, 2}},
                        Case{4, camera, {16, 4}}, Case{8, camera, {16, 8}}, Case{9, camera, {16, 8}},
                        Case{64, camera, {16, 8}}, Case{16, {33, 17}, {6, 8}}, Case{16, {23, 16}, {4, 8}},
                        Case{16, {24, 24}, {9, 8}}, Case{16, {32, 24}, {12, 8}}, Case{16, {15, 15}, {1, 8}},
                        Case{16, {1, 1}, {1, 8}}}) {
    SCOPED_TRACE(::testing::Message() << c.cores << " cores, " << c.size);
    EXPECT_EQ(ffv1_parallelism(c.cores, c.size), c.expected);
  }
}

}  // namespace
}  // namespace quelzo::infrastructure
