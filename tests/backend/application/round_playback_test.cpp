/*
 * Runs RoundPlayback on real files in a temporary directory, with a transcoder that stops halfway
 * until the test lets it go. A play request is answered through a callback with a finished file, a
 * growing one or a refusal. While the transcoder waits on its own thread, a test can inspect the
 * growing video, ask for it again or delete the recording; release then lets the run complete or
 * fail. The end of a run is polled for through the view of the growing video.
 */
#include "quelzo/application/round_playback.hpp"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quelzo::application {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The recordings on disk, plainly.
struct Files final : RecordingFiles {
  void create_directories(const fs::path& dir) override { fs::create_directories(dir); }
  std::uint64_t free_space_bytes(const fs::path& dir) override { return fs::space(dir).available; }
  void write_text(const fs::path& file, const std::string& text) override { std::ofstream(file) << text; }
  std::string read_text(const fs::path& file) override {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot open " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Empty, as is file_names: these tests name their match and round directly and need no listing.
  std::vector<std::string> subdirectories(const fs::path&) override { return {}; }
  bool is_file(const fs::path& file) override { return fs::is_regular_file(file); }
  // symlink_status does not follow links, so a symbolic link to a directory does not count as a
  // real one.
  bool is_real_directory(const fs::path& dir) override { return fs::is_directory(fs::symlink_status(dir)); }
  void remove_all(const fs::path& dir) override { fs::remove_all(dir); }
  void rename(const fs::path& from, const fs::path& to) override { fs::rename(from, to); }
  void remove_file(const fs::path& file) override { fs::remove(file); }
  std::vector<std::string> file_names(const fs::path&) override { return {}; }
  std::int64_t modified_ns(const fs::path&) override { return 0; }
};

// A transcoder that writes a header and one part, then waits to be let go; it fails when told to.
struct GatedTranscoder {
  void operator()(const fs::path& source, const fs::path& target, const std::vector<std::int64_t>& keep,
                  TranscodeProgress& progress) {
    {
      // Two runs can be at this one gate at the same time, so the bookkeeping is changed under the
      // lock.
      std::lock_guard lock(mutex);
      ++runs;
      sources.push_back(source);
      kept = keep;
    }
    // The stream is a temporary that closes at the end of the statement, so the 9 bytes of
    // "HEADfirst" are in the file before they are reported as written.
    std::ofstream(target) << "HEADfirst";
    progress.header("HEAD");
    progress.written(9);
    std::unique_lock lock(mutex);
    // Waiting gives up the mutex, so release can take it. let_go is not reset, nor is failure, so
    // a run started after release passes straight through and ends the same way.
    changed.wait(lock, [this] { return let_go; });
    if (!failure.empty()) throw std::runtime_error(failure);
    // Adds 4 bytes, for 13 in all. If the directory has been deleted meanwhile, the stream fails
    // to open without throwing, and the run still goes on to its end.
    std::ofstream(target, std::ios::app) << "rest";
    progress.written(13);
  }
  // An empty reason lets the run complete; otherwise the run throws it. The reason is stored under
  // the lock before let_go, so a woken run sees both.
  void release(std::string why = {}) {
    std::lock_guard lock(mutex);
    failure = std::move(why);
    let_go = true;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool let_go = false;
  std::string failure;
  int runs = 0;
  std::vector<fs::path> sources;
  // The frames to keep as given to the latest run; each run overwrites them.
  std::vector<std::int64_t> kept;
};

class RoundPlaybackTest : public ::testing::Test {
 protected:
  // Sets up match m1 with video and metadata for round 1. The summary also lists round 2, which
  // has no files until a test writes them.
  RoundPlaybackTest() {
    dir = tmp.path() / "m1";
    fs::create_directories(dir);
    std::ofstream(dir / "round_01.avi") << "original";
    // The one shot is reported on frame 100, which the transcoder must receive as index 99 in its
    // list of frames to keep.
    std::ofstream(dir / "round_01_metadata.json")
        << R"({"fps": 210.0, "width": 640, "height": 360, "total_frames": 420,
              "detections": [{"frame_number": 100, "timestamp": 1.5, "position": {"x": 1, "y": 2}, "score": 9}]})";
    std::ofstream(dir / "match_metadata.json") << R"({"match_id": "m1", "rounds": [{"round_number": 1}, {"round_number": 2}]})";
  }
  RoundPlayback make(std::size_t max = 2) {
    // GatedTranscoder holds a mutex and cannot be copied, so the lambda reaches the fixture's gate
    // through this. The fixture therefore has to outlive the playback.
    return RoundPlayback({.recordings_dir = tmp.path(),
                          .files = std::make_shared<Files>(),
                          .transcode = [this](const fs::path& s, const fs::path& t, const std::vector<std::int64_t>& k,
                                              TranscodeProgress& p) { gate(s, t, k, p); },
                          .max_transcodes = max});
  }
  // What play hands over, waited for.
  static PlayableRound played(RoundPlayback& playback, const RecordedRound& round) {
    // A promise cannot be copied. Sharing it keeps the callback copyable and the promise alive for
    // as long as the callback exists.
    auto promise = std::make_shared<std::promise<PlayableRound>>();
    auto answer = promise->get_future();
    playback.play(round, [promise](PlayableRound p) { promise->set_value(std::move(p)); });
    EXPECT_EQ(answer.wait_for(10s), std::future_status::ready);
    return answer.get();
  }
  // Polls for about 5 seconds, 1000 times 5 ms, and returns silently when the time is up, so
  // callers check the outcome afterwards.
  static void wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  }

  support::TempDir tmp;
  fs::path dir;
  GatedTranscoder gate;
};

TEST_F(RoundPlaybackTest, ViewersAtOnceShareOneTranscodeThatGrowsAndIsThenServedFromTheCache) {
  RoundPlayback playback = make();
  const auto round = playback.find_round("m1", 1);
  ASSERT_TRUE(round);
  // The gate is still closed, so this run cannot finish before the second request, which has to
  // join it.
  const PlayableRound first = played(playback, *round);
  const PlayableRound second = played(playback, *round);
  ASSERT_TRUE(first.growing);
  EXPECT_EQ(first.growing, second.growing);
  EXPECT_EQ(first.growing->header(), "HEAD");
  EXPECT_EQ(first.growing->view().written, 9u);
  EXPECT_EQ(first.growing->file(), dir / "round_01.webm.part");
  EXPECT_FALSE(fs::exists(dir / "round_01.webm")) << "nothing unfinished under the cache's name";
  EXPECT_EQ(gate.kept, std::vector<std::int64_t>{99});  // the frame the shot was reported on

  gate.release();
  wait_for([&] { return first.growing->view().state == RoundTranscode::State::DONE; });
  EXPECT_EQ(first.growing->view().written, 13u);
  // Asked again after the end of the run, play hands over the finished file, and the run count
  // below stays at 1.
  const PlayableRound later = played(playback, *round);
  ASSERT_TRUE(later.finished);
  EXPECT_EQ(*later.finished, dir / "round_01.webm");
  EXPECT_FALSE(fs::exists(dir / "round_01.webm.part"));
  EXPECT_EQ(gate.runs, 1);
  EXPECT_EQ((*playback.list_rounds("m1"))["rounds"][0]["video"], nlohmann::ordered_json({{"ready", true}, {"error", nullptr}}));
}

TEST_F(RoundPlaybackTest, AFailedTranscodeLeavesNothingSaysWhyAndIsTriedAgain) {
  RoundPlayback playback = make();
  const auto round = playback.find_round("m1", 1);
  const PlayableRound first = played(playback, *round);
  gate.release("round_01.avi: frame 3 is damaged");
  wait_for([&] { return first.growing->view().state == RoundTranscode::State::FAILED; });
  EXPECT_EQ(first.growing->view().error, "round_01.avi: frame 3 is damaged");
  EXPECT_FALSE(fs::exists(dir / "round_01.webm.part"));
  EXPECT_FALSE(fs::exists(dir / "round_01.webm"));
  EXPECT_EQ((*playback.list_rounds("m1"))["rounds"][0]["video"]["error"], "round_01.avi: frame 3 is damaged");
  EXPECT_TRUE(fs::exists(dir / "round_01.avi")) << "the original stays";

  // The gate is already open with the same failure, so this run does not wait; what counts is that
  // a new one was started.
  played(playback, *round);
  EXPECT_EQ(gate.runs, 2);
}

TEST_F(RoundPlaybackTest, ARecordingDeletedWhileItsVideoIsMadeIsNotBroughtBack) {
  RoundPlayback playback = make();
  const PlayableRound first = played(playback, *playback.find_round("m1", 1));
  // The run is waiting at the gate with its partial file written, so the directory disappears from
  // under it.
  fs::remove_all(dir);
  gate.release();
  wait_for([&] { return first.growing->view().state != RoundTranscode::State::RUNNING; });
  EXPECT_EQ(first.growing->view().error, RECORDING_NOT_FOUND);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(RoundPlaybackTest, OnlyPlainNamesAndRecordedRoundsAreFoundAndTranscodesAreBounded) {
  // Round 2 gets a video but no metadata, and m2 a video but no summary. The first is listed
  // without shots; the second can be played but not listed.
  std::ofstream(dir / "round_02.avi") << "original";
  fs::create_directories(tmp.path() / "m2");
  std::ofstream(tmp.path() / "m2" / "round_01.avi") << "original";
  RoundPlayback playback = make(/*max=*/2);
  // The pairs cover names that leave or denote the recordings directory, rounds without a video
  // and an unknown match.
  for (const auto& [id, n] : std::vector<std::pair<std::string, int>>{{"", 1}, {".", 1}, {"..", 1}, {"m1/..", 1}, {"../m1", 1}, {"m1", 0}, {"m1", 3}, {"m9", 1}})
    EXPECT_FALSE(playback.find_round(id, n)) << id << " " << n;
  EXPECT_FALSE(playback.list_rounds("../m1"));
  EXPECT_FALSE(playback.list_rounds("m2")) << "no summary: not a finished recording";
  const auto rounds = playback.list_rounds("m1");
  ASSERT_TRUE(rounds);
  ASSERT_EQ((*rounds)["rounds"].size(), 2u);
  EXPECT_EQ((*rounds)["rounds"][0]["detections"][0]["score"], 9);
  EXPECT_EQ((*rounds)["rounds"][1]["detections"], nlohmann::ordered_json::array()) << "no metadata: no shots";

  // Both runs stay at the gate and fill the two places, so the third request is refused without
  // starting a run.
  played(playback, *playback.find_round("m1", 1));
  played(playback, *playback.find_round("m1", 2));
  const PlayableRound third = played(playback, *playback.find_round("m2", 1));
  EXPECT_EQ(third.refusal, PlayableRound::Refusal::BUSY);
  EXPECT_EQ(gate.runs, 2);
  // Without this the two runs would wait at the gate for good.
  gate.release();
}

}  // namespace
}  // namespace quelzo::application
