// What a stopped process left open, closed at the next start: playing matches finished with the points of their
// stored shots, open rounds completed, open sessions ended; and the data folder held by one backend at a time.
#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "quelzo/infrastructure/match_store.hpp"
#include "support/temp_dir.hpp"

namespace quelzo::infrastructure {
namespace {

using InterruptedMatches = testing::RepoTest;

TEST_F(InterruptedMatches, EachPlayingMatchIsFinishedWithItsStoredPointsAndEveryOpenSessionEnded) {
  const auto left = chain("Left");  // playing, its first round completed, its second one open
  matches.update_status(left.match, "playing");
  shots.create(left.round, left.user, 1, 1, 9);
  rounds.complete(left.round);
  const std::string second = rounds.create(left.match, 2).id;
  shots.create(second, left.user, 1, 1, 7);
  const auto done = chain("Done");  // finished before the stop: as it was
  shots.create(done.round, done.user, 1, 1, 10);
  matches.finish(done.match, 42, 1234);
  sessions.end_session(done.session);
  const auto idle = chain("Idle");  // a session left open around a match never started
  const std::string never_started = matches.get_by_id(idle.match)->status;

  EXPECT_EQ(close_interrupted_matches([this] { return session(); }), 1);

  const auto closed = matches.get_by_id(left.match).value();
  EXPECT_EQ(closed.status, "finished");
  EXPECT_EQ(closed.final_score, 16);
  EXPECT_EQ(closed.final_time, std::nullopt);
  for (const auto& round : rounds.get_all(left.match)) EXPECT_EQ(round.status, "completed") << round.round_number;
  EXPECT_NE(sessions.get_by_id(left.session)->date_end, std::nullopt);
  EXPECT_NE(sessions.get_by_id(idle.session)->date_end, std::nullopt);
  EXPECT_EQ(matches.get_by_id(idle.match)->status, never_started);
  const auto still = matches.get_by_id(done.match).value();
  EXPECT_EQ(still.status, "finished");
  EXPECT_EQ(still.final_score, 42);
  EXPECT_EQ(still.final_time, 1234);
  EXPECT_EQ(close_interrupted_matches([this] { return session(); }), 0);  // nothing left to close
}

TEST(DataFolderLock, OneHolderAtATime) {
  support::TempDir folder;
  auto first = DataFolderLock::take(folder.path());
  ASSERT_TRUE(first);
  EXPECT_FALSE(DataFolderLock::take(folder.path()));
  first.reset();
  EXPECT_TRUE(DataFolderLock::take(folder.path()));
  EXPECT_FALSE(DataFolderLock::take(folder.path() / "missing"));
}

}  // namespace
}  // namespace quelzo::infrastructure
