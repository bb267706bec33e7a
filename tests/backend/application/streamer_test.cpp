/*
 * Exercises MJPEG streaming without a camera or real waiting: JPEG encoding, the multipart framing
 * of each image, the stream one viewer reads from, the cache of finished parts and the adapter
 * over the application state. Stream tests take their frames from small callbacks or a scripted
 * source and pass a fake clock in through the options, so every pause is recorded rather than
 * slept. Each stream test also sets up its own part cache, because a cache shared across tests
 * would let one test answer with an image encoded in another.
 */
#include "quelzo/application/video/streamer.hpp"

#include <chrono>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "quelzo/domain/state.hpp"
#include "support/log_capture.hpp"

namespace quelzo::application::video {
namespace {
namespace level = spdlog::level;

using namespace std::chrono_literals;

// The blank line at the end closes the headers, so the JPEG bytes begin at exactly HEADER.size()
// and tests can cut a part there.
constexpr std::string_view HEADER = "--frame\r\nContent-Type: image/jpeg\r\n\r\n";

// All three channels derive from value, so frames with different values encode to different bytes:
// 120 gives blue 120, green 60, red 135. Keep value within 0 to 255, as OpenCV clamps anything
// beyond.
cv::Mat test_frame(int value = 120, int rows = 36, int cols = 64) {
  cv::Mat frame(rows, cols, CV_8UC3, cv::Scalar(value, value / 2, 255 - value));
  cv::circle(frame, {cols / 2, rows / 2}, rows / 4, cv::Scalar(255, 255, 255), -1);
  return frame;
}

// A clock that only moves when the stream sleeps; every sleep is recorded.
struct FakeTiming {
  std::chrono::steady_clock::time_point now{};
  std::vector<double> sleeps;

  StreamTiming timing() {
    // Both callbacks hold a pointer to this object, so it must stay in place for as long as a
    // stream uses them.
    return {[this] { return now; },
            [this](std::chrono::duration<double> d) {
              sleeps.push_back(d.count());
              // The cast is required because a duration in double seconds does not convert
              // implicitly to the integer ticks of steady_clock. The unrounded value has already
              // been recorded, which lets tests compare sleeps with the constants exactly.
              now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
            }};
  }
};

// Frames handed out in order; the last one repeats. An empty Mat means "no display frame yet".
struct ScriptedSource {
  std::deque<cv::Mat> frames;
  // Starts as an empty Mat, so a source with no scripted frames reports no frame on every read.
  cv::Mat last;
  bool calibration = false;
  int mode_reads = 0;

  StreamFrameSource source() {
    // Returning a cv::Mat copies the header only. A repeated frame therefore keeps its pixel
    // buffer, and the cache can recognise it as the same frame.
    return {[this] {
              if (!frames.empty()) {
                last = frames.front();
                frames.pop_front();
              }
              return last;
            },
            [this] {
              ++mode_reads;
              return calibration;
            }};
  }
};

TEST(EncodeFrameToJpeg, EncodesWhatTheEncoderTakesAndRefusesTheRest) {
  struct Case {
    const char* name;
    cv::Mat frame;
    bool encodes;
  };
  const std::vector<Case> cases = {
      {"colour", test_frame(), true},
      {"grey", cv::Mat(20, 30, CV_8UC1, cv::Scalar(90)), true},
      {"empty", cv::Mat(), false},
      {"two channels", cv::Mat(20, 30, CV_8UC2, cv::Scalar(1, 2)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto jpeg = encode_frame_to_jpeg(c.frame);
    ASSERT_EQ(jpeg.has_value(), c.encodes);
    if (!c.encodes) continue;
    // Guards the two index reads below; without it a truncated result would be read out of bounds.
    ASSERT_GE(jpeg->size(), 4u);
    // Every JPEG begins with the start-of-image marker FF D8.
    EXPECT_EQ((*jpeg)[0], 0xFF);
    EXPECT_EQ((*jpeg)[1], 0xD8);
    const cv::Mat decoded = cv::imdecode(*jpeg, cv::IMREAD_UNCHANGED);
    // Only the dimensions are compared, because JPEG is lossy and the pixels do not come back
    // unchanged.
    EXPECT_EQ(decoded.size(), c.frame.size());
  }
}

TEST(EncodeFrameToJpeg, LowerQualityGivesFewerBytes) {
  cv::Mat noisy(120, 160, CV_8UC3);
  // Random pixels compress badly, so the quality setting makes a clear difference in size. A flat
  // image could give nearly equal sizes.
  cv::randu(noisy, 0, 255);
  EXPECT_LT(encode_frame_to_jpeg(noisy, 20)->size(), encode_frame_to_jpeg(noisy, 90)->size());
}

TEST(MjpegPart, HasTheBoundaryOneHeaderTheImageAndAClosingLineBreak) {
  const auto jpeg = *encode_frame_to_jpeg(test_frame());
  const std::string part = make_mjpeg_part(jpeg.data(), jpeg.size());
  // The 2 is the closing CR LF after the image.
  ASSERT_EQ(part.size(), HEADER.size() + jpeg.size() + 2);
  EXPECT_EQ(part.substr(0, HEADER.size()), HEADER);
  EXPECT_EQ(part.substr(part.size() - 2), "\r\n");
  EXPECT_EQ(part.substr(HEADER.size(), jpeg.size()), std::string(jpeg.begin(), jpeg.end()));
  EXPECT_EQ(part.find("Content-Length"), std::string::npos);
}

TEST(MjpegStream, WaitsForTheFirstFrameThenPacesEveryPart) {
  FakeTiming clock;
  ScriptedSource script;
  // Three empty reads cost three polls, the fourth read gives the first part and the fifth gives
  // the second.
  script.frames = {cv::Mat(), cv::Mat(), cv::Mat(), test_frame(10), test_frame(20)};
  StreamOptions options;
  options.cache = std::make_shared<MjpegPartCache>();
  options.timing = clock.timing();
  MjpegStream stream(script.source(), options);

  const Part first = stream.next_chunk();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->substr(0, HEADER.size()), HEADER);
  // No frame delay appears in this list: the first part goes out as soon as a frame is there.
  EXPECT_EQ(clock.sleeps, (std::vector<double>{STREAM_NO_FRAME_POLL_S, STREAM_NO_FRAME_POLL_S, STREAM_NO_FRAME_POLL_S}));

  // Cleared so that the next check sees only what the second call sleeps. The pacing pause belongs
  // to the start of that call, not to the end of the first.
  clock.sleeps.clear();
  const Part second = stream.next_chunk();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(clock.sleeps, (std::vector<double>{application::STREAM_FRAME_DELAY}));
  EXPECT_EQ(stream.frames_sent(), 2u);
}

TEST(MjpegStream, PollNeverWaitsButTellsHowLongToWait) {
  FakeTiming clock;
  ScriptedSource script;
  script.frames = {cv::Mat(), test_frame(10), cv::Mat(8, 8, CV_8UC2, cv::Scalar(1, 1)), test_frame(20)};
  StreamOptions options;
  // Polling never moves the fake clock, so with any positive window the part of the first image
  // would still be young and would be served in place of the two-channel frame. A window of zero
  // forces an encoding attempt for each frame.
  options.cache = std::make_shared<MjpegPartCache>(0.0);
  options.timing = clock.timing();
  MjpegStream stream(script.source(), options);
  struct Expected {
    bool part;
    double wait;
  };
  // The wait belongs to the step just made: the short poll interval when there was no frame, the
  // normal frame delay after a part and also after a failed encoding.
  const Expected steps[] = {{false, STREAM_NO_FRAME_POLL_S},
                            {true, application::STREAM_FRAME_DELAY},
                            {false, application::STREAM_FRAME_DELAY},  // the frame cannot be encoded
                            {true, application::STREAM_FRAME_DELAY}};
  for (const auto& expected : steps) {
    const auto step = stream.poll();
    EXPECT_EQ(static_cast<bool>(step.part), expected.part);
    EXPECT_EQ(step.wait.count(), expected.wait);
    EXPECT_FALSE(step.ended);
  }
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_EQ(stream.frames_sent(), 2u);
}

TEST(MjpegStream, WarnsEveryHundredConsecutiveMissesAndLogsItsLifeCycle) {
  support::LogCapture logs("application.video.streamer");
  FakeTiming clock;
  ScriptedSource script;
  // 250 misses pass the marks 100 and 200 but stop short of 300, so exactly two warnings are due.
  script.frames.assign(250, cv::Mat());
  script.frames.push_back(test_frame());
  {
    StreamOptions options;
    options.cache = std::make_shared<MjpegPartCache>();
    options.timing = clock.timing();
    MjpegStream stream(script.source(), options);
    ASSERT_TRUE(stream.next_chunk());
    EXPECT_EQ(logs.messages(level::warn, "[STREAM]"),
              (std::vector<std::string>{"[STREAM] No frame available, null_count=100",
                                        "[STREAM] No frame available, null_count=200"}));
  }
  // Read after the inner scope has closed, since the stop line comes when the stream is destroyed.
  const auto info = logs.messages(level::info);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info.front(), "Starting MJPEG stream");
  EXPECT_EQ(info.back(), "MJPEG stream stopped");
}

TEST(MjpegStream, ReadsTheCalibrationModeEveryTenPartsAndOffloadsOnlyThen) {
  FakeTiming clock;
  ScriptedSource script;
  script.calibration = true;
  script.frames = {test_frame()};
  int offloaded = 0;
  StreamOptions options;
  options.cache = std::make_shared<MjpegPartCache>();
  options.timing = clock.timing();
  // Encodes in place and only counts the calls. Ten parts of one repeating frame give ten calls,
  // so the executor is used for each part and not only for new frames.
  options.calibration_executor = [&](const std::function<Part()>& encode) {
    ++offloaded;
    return encode();
  };
  MjpegStream stream(script.source(), options);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(stream.next_chunk());
  EXPECT_EQ(offloaded, 10);
  script.calibration = false;  // seen at the 11th part (sent count 10)
  // These are parts 11 to 25, which cross the mode checks before parts 11 and 21.
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(stream.next_chunk());
  EXPECT_EQ(offloaded, 10);
  // Once at construction, then before parts 1, 11 and 21.
  EXPECT_EQ(script.mode_reads, 4);
}

TEST(MjpegPartCache, EncodesEachNewFrameOnceForAnyNumberOfViewers) {
  auto cache = std::make_shared<MjpegPartCache>();
  const cv::Mat frame_a = test_frame(40);
  const cv::Mat frame_b = test_frame(200);
  cv::Mat current = frame_a;
  // The source reads current by reference, so assigning another Mat to it switches the frame for
  // all five viewers at once.
  StreamFrameSource source{[&] { return current; }, [] { return false; }};
  FakeTiming clock;
  StreamOptions options;
  options.cache = cache;
  options.timing = clock.timing();

  std::vector<std::unique_ptr<MjpegStream>> viewers;
  for (int i = 0; i < 5; ++i) viewers.push_back(std::make_unique<MjpegStream>(source, options));
  std::vector<Part> parts;
  for (auto& viewer : viewers) parts.push_back(viewer->next_chunk());
  EXPECT_EQ(cache->encode_count(), 1u);
  // Compares pointers, not contents: the viewers must share one string rather than hold equal
  // copies.
  for (const auto& part : parts) EXPECT_EQ(part.get(), parts.front().get());

  current = frame_b;
  // Each viewer first sleeps its frame delay on the shared fake clock, which takes the cached part
  // past its window before frame_b is asked for.
  for (auto& viewer : viewers) EXPECT_NE(*viewer->next_chunk(), *parts.front());
  EXPECT_EQ(cache->encode_count(), 2u);

  // A copy of the pixels in a new buffer is a new frame.
  current = frame_b.clone();
  viewers.front()->next_chunk();
  EXPECT_EQ(cache->encode_count(), 3u);
}

TEST(MjpegPartCache, ServesAYoungPartForANewerFrameAndEncodesOnceTheWindowHasPassed) {
  MjpegPartCache cache(0.030);
  const std::chrono::steady_clock::time_point t0{};
  const cv::Mat a = test_frame(10), b = test_frame(60), c = test_frame(110);
  const Part first = cache.part_for(a, application::JPEG_QUALITY, t0);
  // At 29 ms the part of frame a is still inside the 30 ms window, so the request for b gets the
  // very same object and nothing is encoded.
  EXPECT_EQ(cache.part_for(b, application::JPEG_QUALITY, t0 + 29ms).get(), first.get());
  EXPECT_EQ(cache.encode_count(), 1u);
  // At exactly 30 ms the window is over: a part is reused only while its age is strictly below the
  // limit.
  const Part later = cache.part_for(b, application::JPEG_QUALITY, t0 + 30ms);
  EXPECT_NE(*later, *first);
  EXPECT_EQ(cache.encode_count(), 2u);
  // Another quality is never served from the cache.
  EXPECT_NE(*cache.part_for(b, 90, t0 + 31ms), *later);
  EXPECT_EQ(cache.encode_count(), 3u);
  // Nor is a failed encoding kept.
  EXPECT_FALSE(cache.part_for(cv::Mat(4, 4, CV_8UC2), 90, t0 + 100ms));
  EXPECT_EQ(cache.part_for(c, 90, t0 + 101ms)->size() > 0, true);
  // Frame a, frame b, b at quality 90, the failed two-channel frame and c make five. Failed
  // attempts count too.
  EXPECT_EQ(cache.encode_count(), 5u);
}

TEST(MjpegStream, EndsWhenTheViewerLeavesOrTheSourceFails) {
  FakeTiming clock;
  StreamOptions options;
  options.cache = std::make_shared<MjpegPartCache>();
  options.timing = clock.timing();
  const cv::Mat frame = test_frame();

  {  // the sink refuses the third part
    int written = 0;
    generate_mjpeg_stream({[&] { return frame; }, [] { return false; }},
                          [&](std::string_view part) {
                            EXPECT_EQ(part.substr(0, HEADER.size()), HEADER);
                            // Returning false ends the stream. The refused part is still counted,
                            // so written ends at 3.
                            return ++written < 3;
                          },
                          options);
    EXPECT_EQ(written, 3);
  }
  {  // stopped while waiting for a first frame
    int polls = 0;
    MjpegStream stream({[] { return cv::Mat(); }, [] { return false; }}, options);
    // The callback is asked between polls and gives up on its fifth call. Without it an empty
    // source would keep this call waiting for good.
    EXPECT_FALSE(stream.next_chunk([&] { return ++polls < 5; }));
    // No callback this time: the call can return only because the stream remembers that it has
    // ended.
    EXPECT_FALSE(stream.next_chunk());
  }
  {  // a failing source ends the stream with its error
    support::LogCapture logs("application.video.streamer");
    MjpegStream stream({[]() -> cv::Mat { throw std::runtime_error("camera gone"); }, [] { return false; }},
                       options);
    EXPECT_FALSE(stream.next_chunk());
    EXPECT_EQ(logs.messages(level::err), std::vector<std::string>{"MJPEG stream error: camera gone"});
    EXPECT_FALSE(stream.next_chunk());
    // Still one error line, so the second call returned without reading the failing source again.
    EXPECT_EQ(logs.messages(level::err).size(), 1u);
  }
}

TEST(MjpegStream, AFrameThatCannotBeEncodedIsSkippedWithAPause) {
  support::LogCapture logs("application.video.streamer");
  FakeTiming clock;
  ScriptedSource script;
  script.frames = {cv::Mat(8, 8, CV_8UC2, cv::Scalar(1, 1)), test_frame()};
  StreamOptions options;
  options.cache = std::make_shared<MjpegPartCache>();
  options.timing = clock.timing();
  MjpegStream stream(script.source(), options);
  ASSERT_TRUE(stream.next_chunk());
  EXPECT_EQ(logs.messages(level::warn), std::vector<std::string>{"[STREAM] Failed to encode frame to JPEG"});
  // One pause for the skipped frame and none before the first real part.
  EXPECT_EQ(clock.sleeps, std::vector<double>{application::STREAM_FRAME_DELAY});
  EXPECT_EQ(stream.frames_sent(), 1u);
}

TEST(StreamSourceFrom, FollowsTheLiveState) {
  domain::StateManager state(domain::AppState::create_initial(domain::TargetConfig(32, 18, 10)));
  const StreamFrameSource source = stream_source_from(state);
  EXPECT_TRUE(source.latest_frame().empty());
  // The initial application state is in calibration mode, before anything has been set.
  EXPECT_TRUE(source.is_calibration_mode());
  const cv::Mat frame = test_frame();
  state.set(&domain::AppState::latest_frame, domain::share_frame(frame));
  state.set(&domain::AppState::calibration_mode, false);
  // Equal data pointers show that the frame is handed over without copying its pixels.
  EXPECT_EQ(source.latest_frame().data, frame.data);
  EXPECT_FALSE(source.is_calibration_mode());
}

}  // namespace
}  // namespace quelzo::application::video
