/*
 * Checks the event records as plain values: they are built by field name or by position, copied
 * and compared. The comparison tests copy a record, change a single field and expect the copy to
 * differ, which shows that the field takes part in equality. The kernel's version string is pinned
 * here as well.
 */
#include "quelzo/domain_kernel/events/events.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "quelzo/domain_kernel/domain_kernel.hpp"

namespace quelzo::domain_kernel {
namespace {

using namespace std::chrono_literals;

TEST(Events, SessionEndedHasItsSecondName) {
  // Both names stand for one type, so a handler written for either receives the same event; this
  // is settled at compile time.
  static_assert(std::is_same_v<TrainingSessionEnded, AppSessionEnded>);
  const auto start = now();
  const TrainingSessionEnded ended{.session_id = Uuid::generate(), .shooter_id = Uuid::generate(),
                                   .date_start = start, .date_end = start + 1h, .match_count = 3, .total_shots = 45};
  const AppSessionEnded same = ended;
  EXPECT_EQ(same, ended);
  EXPECT_EQ(ended.date_end - ended.date_start, 1h);
}

TEST(Events, RecordsCompareByEveryField) {
  const auto match = Uuid::generate();
  const auto session = Uuid::generate();
  const auto shooter = Uuid::generate();
  const auto at = now();

  const MatchCompleted completed{.match_id = match, .training_session_id = session, .shooter_id = shooter,
                                 .game_type = GameType::FIRST_TO_50, .final_score = 50, .final_time = 4210,
                                 .is_challenge = true, .completed_at = at};
  auto untimed = completed;
  // An absent time is not the same as any time, so clearing the optional alone must make the
  // records differ.
  untimed.final_time = std::nullopt;
  EXPECT_NE(untimed, completed);
  // Building by position pins the order of the fields. The first three share the type Uuid, so
  // swapping two of them would still compile, and only this comparison would notice.
  EXPECT_EQ(completed, (MatchCompleted{match, session, shooter, GameType::FIRST_TO_50, 50, 4210, true, at}));

  const MatchStarted started{match, session, shooter, GameType::WARM_UP, at};
  auto other_game = started;
  other_game.game_type = GameType::MAX_POINTS_TIME;
  EXPECT_NE(other_game, started);

  const ChallengeValidated challenge{.match_id = match, .shooter_id = shooter, .game_type = GameType::MAX_POINTS_SHOTS,
                                     .challenge_date = std::chrono::year{2026} / 5 / 2, .final_score = 87,
                                     .final_time = std::nullopt, .rank = 3, .timestamp = at};
  auto other_rank = challenge;
  other_rank.rank = 4;
  EXPECT_NE(other_rank, challenge);

  const ShotRecorded shot{.shot_id = Uuid::generate(), .round_id = Uuid::generate(), .match_id = match,
                          .shooter_id = shooter, .points = 9, .x = 1.5, .y = -2.25, .timestamp = at};
  auto moved = shot;
  // Only the sign changes, so a comparison by magnitude or by distance from the centre would
  // wrongly call the two equal.
  moved.y = 2.25;
  EXPECT_NE(moved, shot);
  EXPECT_EQ(shot.points, 9);
}

// A change of the kernel's version has to be repeated here on purpose.
TEST(Kernel, DeclaresItsVersion) { EXPECT_EQ(VERSION, "1.4.0"); }

}  // namespace
}  // namespace quelzo::domain_kernel
