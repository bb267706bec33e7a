// A writer killed with SIGKILL at random moments loses no shot whose storing returned, and never leaves a shot
// without all of its frames or a damaged file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "quelzo/infrastructure/local_db.hpp"
#include "quelzo/infrastructure/repositories/local_user_repository.hpp"
#include "quelzo/infrastructure/repositories/match_repository.hpp"
#include "quelzo/infrastructure/repositories/round_repository.hpp"
#include "quelzo/infrastructure/repositories/shot_repository.hpp"
#include "quelzo/infrastructure/repositories/training_session_repository.hpp"
#include "support/temp_dir.hpp"

namespace quelzo::infrastructure {
namespace {
namespace fs = std::filesystem;
using namespace repositories;

constexpr int RUNS = 20;
constexpr int FRAMES_PER_SHOT = 8;

// The child: stores shots for ever and reports each id once its create has returned.
[[noreturn]] void write_shots(const fs::path& path, const std::string& user, const std::string& round, int report) {
  try {
    auto database = LocalDatabase::open(path);
    DbSession db = database->session();
    ShotRepository shots(db);
    std::vector<FrameCandidate> frames;
    for (int i = 0; i < FRAMES_PER_SHOT; ++i) frames.push_back({300.0 + i, 200.0 + i, 0.1 * i, 40 + i});
    for (int n = 0;; ++n) {
      const std::string line = shots.create(round, user, 320, 180, n % 11, std::nullopt, frames, 3).id + "\n";
      // One write of less than PIPE_BUF bytes: the line arrives whole or not at all.
      if (::write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
    }
  } catch (...) {
    ::_exit(2);
  }
}

std::string read_available(int fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(Durability, ShotsWhoseStoringReturnedSurviveSigkillWithAllTheirFrames) {
  support::TempDir dir;
  const fs::path path = dir.path() / "quelzo.db";
  std::string user, round;
  {
    auto database = LocalDatabase::open(path);
    DbSession db = database->session();
    user = LocalUserRepository(db).create("Durable").id;
    const auto session = TrainingSessionRepository(db).create(user, "{}").id;
    round = RoundRepository(db).create(MatchRepository(db).create(session, "max_points_shots").id).id;
  }  // nothing of the file stays open across fork

  const unsigned seed = std::random_device{}();
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::set<std::string> confirmed;
  int killed_mid_run = 0;
  int left_journal = 0;  // kills inside a transaction: the rollback journal was still there

  for (int run = 0; run < RUNS; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      write_shots(path, user, round, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);

    std::string reported;
    if (run % 2 == 1) {
      // Some kills land while the child opens the file and recovers what the previous one left.
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution(0, 15000)(random)));
    } else {
      // The others once it stores shots, at any point of a shot's transaction.
      char c = 0;
      while (c != '\n' && ::read(pipe_fds[0], &c, 1) == 1) reported += c;
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution(0, 30000)(random)));
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ++killed_mid_run;
    else ADD_FAILURE() << "the writer stopped on its own with status " << status;
    reported += read_available(pipe_fds[0]);
    ::close(pipe_fds[0]);

    std::istringstream lines(reported);
    for (std::string id; std::getline(lines, id);)
      if (!lines.eof()) confirmed.insert(id);  // a line without its newline was never reported

    if (fs::exists(path.string() + "-journal")) ++left_journal;
    SQLite::Database check(path, SQLite::OPEN_READWRITE);  // opening rolls back what the killed writer left
    EXPECT_EQ(check.execAndGet("PRAGMA integrity_check").getString(), "ok");
    EXPECT_EQ(check.execAndGet("SELECT COUNT(*) FROM shots s WHERE (SELECT COUNT(*) FROM shot_frames f "
                               "WHERE f.shot_id = s.id) != 8")
                  .getInt(),
              0)
        << "a shot without all of its frames";
    EXPECT_EQ(check.execAndGet("SELECT COUNT(*) FROM shot_frames f WHERE NOT EXISTS "
                               "(SELECT 1 FROM shots s WHERE s.id = f.shot_id)")
                  .getInt(),
              0)
        << "frames without their shot";
    std::set<std::string> stored;
    SQLite::Statement ids(check, "SELECT id FROM shots");
    while (ids.executeStep()) stored.insert(ids.getColumn(0).getString());
    for (const auto& id : confirmed) EXPECT_TRUE(stored.count(id)) << "lost shot " << id;
  }
  EXPECT_EQ(killed_mid_run, RUNS);
  EXPECT_GT(confirmed.size(), static_cast<std::size_t>(RUNS / 2)) << "the writers should have stored shots";
  std::cout << "durability: " << RUNS << " kills (" << left_journal << " inside a transaction), " << confirmed.size()
            << " confirmed shots, all kept\n";
}

}  // namespace
}  // namespace quelzo::infrastructure
