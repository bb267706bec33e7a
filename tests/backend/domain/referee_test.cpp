/*
 * Plays rounds and whole games through functions that take a state and a time in seconds and
 * return a new state, so each test has to carry the returned value into its next call. Single
 * rounds come first, with the rules for which shots count and what ends them. Solo games and games
 * with turns then build on those rounds and add phases, hand-overs and standings. Winner selection
 * is checked last, on hand-made standings.
 */
#include "quelzo/domain/referee.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quelzo::domain {
namespace {

// The time counts from the start of the round. The test adds 100.0 to it, so a rule that mistook
// absolute time for elapsed time would fail.
struct Shot {
  double at_s;
  int points;
};

struct RoundCase {
  const char* name;
  GameType game;
  std::vector<Shot> shots;
  int counted;          // shots the round keeps
  int points;
  // The ending shot need not be a counted one: the timed round is ended by a shot that comes too
  // late to count.
  int ending_shot;      // 1-based shot that ends the round, 0 when none does
  std::optional<std::int64_t> time_cs;
};

class RoundRules : public testing::TestWithParam<RoundCase> {};

// Shots go on after the round has ended, to show that they change nothing. A later call that
// reported an end again would overwrite ended_by and fail the check.
TEST_P(RoundRules, KeepOnlyTheShotsTheirGameCountsAndEndAtTheRightShot) {
  const RoundCase& c = GetParam();
  RoundTally round = RoundTally::start(c.game, 100.0);
  int ended_by = 0;
  for (std::size_t i = 0; i < c.shots.size(); ++i) {
    const ShotCall call = call_shot(round, 100.0 + c.shots[i].at_s, c.shots[i].points);
    if (call.ends_round) ended_by = static_cast<int>(i) + 1;
    round = call.tally;
  }
  EXPECT_EQ(round.shots_counted, c.counted);
  EXPECT_EQ(round.points, c.points);
  EXPECT_EQ(ended_by, c.ending_shot);
  EXPECT_EQ(round.over, c.ending_shot != 0);
  EXPECT_EQ(round.time_cs, c.time_cs);
}

const std::vector<Shot> NINE_TENS = {{1, 10}, {2, 10}, {3, 10}, {4, 10}, {5, 10},
                                     {6, 10}, {7, 10}, {8, 10}, {9, 10}};

// The values sit at the limits. At 59.99 s a shot counts; at exactly 60.0 it does not, but it ends
// the round, leaving 10 + 9 + 8 = 27. In the race to 50, the fifth ten at 12.345 s is stored as
// 1235 hundredths, and nines pass from 45 to 54 without being cut to 50. The names become test
// names, so they use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    EveryGame, RoundRules,
    testing::Values(
        RoundCase{"five_shots_keeps_its_first_five", GameType::MAX_POINTS_SHOTS, NINE_TENS, 5, 50, 5, std::nullopt},
        RoundCase{"five_shots_open_after_four", GameType::MAX_POINTS_SHOTS, {{1, 3}, {2, 0}, {3, 9}, {4, 1}}, 4, 13,
                  0, std::nullopt},
        RoundCase{"timed_round_keeps_its_first_minute", GameType::MAX_POINTS_TIME,
                  {{1, 10}, {30, 9}, {59.99, 8}, {60.0, 10}, {61, 10}}, 3, 27, 4, std::nullopt},
        RoundCase{"first_to_50_ends_at_the_shot_reaching_50", GameType::FIRST_TO_50,
                  {{2.5, 10}, {5, 10}, {7.5, 10}, {10, 10}, {12.345, 10}, {14, 10}}, 5, 50, 5, 1235},
        RoundCase{"first_to_50_may_overshoot", GameType::FIRST_TO_50, {{1, 9}, {2, 9}, {3, 9}, {4, 9}, {5, 9}, {6, 9}},
                  6, 54, 6, 600},
        RoundCase{"warm_up_never_ends_by_itself", GameType::WARM_UP, NINE_TENS, 9, 90, 0, std::nullopt}),
    [](const testing::TestParamInfo<RoundCase>& info) { return std::string(info.param.name); });

// The round starts at 10, so it is due at 70. A clock read late, at 70.004, still records 70.0 as
// the end. The time left is held between 0 and 60.
TEST(RoundClock, ClosesATimedRoundAtItsMinuteAndNoOtherGame) {
  const RoundTally timed = RoundTally::start(GameType::MAX_POINTS_TIME, 10.0);
  EXPECT_FALSE(call_clock(timed, 69.99));
  const auto over = call_clock(timed, 70.004);
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->over);
  EXPECT_DOUBLE_EQ(*over->ended_at_s, 70.0);
  EXPECT_DOUBLE_EQ(*time_left_s(timed, 25.0), 45.0);
  EXPECT_DOUBLE_EQ(*time_left_s(timed, 99.0), 0.0);
  EXPECT_DOUBLE_EQ(*time_left_s(timed, 5.0), 60.0);  // a clock read just before the start never shows more

  for (GameType game : {GameType::MAX_POINTS_SHOTS, GameType::FIRST_TO_50, GameType::WARM_UP}) {
    EXPECT_FALSE(call_clock(RoundTally::start(game, 0.0), 1e6));
    EXPECT_FALSE(time_left_s(RoundTally::start(game, 0.0), 10.0));
  }
}

// A time exists only for a round that reached its goal. Ending it by hand at 8.0 keeps the 10
// points and leaves the time empty, and a later shot returns an equal tally.
TEST(RoundEnd, ByHandKeepsTheShotsAndInventsNoTime) {
  RoundTally round = call_shot(RoundTally::start(GameType::FIRST_TO_50, 0.0), 3.0, 10).tally;
  round = end_round(round, 8.0);
  EXPECT_TRUE(round.over);
  EXPECT_EQ(round.points, 10);
  EXPECT_FALSE(round.time_cs);
  const ShotCall late = call_shot(round, 9.0, 10);
  EXPECT_FALSE(late.counted);
  EXPECT_EQ(late.tally, round);
}

// 1500 + 2737 = 4237. One round without a time removes the whole sum, since a partial one would
// look like a faster match.
TEST(MatchTime, IsTheSumOfTheRoundsTimesOnlyWhenEveryRoundHasOne) {
  RoundTally a = RoundTally::start(GameType::FIRST_TO_50, 0.0);
  RoundTally b = a;
  a.time_cs = 1500;
  b.time_cs = 2737;
  EXPECT_EQ(match_time_cs(GameType::FIRST_TO_50, {a, b}), 4237);
  b.time_cs.reset();
  EXPECT_FALSE(match_time_cs(GameType::FIRST_TO_50, {a, b}));
  EXPECT_FALSE(match_time_cs(GameType::MAX_POINTS_SHOTS, {a}));
  EXPECT_FALSE(is_ranked(GameType::WARM_UP));
  EXPECT_TRUE(is_ranked(GameType::FIRST_TO_50));
}

TEST(SoloGame, ClosesEachRoundByItsRuleAndFinishesAfterTheLast) {
  SoloGame game = SoloGame::start(GameType::MAX_POINTS_SHOTS, 2, 0.0);
  int stored = 0;
  // Seven shots for a round of five: the last two must come back uncounted, so adding up the flags
  // gives 5.
  for (int i = 1; i <= 7; ++i) {
    const SoloCall call = call_shot(game, i, 10);
    stored += call.counted;
    game = call.game;
  }
  EXPECT_EQ(stored, 5);
  EXPECT_EQ(game.phase(), GamePhase::ROUND_OVER);

  auto second = next_round(game, 10.0);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->round_number(), 2);
  EXPECT_EQ(second->phase(), GamePhase::RUNNING);
  for (int i = 1; i <= 5; ++i) second = call_shot(*second, 10.0 + i, 9).game;
  EXPECT_EQ(second->phase(), GamePhase::FINISHED);
  // Both rounds add up: 5 * 10 + 5 * 9 = 95.
  EXPECT_EQ(match_points(second->rounds), 95);
  EXPECT_FALSE(next_round(*second, 20.0));
}

// A warm-up never ends by itself, so moving on has to close the round first and keep its 7 points.
TEST(SoloGame, NextRoundEndsARunningRoundByHand) {
  SoloGame game = call_shot(SoloGame::start(GameType::WARM_UP, 3, 0.0), 1.0, 7).game;
  const auto next = next_round(game, 2.0);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->rounds[0].over);
  EXPECT_EQ(next->rounds[0].points, 7);
  EXPECT_EQ(next->round_number(), 2);
}

// Shoots the active player's whole turn of five.
TurnsGame shoot_turn(TurnsGame game, double from_s, int points) {
  // Each call must feed the next with its returned game. The turn has to be open already,
  // otherwise none of the shots count.
  for (int i = 0; i < SHOTS_PER_ROUND; ++i) game = call_shot(game, from_s + i, points).game;
  return game;
}

TEST(TurnsGame, HandsOverAfterEachTurnCountsNothingMeanwhileAndFinishesAfterTheLastPlayerOfTheLastRound) {
  TurnsGame game = TurnsGame::start(GameType::MAX_POINTS_SHOTS, 2, {"a", "b", "c"}, 0.0);
  EXPECT_EQ(game.phase(), GamePhase::RUNNING);
  double t = 1.0;
  for (int round = 1; round <= 2; ++round) {
    for (const char* player : {"a", "b", "c"}) {
      // Starting the game already puts "a" in play, so only the later turns need a switch.
      if (!(round == 1 && std::string(player) == "a")) {
        const SwitchCall sw = switch_player(game, player, t);
        ASSERT_TRUE(sw.game) << player;
        // The previous turn was shot to its end, so the switch cuts nothing short.
        EXPECT_FALSE(sw.ended_running_turn);
        game = *sw.game;
      }
      // Switching back to "a" after "c" is what moves the game to round 2.
      EXPECT_EQ(game.round_number, round);
      game = shoot_turn(game, t, round == 1 ? 10 : 8);
      t += 10;
      // After each turn but the very last the game waits for a switch, and a shot fired meanwhile
      // leaves the game equal. The last turn goes straight to FINISHED.
      if (round < 2 || std::string(player) != "c") {
        EXPECT_EQ(game.phase(), GamePhase::HAND_OVER);
        const TurnCall during = call_shot(game, t, 10);
        EXPECT_FALSE(during.counted);
        EXPECT_EQ(during.game, game);
      }
    }
  }
  EXPECT_EQ(game.phase(), GamePhase::FINISHED);
  const auto table = standings(game);
  ASSERT_EQ(table.size(), 3u);
  // Each player has 5 * 10 + 5 * 8 = 90, and a full tie goes to the first in turn order.
  for (const auto& s : table) EXPECT_EQ(s.final_score, 90);
  EXPECT_EQ(pick_winner(game.game, table), "a");
  EXPECT_EQ(switch_player(game, "a", t).refusal, SwitchRefusal::GAME_FINISHED);
}

// The two refusals have different reasons, and the game keeps waiting for "b" after both.
TEST(TurnsGame, RefusesAStrangerOrAPlayerWhoseTurnIsShotAndChangesNothing) {
  TurnsGame game = shoot_turn(TurnsGame::start(GameType::MAX_POINTS_SHOTS, 1, {"a", "b"}, 0.0), 1.0, 10);
  EXPECT_EQ(switch_player(game, "nobody", 9.0).refusal, SwitchRefusal::NOT_A_PLAYER);
  EXPECT_EQ(switch_player(game, "a", 9.0).refusal, SwitchRefusal::TURN_ALREADY_SHOT);
  EXPECT_EQ(game.phase(), GamePhase::HAND_OVER);
}

// Unlike a switch after a full turn, this one closes a turn still running and says so. The 6
// points stay with "a".
TEST(TurnsGame, ASwitchDuringATurnEndsItByHand) {
  TurnsGame game = call_shot(TurnsGame::start(GameType::WARM_UP, 1, {"a", "b"}, 0.0), 1.0, 6).game;
  const SwitchCall sw = switch_player(game, "b", 2.0);
  ASSERT_TRUE(sw.game);
  EXPECT_TRUE(sw.ended_running_turn);
  EXPECT_TRUE(sw.game->turns[0][0].over);
  EXPECT_EQ(sw.game->turns[0][0].points, 6);
  EXPECT_EQ(sw.game->phase(), GamePhase::RUNNING);
  // Switching to the player already shooting is no hand-over at all.
  EXPECT_EQ(*switch_player(*sw.game, "b", 3.0).game, *sw.game);
}

// The limit is inclusive: at exactly 60.0 the turn is over. The game waits rather than finishes
// because "b" has not shot yet.
TEST(TurnsGame, TheClockEndsATimedTurn) {
  TurnsGame game = TurnsGame::start(GameType::MAX_POINTS_TIME, 1, {"a", "b"}, 0.0);
  EXPECT_FALSE(call_clock(game, 59.0));
  const auto over = call_clock(game, 60.0);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->phase(), GamePhase::HAND_OVER);
}

// The standings are listed in turn order, which settles ties. The last value of each is the time
// in hundredths, empty when the player has none.
struct WinnerCase {
  const char* name;
  GameType game;
  std::vector<PlayerStanding> standings;
  std::optional<std::string> winner;
};

class Winner : public testing::TestWithParam<WinnerCase> {};

TEST_P(Winner, IsPickedByPointsOrTimeWithTurnOrderOnATie) {
  EXPECT_EQ(pick_winner(GetParam().game, GetParam().standings), GetParam().winner);
}

// At 45 points each, "b" wins for standing before "c". By time, 1200 beats 1500 and the tie again
// goes to "b". A player with a time beats one without, and if nobody has a time, points decide.
// Without players there is no winner.
INSTANTIATE_TEST_SUITE_P(
    Games, Winner,
    testing::Values(
        WinnerCase{"most_points", GameType::MAX_POINTS_SHOTS, {{"a", 30, {}}, {"b", 45, {}}, {"c", 45, {}}}, "b"},
        WinnerCase{"all_zero_first_player", GameType::MAX_POINTS_TIME, {{"a", 0, {}}, {"b", 0, {}}}, "a"},
        WinnerCase{"lowest_time", GameType::FIRST_TO_50, {{"a", 50, 1500}, {"b", 52, 1200}, {"c", 50, 1200}}, "b"},
        WinnerCase{"a_time_beats_more_points", GameType::FIRST_TO_50, {{"a", 50, 2000}, {"b", 48, {}}}, "a"},
        WinnerCase{"nobody_timed_by_points", GameType::FIRST_TO_50, {{"a", 20, {}}, {"b", 41, {}}}, "b"},
        WinnerCase{"nobody_plays", GameType::WARM_UP, {}, std::nullopt}),
    [](const testing::TestParamInfo<WinnerCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quelzo::domain
