// What every screen is shown of a game: the state, counts and clock as the rules leave them.
#include "quelzo/application/game_referee.hpp"

#include <gtest/gtest.h>

namespace quelzo::application {
namespace {

TEST(GameReferee, ASoloRoundOfFiveShotsIsOverAtItsFifthAndTheNextStartsFresh) {
  GameReferee referee;
  EXPECT_EQ(referee.state(5.0).state, "idle");
  referee.start_solo("max_points_shots", "solo", 2, 100.0);
  // Only the fifth call reports the end of the round. The score becomes 5 × 9 = 45, and the late
  // 10 adds nothing to it.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(referee.call_shot(100.0 + i, 9).ends_round, i == 5);
  EXPECT_FALSE(referee.call_shot(106.0, 10).counted) << "after the round's end";

  GameState state = referee.state(107.0);
  EXPECT_EQ(state.state, "round_over");
  EXPECT_EQ(state.shots_counted, 5);
  EXPECT_EQ(state.round_score, 45);
  EXPECT_EQ(state.match_score, 45);
  EXPECT_EQ(state.time_left_s, std::nullopt);

  // The next round clears the shot count and keeps the match score. It starts at the time passed
  // here, not when the last round ended.
  ASSERT_TRUE(referee.next_round(110.0));
  state = referee.state(111.0);
  EXPECT_EQ(state.state, "running");
  EXPECT_EQ(state.round_number, 2);
  EXPECT_EQ(state.shots_counted, 0);
  EXPECT_EQ(state.round_started_at, 110.0);
  EXPECT_EQ(state.match_score, 45);
  EXPECT_FALSE(referee.next_round(112.0)) << "two rounds planned";
}

TEST(GameReferee, ATimedRoundShowsTheSameClockToEveryReaderAndEndsAtItsDeadline) {
  GameReferee referee;
  referee.start_solo("max_points_time", "solo", 1, 1000.0);
  // The round lasts 60 s from its start at 1000, so 45 s are left at 1015.
  EXPECT_EQ(referee.deadline(), 1060.0);
  EXPECT_EQ(referee.state(1015.0).time_left_s, 45.0);
  EXPECT_FALSE(referee.call_clock(1059.9));
  // The deadline itself already ends the round, while a tenth of a second earlier does not.
  EXPECT_TRUE(referee.call_clock(1060.0));
  EXPECT_EQ(referee.state(1061.0).state, "finished");
  EXPECT_EQ(referee.state(1061.0).time_left_s, 0.0);
  EXPECT_EQ(referee.deadline(), std::nullopt);
}

TEST(GameReferee, TurnsPassThroughHandOverAndEndWithTheWinner) {
  GameReferee referee;
  referee.start_turns("max_points_shots", 1, {"ann", "bob"}, 0.0);
  // Ann's fifth shot ends her turn but not the round, as Bob has yet to shoot.
  for (int i = 1; i <= 5; ++i) referee.call_shot(i, 8);
  GameState state = referee.state(6.0);
  EXPECT_EQ(state.state, "hand_over");
  EXPECT_EQ(state.active_player, "ann");
  EXPECT_FALSE(referee.call_shot(6.5, 10).counted) << "no shot counts while the rifle changes hands";

  // A refused switch leaves the hand-over open, so Bob can still take over at the same moment.
  EXPECT_EQ(referee.switch_player("carl", 7.0).refusal, domain::SwitchRefusal::NOT_A_PLAYER);
  ASSERT_TRUE(referee.switch_player("bob", 7.0).game);
  for (int i = 1; i <= 5; ++i) referee.call_shot(7.0 + i, 9);
  state = referee.state(13.0);
  EXPECT_EQ(state.state, "finished");
  ASSERT_EQ(state.players.size(), 2u);
  EXPECT_EQ(state.players[0], (GamePlayer{"ann", 40, std::nullopt, false}));
  // Bob wins with 5 × 9 = 45 against 5 × 8 = 40.
  EXPECT_EQ(state.players[1], (GamePlayer{"bob", 45, std::nullopt, true}));
  EXPECT_EQ(state.winner_id, "bob");
}

}  // namespace
}  // namespace quelzo::application
