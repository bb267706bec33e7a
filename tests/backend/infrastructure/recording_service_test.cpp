/*
 * Drives a RecordingService over a real temporary directory and checks what it leaves there: round
 * videos, metadata files, match summaries and log lines. The Recorder fixture builds the service
 * on the ports of recording_ports, with the clock and the disk measurement replaced so that times
 * and free space are exact. The usual order is enable, start a match, start a round, hand over
 * frames and detections, stop the round, finalise the match. Other tests leave that path on
 * purpose, with a slow encoder, a filling disk, files as a kill leaves them, or match ids that are
 * no plain names.
 */
#include "quelzo/infrastructure/recording_files.hpp"

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "quelzo/infrastructure/video/video_reader.hpp"
#include "quelzo/infrastructure/video/video_writer.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quelzo::infrastructure {
namespace {
namespace fs = std::filesystem;
namespace level = spdlog::level;
using application::RecordingService;

constexpr std::uint64_t MB = 1024 * 1024;
// The fraction of 123'456'000 ns is 123456 microseconds, which is why the clock's times in the
// expected JSON end in .123456: whole seconds are added to it and the fraction stays.
constexpr std::int64_t START_NS = 1'740'837'909'123'456'000;  // 2025-03-01T14:05:09.123456

// The real directory, with the free space the test sets (absent: measuring fails).
class Disk : public RecordingDirectory {
 public:
  // Adds one byte less than a full MB, so the service has to round down to report the number the
  // test set. With free_mb at 999 the result is 1000 * MB - 1 bytes, a single byte short of the
  // 1000 MB minimum, and must still count as too little.
  std::uint64_t free_space_bytes(const fs::path&) override {
    const std::int64_t mb = free_mb.load();
    if (mb < 0) throw std::runtime_error("no such volume");
    return static_cast<std::uint64_t>(mb) * MB + MB - 1;
  }
  // Atomic because a test changes it while the service's periodic disk check may be reading it
  // from another thread.
  std::atomic<std::int64_t> free_mb{50'000};
};

class StepClock : public application::WallClock {
 public:
  // Since each call moves time on by a second, the expected timestamps also count the service's
  // clock reads: the first gives 14:05:09, the second 14:05:10. An extra read anywhere in the
  // service shifts the later times and fails the exact comparisons.
  std::int64_t now_ns() override { return START_NS + 1'000'000'000 * ticks++; }  // one second a call
  std::atomic<std::int64_t> ticks{0};
};

// Keeps the keys in file order, which the tests compare through dump() and keys_of. A missing or
// malformed file makes parse throw, so the test fails there rather than on a later lookup.
nlohmann::ordered_json read_json(const fs::path& path) {
  std::ifstream in(path);
  return nlohmann::ordered_json::parse(in);
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& json) {
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  return keys;
}

// The number seeds the generator, so the same n gives the same noise again and different frames
// can be told apart after decoding. The Mat takes rows first: 48 by 64 here is the 64 wide, 48
// high that the rounds are started with. The upper bound 256 is exclusive, so bytes cover 0 to
// 255.
cv::Mat frame_of(int n) {
  cv::Mat frame(48, 64, CV_8UC3);
  cv::RNG(static_cast<std::uint64_t>(n)).fill(frame, cv::RNG::UNIFORM, 0, 256);
  return frame;
}

// The two positions differ on purpose, so the metadata shows which one was stored: shot_at(120,
// 88, ...) has a detected position of (117, 90), and the file must say 120 and 88.
domain::detection::Shot shot_at(int x, int y, int score, double timestamp) {
  domain::detection::Shot shot;
  shot.detected_position = {x - 3, y + 2};
  shot.adjusted_position = {x, y};
  shot.score = score;
  shot.timestamp = timestamp;
  return shot;
}

// The member order matters: dir is built from temp, and destruction runs backwards, so the service
// ends before the directory it writes into. The disk and the clock are shared with the service,
// which lets a test change the free space in the middle of a recording.
struct Recorder {
  support::TempDir temp;
  fs::path dir = temp.path() / "recordings";
  std::shared_ptr<Disk> disk = std::make_shared<Disk>();
  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  std::unique_ptr<RecordingService> service;

  // Frames come faster than a camera's here, so the codec is fixed rather than judged on the first second.
  explicit Recorder(std::chrono::milliseconds disk_check = std::chrono::milliseconds(1000),
                    application::VideoWriterFactory writers = {}, const std::string& codec = FFV1_CODEC) {
    // The recordings directory has to exist beforehand, because some tests put files in it
    // themselves and one checks that it stays empty.
    fs::create_directories(dir);
    application::RecordingPorts ports = recording_ports(dir, codec);
    ports.files = disk;
    ports.clock = clock;
    ports.disk_check_interval = disk_check;
    // An empty factory keeps the real writer that recording_ports supplied; a test passes its own
    // to control the encoder.
    if (writers) ports.open_writer = std::move(writers);
    service = std::make_unique<RecordingService>(std::move(ports));
  }
};

// Follows one round through the whole service and compares each output exactly. The clock is read
// four times on the way: match start at :09, round start at :10, round end at :11 and match end at
// :12.
TEST(RecordingService, RecordsARoundWithItsMetadataAndSumsUpTheMatch) {
  Recorder r;
  support::LogCapture log("application.recording_service");
  r.service->enable();
  r.service->start_match_recording("m1", "max_points_shots");
  EXPECT_EQ(r.service->current_match_id(), "m1");
  ASSERT_TRUE(r.service->start_round_recording("m1", 3, 64, 48));
  EXPECT_TRUE(r.service->is_recording());

  std::vector<cv::Mat> frames;
  for (int i = 0; i < 60; ++i) {
    frames.push_back(frame_of(i));
    r.service->record_frame(frames.back());
    // After frame index 56 the service has 57 frames, so this shot gets frame number 57. The
    // second shot, after the loop, gets 60.
    if (i == 56) r.service->record_detection(shot_at(120, 88, 9, 1740837910.5), r.service->frame_count());
  }
  r.service->record_detection(shot_at(5, 6, 0, 1740837911.25), r.service->frame_count());
  auto status = r.service->get_status();
  // The write rate depends on the machine, so just its type is checked and the key is removed
  // before the exact comparison of the rest.
  EXPECT_TRUE(status["bytes_per_second"].is_number_integer()) << status.dump();
  status.erase("bytes_per_second");
  EXPECT_EQ(status.dump(), R"({"enabled":true,"is_recording":true,"current_match_id":"m1","current_round_number":3,)"
                           R"("frame_count":60,"detections_count":2,"codec":"FFV1","free_disk_mb":50000,)"
                           R"("min_free_disk_mb":1000})");

  const auto summary = r.service->stop_round_recording();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->to_json().dump(),
            R"({"round_number":3,"video_file":"round_03.avi","total_frames":60,"total_detections":2})");
  EXPECT_FALSE(r.service->is_recording());
  // Stopping resets the counter, so the totals must be taken from the returned summary and not
  // from frame_count() afterwards.
  EXPECT_EQ(r.service->frame_count(), 0);
  EXPECT_TRUE(log.contains(level::info, "Round 3 recording stopped: 60 frames, 2 detections"));

  const fs::path match_dir = r.dir / "m1";
  // The round number is padded to two digits in file names, so round 3 gives round_03, while the
  // JSON keeps the plain number 3.
  const auto metadata = read_json(match_dir / "round_03_metadata.json");
  EXPECT_EQ(keys_of(metadata), (std::vector<std::string>{"match_id", "round_number", "started_at", "ended_at", "width",
                                                         "height", "fps", "codec", "total_frames", "detections",
                                                         "dropped_frames"}));
  EXPECT_EQ(metadata["match_id"], "m1");
  EXPECT_EQ(metadata["round_number"], 3);
  EXPECT_EQ(metadata["started_at"], "2025-03-01T14:05:10.123456+00:00");
  EXPECT_EQ(metadata["ended_at"], "2025-03-01T14:05:11.123456+00:00");
  EXPECT_EQ(metadata["width"], 64);
  EXPECT_EQ(metadata["height"], 48);
  // Compared as text, because 210 and 210.0 are equal as numbers and a change to an integer in the
  // file would pass unnoticed.
  EXPECT_EQ(metadata["fps"].dump(), "210.0");
  EXPECT_EQ(metadata["codec"], "FFV1");
  EXPECT_EQ(metadata["total_frames"], 60);
  EXPECT_EQ(metadata["dropped_frames"], 0);
  EXPECT_EQ(metadata["detections"].dump(),
            R"([{"frame_number":57,"timestamp":1740837910.5,"position":{"x":120,"y":88},"score":9},)"
            R"({"frame_number":60,"timestamp":1740837911.25,"position":{"x":5,"y":6},"score":0}])");
  std::ifstream raw(match_dir / "round_03_metadata.json");
  std::string text((std::istreambuf_iterator<char>(raw)), {});
  // The 22 characters are the opening brace and its newline (2), two spaces, the quoted key (10),
  // colon and space (2), the quoted value (4), then comma and newline (2).
  EXPECT_EQ(text.substr(0, 22), "{\n  \"match_id\": \"m1\",\n") << "two-space indentation";

  // Frame 57 of the video (counted from 0) is the first after the shot: the frames before it are the ones handed.
  cv::VideoCapture video((match_dir / "round_03.avi").string(), cv::CAP_FFMPEG);
  cv::Mat decoded;
  int read = 0;
  while (video.read(decoded)) {
    // The infinity norm is the largest difference of any channel of any pixel, so 0 demands that
    // the decoded frame is identical to the one handed over. This holds because the codec is
    // lossless.
    ASSERT_EQ(cv::norm(decoded, frames[read], cv::NORM_INF), 0) << "frame " << read;
    ++read;
  }
  EXPECT_EQ(read, 60);

  const auto finalized = r.service->finalize_match();
  ASSERT_TRUE(finalized);
  // output_dir is the match's directory and varies with the temporary path, so the expected text
  // is built here rather than written as a literal.
  EXPECT_EQ(finalized->to_json().dump(),
            nlohmann::ordered_json({{"match_id", "m1"}, {"total_rounds", 1}, {"output_dir", match_dir.string()}}).dump());
  EXPECT_FALSE(r.service->current_match_id());
  EXPECT_TRUE(log.contains(level::info, "Match recording finalized: m1 (1 rounds)"));
  const auto match = read_json(match_dir / "match_metadata.json");
  EXPECT_EQ(match.dump(), R"({"match_id":"m1","game_type":"max_points_shots","started_at":"2025-03-01T14:05:09.123456+00:00",)"
                          R"("ended_at":"2025-03-01T14:05:12.123456+00:00","total_rounds":1,"rounds":[{"round_number":3,)"
                          R"("video_file":"round_03.avi","total_frames":60,"total_detections":2}]})");
  // With the match gone, finalising again and stopping a round both give an empty result instead
  // of failing, so a caller may repeat them.
  EXPECT_FALSE(r.service->finalize_match()) << "no match left to finalise";
  EXPECT_FALSE(r.service->stop_round_recording());
}

// Neither round is stopped explicitly: the second start ends round 1 and finalising ends round 2,
// and both still count in the total.
TEST(RecordingService, StartingARoundWhileOneIsRecordedStopsItFirst) {
  Recorder r;
  r.service->enable();
  r.service->start_match_recording("m1", "warm_up");
  ASSERT_TRUE(r.service->start_round_recording("m1", 1, 64, 48));
  r.service->record_frame(frame_of(1));
  ASSERT_TRUE(r.service->start_round_recording("m1", 2, 64, 48));
  // Read straight after the second start returns, so the metadata of round 1 must already be
  // complete by then, not written at some later time.
  EXPECT_EQ(read_json(r.dir / "m1" / "round_01_metadata.json")["total_frames"], 1);
  EXPECT_TRUE(fs::exists(r.dir / "m1" / "round_02.avi"));
  EXPECT_EQ(r.service->frame_count(), 0);
  const auto finalized = r.service->finalize_match();
  ASSERT_TRUE(finalized);
  EXPECT_EQ(finalized->total_rounds, 2);
  EXPECT_TRUE(fs::exists(r.dir / "m1" / "round_02_metadata.json")) << "finalising stops the round being recorded";
}

// A refused start returns false, leaves no current round and no video, and keeps the match open so
// that a later round may still be tried. Each case gets a fresh Recorder, because arrange spoils
// the disk or the directory.
TEST(RecordingService, RefusesRoundsItCannotRecordAndChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(Recorder&)> arrange;
    std::string match_id;
    std::string line;  // what the refusal logs
  };
  const std::vector<Case> cases = {
      {"disabled", [](Recorder& r) { r.service->disable(); r.disk->free_mb = -1; }, "m1", ""},
      {"little free space", [](Recorder& r) { r.disk->free_mb = 999; }, "m1",
       "Recording skipped: only 999 MB free (minimum: 1000 MB)"},
      {"free space unknown", [](Recorder& r) { r.disk->free_mb = -1; }, "m1",
       "Failed to check disk space: no such volume"},
      {"another match", [](Recorder&) {}, "m2", "Match mismatch: expected m1, got m2"},
      {"directory cannot be created",
       [](Recorder& r) {
         // An ordinary file takes the place of the match directory, so no video can be opened
         // below it. The logged reason ends in a path that varies, which is why the expected line
         // stops at "at ".
         fs::remove_all(r.dir / "m1");
         std::ofstream(r.dir / "m1") << "a file where the directory goes";
       },
       "m1", "Failed to create video writer: Failed to open VideoWriter at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.service->enable();
    r.service->start_match_recording("m1", "warm_up");
    // Arranged after the match has started, so that the refusal comes from the round's own checks.
    // The log capture begins later still and leaves out the lines of the set-up.
    c.arrange(r);
    support::LogCapture log("application.recording_service");
    EXPECT_FALSE(r.service->start_round_recording(c.match_id, 1, 64, 48));
    EXPECT_FALSE(r.service->is_recording());
    EXPECT_EQ(r.service->get_status()["current_round_number"], nullptr);
    // In the last case m1 is a file; exists() then reports that the path below it is not found
    // rather than throwing.
    EXPECT_FALSE(fs::exists(r.dir / "m1" / "round_01.avi"));
    // An empty line means that the case makes no claim about the log, as for the disabled service.
    if (!c.line.empty()) {
      EXPECT_EQ(log.count_text(c.line), 1u) << c.line;
    }
    EXPECT_EQ(r.service->current_match_id(), "m1") << "the match goes on";
  }
}

// The codec setting's choice is the video's, and its metadata names it.
TEST(RecordingService, TheMetadataNamesTheCodecTheVideoIsWrittenIn) {
  Recorder r(std::chrono::milliseconds(1000), {}, FFVH_CODEC);
  r.service->enable();
  r.service->start_match_recording("m1", "warm_up");
  ASSERT_TRUE(r.service->start_round_recording("m1", 1, 64, 48));
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 5; ++i) {
    frames.push_back(frame_of(i));
    r.service->record_frame(frames.back());
  }
  EXPECT_EQ(r.service->get_status()["codec"], "FFVH");
  ASSERT_TRUE(r.service->stop_round_recording());
  EXPECT_EQ(read_json(r.dir / "m1" / "round_01_metadata.json")["codec"], "FFVH");
  cv::VideoCapture video((r.dir / "m1" / "round_01.avi").string(), cv::CAP_FFMPEG);
  // Asks the file itself for its codec, so the metadata is compared with what was really written
  // and not with the setting.
  EXPECT_EQ(static_cast<int>(video.get(cv::CAP_PROP_FOURCC)), cv::VideoWriter::fourcc('F', 'F', 'V', 'H'));
  cv::Mat decoded;
  for (const cv::Mat& frame : frames) {
    ASSERT_TRUE(video.read(decoded));
    EXPECT_EQ(cv::norm(decoded, frame, cv::NORM_INF), 0.0);
  }
}

// A service starts out disabled, so enable() is left out here. Starting a match is then ignored
// without an error, and free_disk_mb stays null even though the Disk could give a number.
TEST(RecordingService, DisabledTouchesNoDisk) {
  Recorder r;
  r.service->start_match_recording("m1", "warm_up");
  EXPECT_FALSE(r.service->current_match_id());
  EXPECT_FALSE(r.service->start_round_recording("m1", 1, 64, 48));
  EXPECT_TRUE(fs::is_empty(r.dir));
  EXPECT_EQ(r.service->get_status().dump(), R"({"enabled":false,"is_recording":false,"current_match_id":null,)"
                                             R"("current_round_number":null,"frame_count":0,"detections_count":0,)"
                                             R"("codec":null,"bytes_per_second":null,"free_disk_mb":null,)"
                                             R"("min_free_disk_mb":1000})");
}

// The check interval of 5 ms lets the periodic check notice the change quickly. The round had
// enough space when it started, so the stop can come from that check alone and not from the test.
TEST(RecordingService, StopsTheRoundWhenTheDiskFillsUp) {
  Recorder r(std::chrono::milliseconds(5));
  support::LogCapture log("application.recording_service");
  r.service->enable();
  r.service->start_match_recording("m1", "warm_up");
  ASSERT_TRUE(r.service->start_round_recording("m1", 1, 64, 48));
  r.service->record_frame(frame_of(1));
  r.disk->free_mb = 999;
  // Polls for up to 2000 * 5 ms, about ten seconds, so a loaded machine does not fail the test,
  // while a normal run leaves the loop as soon as the round ends.
  for (int i = 0; i < 2000 && r.service->is_recording(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(r.service->is_recording());
  EXPECT_EQ(r.service->current_match_id(), "m1") << "waits for the guard's stop to finish: it holds the lock";
  EXPECT_EQ(read_json(r.dir / "m1" / "round_01_metadata.json")["total_frames"], 1);
  EXPECT_TRUE(log.contains(level::warn, "Round 1 recording stopped: only 999 MB free (minimum: 1000 MB)"));
  r.service->record_frame(frame_of(2));  // the loop may still hand one over: nothing happens
  EXPECT_EQ(r.service->current_match_id(), "m1");
  // The round that was stopped for lack of space still belongs to the match and is counted in its
  // summary.
  EXPECT_EQ(r.service->finalize_match()->total_rounds, 1);
}

// The writer keeps only what it can encode; a shot's frame number counts the frames it kept.
TEST(RecordingService, DetectionsIndexTheFramesKeptWhenTheEncoderFallsBehind) {
  // The encoder's callbacks hold references to these four variables, so they are declared before
  // the Recorder and outlive the service and its writer.
  std::mutex mutex;
  std::condition_variable changed;
  bool go = false;
  int started = 0;
  // Holds each frame back until the test lets it go, then passes it to the real encoder, so the
  // resulting video can still be decoded and compared.
  struct SlowEncoder final : FrameEncoder {
    std::unique_ptr<FrameEncoder> real;
    std::function<void()> wait;
    void encode(const cv::Mat& frame) override {
      wait();
      real->encode(frame);
    }
    void finish() override { real->finish(); }
  };
  const auto open = [&](const fs::path& path, int width, int height, double fps,
                        const std::string& codec) -> std::unique_ptr<application::VideoWriter> {
    VideoWriterOptions options;
    // A frame takes 64 * 48 * 3 = 9216 bytes, so the limit of 18432 bytes gives room for exactly
    // two waiting frames.
    options.max_queued_bytes = 2 * 64 * 48 * 3;
    options.encoder = [&](const fs::path& p, const std::string& c, double f, cv::Size s) {
      auto encoder = std::make_unique<SlowEncoder>();
      encoder->real = open_round_video_encoder(p, c, f, s);
      encoder->wait = [&] {
        std::unique_lock lock(mutex);
        // Counted before waiting, so the test can tell that a frame has left the queue and is
        // inside the encoder. Once go is set, later frames pass without stopping.
        ++started;
        changed.notify_all();
        changed.wait(lock, [&] { return go; });
      };
      return encoder;
    };
    return create_video_writer(path, width, height, fps, codec, options);
  };
  Recorder r(std::chrono::milliseconds(1000), open);
  r.service->enable();
  r.service->start_match_recording("m1", "warm_up");
  ASSERT_TRUE(r.service->start_round_recording("m1", 1, 64, 48));
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 6; ++i) frames.push_back(frame_of(i));
  r.service->record_frame(frames[0]);
  {
    std::unique_lock lock(mutex);
    // Frame 0 must be in the encoder before more frames come. If it were still queued it would
    // take up one of the two places, and frame 2 would be dropped as well.
    changed.wait(lock, [&] { return started == 1; });
  }
  for (int i = 1; i < 5; ++i) r.service->record_frame(frames[i]);  // 1 and 2 queued, 3 and 4 dropped
  // Five frames were handed over but two were dropped, so frame_count() is 3 here and the shot
  // points at the third frame of the video, not at a fifth that does not exist.
  r.service->record_detection(shot_at(10, 10, 7, 1.0), r.service->frame_count());
  {
    std::lock_guard lock(mutex);
    // Set under the mutex so that the encoder cannot miss the change between testing go and
    // starting to wait. It has to come before the stop, which needs the queued frames to be
    // encoded.
    go = true;
  }
  changed.notify_all();
  ASSERT_TRUE(r.service->stop_round_recording());
  const auto metadata = read_json(r.dir / "m1" / "round_01_metadata.json");
  EXPECT_EQ(metadata["total_frames"], 3);
  EXPECT_EQ(metadata["dropped_frames"], 2);
  EXPECT_EQ(metadata["detections"][0]["frame_number"], 3);
  cv::VideoCapture video((r.dir / "m1" / "round_01.avi").string(), cv::CAP_FFMPEG);
  cv::Mat decoded;
  // The kept frames are 0, 1 and 2 in their order, and the read after the loop must fail because
  // nothing else was written.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(video.read(decoded));
    EXPECT_EQ(cv::norm(decoded, frames[i], cv::NORM_INF), 0) << "frame " << i;
  }
  EXPECT_FALSE(video.read(decoded));
}

// Each finalised match reads the clock twice, so "older" runs from :09 to :10 and "newer" from :11
// to :12. The newest start comes first, and an entry without a start comes last.
TEST(RecordingService, ListsFinalisedMatchesNewestFirst) {
  Recorder r;
  r.service->enable();
  for (const char* id : {"older", "newer"}) {
    r.service->start_match_recording(id, "warm_up");
    r.service->finalize_match();
  }
  r.service->start_match_recording("unfinished", "warm_up");  // its directory exists, without a summary
  fs::create_directories(r.dir / "broken");
  // A summary that cannot be parsed costs one warning and its own entry; the other matches are
  // still listed.
  std::ofstream(r.dir / "broken" / "match_metadata.json") << "{not json";
  fs::create_directories(r.dir / "sparse");
  // Missing fields do not hide a match: they are listed as null, the round count as 0 and
  // interrupted as false.
  std::ofstream(r.dir / "sparse" / "match_metadata.json") << R"({"match_id": "sparse"})";
  support::LogCapture log("application.recording_service");

  const auto list = r.service->list_recordings();
  std::vector<std::string> lines;
  for (const auto& entry : list) lines.push_back(entry.dump());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"match_id":"newer","game_type":"warm_up","started_at":"2025-03-01T14:05:11.123456+00:00",)"
                       R"("ended_at":"2025-03-01T14:05:12.123456+00:00","total_rounds":0,"interrupted":false})",
                       R"({"match_id":"older","game_type":"warm_up","started_at":"2025-03-01T14:05:09.123456+00:00",)"
                       R"("ended_at":"2025-03-01T14:05:10.123456+00:00","total_rounds":0,"interrupted":false})",
                       R"({"match_id":"sparse","game_type":null,"started_at":null,"ended_at":null,"total_rounds":0,)"
                       R"("interrupted":false})"}));
  EXPECT_EQ(log.count_prefix(level::warn, "Failed to read metadata from " + (r.dir / "broken" / "match_metadata.json").string() + ": "), 1u);

  fs::remove_all(r.dir);
  EXPECT_TRUE(r.service->list_recordings().empty()) << "a missing recordings directory lists nothing";
}

// The frames a full decode of the file gives before it stops.
std::int64_t decodable_frames(const fs::path& video) {
  // Opened outside the try, so a file that cannot be opened at all fails the test instead of
  // passing for a video of no frames.
  VideoFileReader reader(video);
  std::int64_t frames = 0;
  // A damaged file may end in a plain end of stream or in an error. Both count the frames read up
  // to that point.
  try {
    for (cv::Mat frame; reader.read(frame);) ++frames;
  } catch (const VideoReadError&) {
  }
  return frames;
}

// A process killed while recording: the round being written has no metadata and its match no summary. The next
// service over the same folder rebuilds both from the files, keeps the whole frames of a cut video, lists the
// matches as interrupted and leaves a file that is no video as it is.
TEST(RecordingService, RebuildsTheRoundsOfAKilledRecordingAndListsThemInterrupted) {
  Recorder r;
  r.service->enable();
  r.service->start_match_recording("killed", "warm_up");
  ASSERT_TRUE(r.service->start_round_recording("killed", 1, 64, 48));
  for (int i = 0; i < 20; ++i) r.service->record_frame(frame_of(i));
  ASSERT_TRUE(r.service->stop_round_recording());
  // Round 2 as a kill leaves it: what the writer had handed to the file, without its index.
  const fs::path killed = r.dir / "killed" / "round_02.avi";
  {
    auto writer = create_video_writer(r.dir / "killed" / "whole.avi", 64, 48, 210.0, FFV1_CODEC);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(writer->write(frame_of(i)));
    while (writer->frames_written() < 40) std::this_thread::yield();
    // Copied while the writer is still open, since release() would complete the file and there
    // would be nothing to rebuild. The wait before it makes sure that the 40 frames have been
    // through the encoder.
    fs::copy_file(r.dir / "killed" / "whole.avi", killed);
    writer->release();
    fs::remove(r.dir / "killed" / "whole.avi");
  }
  // A whole video cut in the middle of a frame, and a file that is no video.
  fs::create_directories(r.dir / "cut");
  {
    auto writer = create_video_writer(r.dir / "cut" / "round_01.avi", 64, 48, 210.0, FFV1_CODEC);
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(writer->write(frame_of(i)));
    ASSERT_EQ(writer->release(), 30);
  }
  // Half the size plus a few bytes keeps the start of the file readable and loses its end,
  // whatever size the codec produced.
  fs::resize_file(r.dir / "cut" / "round_01.avi", fs::file_size(r.dir / "cut" / "round_01.avi") / 2 + 7);
  fs::create_directories(r.dir / "garbage");
  std::ofstream(r.dir / "garbage" / "round_01.avi") << "not a video";
  const std::int64_t killed_frames = decodable_frames(killed);
  const std::int64_t cut_frames = decodable_frames(r.dir / "cut" / "round_01.avi");
  // These bounds check the set-up itself: both files must have lost frames yet keep enough of
  // them, or the comparisons below would prove little.
  ASSERT_GT(killed_frames, 10);
  ASSERT_LT(killed_frames, 40);
  ASSERT_GT(cut_frames, 5);
  ASSERT_LT(cut_frames, 30);

  support::LogCapture log("application.recording_service");
  // A second service on the same directory with its own ports, as after a restart. It knows
  // nothing of the first one's state and has just the files to go by.
  RecordingService next(recording_ports(r.dir, FFV1_CODEC));
  // The 2 comes from killed and cut, with one round each to rebuild. Round 1 of killed already has
  // its metadata, and the garbage file adds nothing.
  EXPECT_EQ(next.rebuild_interrupted_recordings(), 2);

  const auto round = read_json(r.dir / "killed" / "round_02_metadata.json");
  // Compared with a round that was stopped normally, dropped_frames is absent and duration_seconds
  // and interrupted are added.
  EXPECT_EQ(keys_of(round), (std::vector<std::string>{"match_id", "round_number", "started_at", "ended_at", "width",
                                                      "height", "fps", "codec", "total_frames", "detections",
                                                      "duration_seconds", "interrupted"}));
  EXPECT_EQ(round["match_id"], "killed");
  EXPECT_EQ(round["round_number"], 2);
  EXPECT_EQ(round["width"], 64);
  EXPECT_EQ(round["height"], 48);
  EXPECT_EQ(round["fps"].dump(), "210.0");
  EXPECT_EQ(round["codec"], "FFV1");
  EXPECT_EQ(round["total_frames"], killed_frames);
  EXPECT_EQ(round["detections"], nlohmann::ordered_json::array());
  // The length is worked out from the readable frames and the frame rate; 21 frames, for example,
  // would give 21 / 210 = 0.1 seconds.
  EXPECT_DOUBLE_EQ(round["duration_seconds"].get<double>(), static_cast<double>(killed_frames) / 210.0);
  EXPECT_EQ(round["interrupted"], true);
  // Both times have the same fixed-width format, so comparing them as text orders them by time.
  EXPECT_LT(round["started_at"].get<std::string>(), round["ended_at"].get<std::string>());
  EXPECT_EQ(read_json(r.dir / "cut" / "round_01_metadata.json")["total_frames"], cut_frames);

  const auto match = read_json(r.dir / "killed" / "match_metadata.json");
  // The game type is kept in the match summary alone, which was never written, so it cannot be
  // recovered and becomes null.
  EXPECT_EQ(match["game_type"], nullptr);
  EXPECT_EQ(match["started_at"], "2025-03-01T14:05:10.123456+00:00") << "the first round's start";
  EXPECT_EQ(match["ended_at"], round["ended_at"]);
  EXPECT_EQ(match["rounds"].dump(),
            R"([{"round_number":1,"video_file":"round_01.avi","total_frames":20,"total_detections":0},)"
            R"({"round_number":2,"video_file":"round_02.avi","total_frames":)" + std::to_string(killed_frames) +
                R"(,"total_detections":0}])");
  EXPECT_EQ(match["interrupted"], true);

  // Keyed by match id, so the checks do not depend on the order of the list.
  std::map<std::string, nlohmann::ordered_json> listed;
  for (const auto& entry : next.list_recordings()) listed[entry["match_id"]] = entry;
  ASSERT_EQ(listed.size(), 2u) << "the file that is no video is not listed";
  EXPECT_EQ(listed["killed"]["total_rounds"], 2);
  EXPECT_EQ(listed["killed"]["interrupted"], true);
  EXPECT_EQ(listed["cut"]["interrupted"], true);

  const std::string garbage = (r.dir / "garbage" / "round_01.avi").string();
  EXPECT_EQ(log.count_prefix(level::warn, "Interrupted round video left as it is, it cannot be read: " + garbage), 1u);
  EXPECT_EQ(fs::file_size(garbage), 11u) << "never removed nor changed";
  EXPECT_FALSE(fs::exists(r.dir / "garbage" / "round_01_metadata.json"));
  // The metadata written by the first run marks the rounds as done. The unreadable file is still
  // there and still does not count.
  EXPECT_EQ(next.rebuild_interrupted_recordings(), 0) << "once rebuilt, a round is left alone";
}

// A match may be deleted just by the plain name of a real directory directly inside the recordings
// directory. The service is not enabled here, so deleting works while recording is off.
TEST(RecordingService, DeletesOnlyAMatchDirectoryInside) {
  Recorder r;
  const fs::path outside = r.temp.path() / "outside";
  fs::create_directories(outside / "keep");
  std::ofstream(outside / "keep" / "file") << "precious";
  fs::create_directories(r.dir / "m1" / "inner");
  std::ofstream(r.dir / "m1" / "round_01.avi") << "video";
  // This link lies inside the match that does get deleted: the link must go with it, while the
  // files it points to stay.
  fs::create_directory_symlink(outside, r.dir / "m1" / "inner" / "link");
  fs::create_directory_symlink(outside, r.dir / "link");
  fs::create_directories(r.dir / "a" / "b");
  std::ofstream(r.dir / "file") << "not a directory";

  struct Case {
    std::string match_id;
    bool deleted;
  };
  // "." and "" would mean the recordings directory itself, and a/b exists but lies one level too
  // deep. m1 comes last, so the refused ids are tried with everything still in place.
  for (const Case& c : {Case{"..", false}, Case{".", false}, Case{"", false}, Case{"a/b", false},
                        Case{"../outside", false}, Case{outside.string(), false}, Case{"link", false},
                        Case{"file", false}, Case{"missing", false}, Case{"a\\b", false}, Case{"m1", true}}) {
    SCOPED_TRACE(c.match_id);
    EXPECT_EQ(r.service->delete_recording(c.match_id), c.deleted);
    EXPECT_TRUE(fs::exists(outside / "keep" / "file"));
    EXPECT_TRUE(fs::is_directory(r.dir / "a" / "b"));
    EXPECT_TRUE(fs::is_symlink(r.dir / "link"));
    EXPECT_TRUE(fs::exists(r.dir / "file"));
  }
  EXPECT_FALSE(fs::exists(r.dir / "m1"));
  EXPECT_TRUE(fs::exists(r.dir));
}

// The service is enabled, so the refusal is due to the id alone. It shows as the absence of a
// current match, not as an error.
TEST(RecordingService, RefusesAMatchIdThatIsNoPlainName) {
  Recorder r;
  r.service->enable();
  for (const char* id : {"../escape", "a/b", ".."}) {
    SCOPED_TRACE(id);
    r.service->start_match_recording(id, "warm_up");
    EXPECT_FALSE(r.service->current_match_id());
  }
  // "../escape" would have ended up beside the recordings directory, so that is the place to look
  // for it.
  EXPECT_FALSE(fs::exists(r.temp.path() / "escape"));
  EXPECT_FALSE(fs::exists(r.dir / "a"));
}

}  // namespace
}  // namespace quelzo::infrastructure
