// A backend killed in the middle of a match, on the real binary: the next start on the same data folder closes the
// match with the shots it stored and says so, and lists the round video it was recording as interrupted; a second
// backend on a folder still in use leaves its games alone.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quelzo/infrastructure/video/video_reader.hpp"
#include "route_calls.hpp"
#include "support/temp_dir.hpp"

namespace quelzo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct StoredMatch {
  std::string status;
  int shots = 0;
  int points = 0;
  json final_score;
};

StoredMatch stored(BackendProcess& backend, const std::string& match_id) {
  const json details = call(backend, "GET", "/api/matches/" + match_id);
  StoredMatch match{details["status"], 0, 0, details["final_score"]};
  for (const auto& round : details["rounds"])
    for (const auto& shot : round["shots"]) {
      ++match.shots;
      match.points += shot["points"].get<int>();
    }
  return match;
}

// A warm-up under way on `backend`, with shots stored; its match id.
std::string playing_a_match(BackendProcess& backend) {
  start_shooting(backend);
  const std::string shooter = call(backend, "POST", "/api/users", R"({"name": "Ada"})")["user"]["id"];
  call(backend, "POST", "/api/training/start", json({{"shooter_id", shooter}}).dump());
  const std::string match = call(backend, "POST", "/api/match/start", R"({"game_type": "warm_up"})")["match_id"];
  EXPECT_TRUE(within(30s, [&] { return stored(backend, match).shots >= 2; })) << backend.err();
  return match;
}

TEST(CrashRecovery, AMatchOfAKilledBackendIsClosedWithItsStoredShotsAtTheNextStart) {
  support::TempDir data;
  const std::map<std::string, std::string> same_folder{{"XDG_DATA_HOME", data.path().string()}};
  std::string match;
  {
    BackendProcess killed(STEADY_SHOTS, same_folder);
    match = playing_a_match(killed);
    killed.signal(SIGKILL);
    ASSERT_TRUE(killed.wait_exit(10s));
  }
  BackendProcess next(STEADY_SHOTS, same_folder);
  ASSERT_TRUE(next.wait_ready()) << next.err();
  const StoredMatch closed = stored(next, match);
  EXPECT_EQ(closed.status, "finished");
  EXPECT_GE(closed.shots, 2);
  EXPECT_EQ(closed.final_score, closed.points);
  EXPECT_EQ(call(next, "GET", "/api/status")["database_notice"],
            "Matches interrupted by the last stop, closed with their stored shots: 1");
  EXPECT_EQ(call(next, "GET", "/api/match/status")["has_match"], false);
}

// The round video of a killed recording has no metadata: the next start rebuilds it from the file and lists the
// recording as interrupted, with the frames the file holds.
TEST(CrashRecovery, TheRoundVideoOfAKilledRecordingIsListedInterruptedAtTheNextStart) {
  support::TempDir data;
  const std::map<std::string, std::string> same_folder{{"XDG_DATA_HOME", data.path().string()}};
  std::string match;
  fs::path video;
  {
    BackendProcess killed(STEADY_SHOTS, same_folder);
    ASSERT_TRUE(killed.wait_ready()) << killed.err();
    call(killed, "POST", "/api/recording/enable");
    match = playing_a_match(killed);
    const json round = call(killed, "POST", "/api/recording/start-round");
    ASSERT_EQ(round["started"], true) << round.dump();
    // Killed once the encoder has put frames in the file.
    video = data.path() / "quelzo" / "recordings" / match / "round_01.avi";
    ASSERT_TRUE(within(30s, [&] {
      std::error_code error;
      return fs::file_size(video, error) > (std::uintmax_t{8} << 20);
    }));
    killed.signal(SIGKILL);
    ASSERT_TRUE(killed.wait_exit(10s));
  }
  std::int64_t in_file = 0;
  try {
    infrastructure::VideoFileReader reader(video);
    for (cv::Mat frame; reader.read(frame);) ++in_file;
  } catch (const infrastructure::VideoReadError&) {
    // Cut in the middle of a frame: the frames before it are the file's.
  }
  ASSERT_GT(in_file, 10);

  BackendProcess next(STEADY_SHOTS, same_folder);
  ASSERT_TRUE(next.wait_ready()) << next.err();
  const json listed = call(next, "GET", "/api/recordings")["recordings"];
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["match_id"], match);
  EXPECT_EQ(listed[0]["total_rounds"], 1);
  EXPECT_EQ(listed[0]["interrupted"], true);
  const json rounds = call(next, "GET", "/api/recordings/" + match + "/rounds")["rounds"];
  ASSERT_EQ(rounds.size(), 1u) << rounds.dump();
  EXPECT_EQ(rounds[0]["width"], 640);
  EXPECT_EQ(rounds[0]["height"], 360);
  EXPECT_EQ(rounds[0]["total_frames"], in_file);
}

TEST(CrashRecovery, ASecondBackendOnAFolderInUseLeavesItsGamesOpen) {
  support::TempDir data;
  const std::map<std::string, std::string> same_folder{{"XDG_DATA_HOME", data.path().string()}};
  BackendProcess first(STEADY_SHOTS, same_folder);
  const std::string match = playing_a_match(first);
  BackendProcess second("", same_folder);
  ASSERT_TRUE(second.wait_ready()) << second.err();
  EXPECT_EQ(call(second, "GET", "/api/status")["database_notice"], nullptr);
  // The first goes on storing its shots in the match it plays.
  const int before = stored(first, match).shots;
  ASSERT_TRUE(within(30s, [&] { return stored(first, match).shots > before; }));
  EXPECT_EQ(stored(first, match).status, "playing");
}

}  // namespace
}  // namespace quelzo::e2e
