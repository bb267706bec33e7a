// Multi-player games on a real database: the rows a game writes, the active player's shots, each player's rounds,
// the end with results, the winner rule, and a game whose setup fails half-way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "match_service_support.hpp"

namespace quelzo::infrastructure {
namespace {
using namespace application;
using ::testing::ElementsAre;
using testing::INFO;
using testing::MatchServiceTest;

using MultiPlayer = MatchServiceTest;

// Plays local games for several people through the match service, then compares what it returns
// with the stored rows, the log and the recorded sync calls. A game has to be started before shots
// or switches are accepted. Shots carry no player: they go to whoever is active, and switching
// moves that role. Ending the game closes the players' matches, picks a winner and clears the
// multi-player state, after which another game can start.
TEST_F(MultiPlayer, AGameGivesEachPlayerASessionAMatchAndARoundAndTheFirstPlaysFirst) {
  // An ordered object keeps these keys as written, so its dump can be compared directly with the
  // text stored in the sessions.
  const nlohmann::ordered_json target{{"center_x", 320}, {"center_y", 180}, {"outer_radius", 150}};
  const MultiGameStart game = service->start_multi_game({anna, ben, cleo}, "max_points_time", 2, target);

  const auto grouping = multi_matches.get_by_id(game.multi_match_id).value();
  EXPECT_EQ(grouping.game_type, "max_points_time");
  EXPECT_EQ(grouping.nb_rounds, 2);
  EXPECT_EQ(grouping.player_order_json, nlohmann::json({anna, ben, cleo}).dump());
  EXPECT_EQ(grouping.winner_id, std::nullopt);
  int position = 0;
  for (const auto& player : {anna, ben, cleo}) {
    SCOPED_TRACE(player);
    const MultiPlayerData& data = game.player_data.at(player);
    // The increment happens inside this check, and the match position and log text further down
    // use the new value. Positions therefore run 1, 2, 3 in turn order.
    EXPECT_EQ(data.position, ++position);
    const auto session = sessions.get_by_id(data.session_id).value();
    EXPECT_EQ(session.shooter_id, player);
    EXPECT_EQ(session.coach_id, std::nullopt);
    EXPECT_EQ(session.target_config_json, target.dump());
    const auto match = matches.get_by_id(data.match_id).value();
    EXPECT_EQ(match.training_session_id, session.id);
    EXPECT_EQ(match.mode, "multiplayer_local");
    EXPECT_EQ(match.status, "playing");
    EXPECT_EQ(match.game_type, "max_points_time");
    EXPECT_EQ(match.nb_rounds, 2);
    EXPECT_EQ(match.multi_match_id, game.multi_match_id);
    EXPECT_EQ(match.player_id, player);
    EXPECT_EQ(match.player_position, position);
    const auto round_list = rounds.get_all(match.id);
    // Stops the test here if the count is wrong, since the next line indexes the list.
    ASSERT_EQ(round_list.size(), 1u);
    EXPECT_EQ(round_list[0].status, "in_progress");
    EXPECT_TRUE(log.contains(INFO, "Created multi-game data for player " + player +
                                       " (position=" + std::to_string(position) + ")"));
  }
  // Comparing dumps checks key order as well as values. In these nested braces, nlohmann reads a
  // list of pairs that start with a string as an object, so the players become keys rather than
  // array entries.
  EXPECT_EQ(game.to_dict().dump(),
            nlohmann::ordered_json({{"multi_match_id", game.multi_match_id},
                                    {"player_data",
                                     {{anna, {{"session_id", game.player_data.at(anna).session_id},
                                              {"match_id", game.player_data.at(anna).match_id},
                                              {"position", 1}}},
                                      {ben, {{"session_id", game.player_data.at(ben).session_id},
                                             {"match_id", game.player_data.at(ben).match_id},
                                             {"position", 2}}},
                                      {cleo, {{"session_id", game.player_data.at(cleo).session_id},
                                              {"match_id", game.player_data.at(cleo).match_id},
                                              {"position", 3}}}}}})
                .dump());
  EXPECT_TRUE(service->is_multi_mode());
  EXPECT_EQ(service->multi_match_id(), game.multi_match_id);
  EXPECT_TRUE(log.contains(INFO, "Created multi-match: " + game.multi_match_id));
  // The solo position is not touched.
  EXPECT_FALSE(service->is_active());
  EXPECT_EQ(service->current_round_number(), 0);
}

TEST_F(MultiPlayer, ShotsGoToTheActivePlayersCurrentRound) {
  const MultiGameStart game = service->start_multi_game({anna, ben}, "max_points_shots", 2);
  // Looks up the latest round anew on each call, so the same helper shows the state after a shot,
  // a switch or a new round.
  const auto round_of = [&](const std::string& player) {
    return rounds.get_latest(game.player_data.at(player).match_id).value();
  };
  // Anna is active because she is first in the list. The one frame candidate passed here is what
  // adds "(1 frames)" to her log line; shots without candidates have no such ending.
  ASSERT_TRUE(service->persist_shot_multi(100, 100, 9, std::nullopt, std::vector<FrameCandidate>{{1, 2, 0.5, 3}}));
  EXPECT_TRUE(service->switch_active_player(ben));
  const auto bens = service->persist_shot_multi(101, 99, 7);
  ASSERT_TRUE(bens);
  EXPECT_EQ(bens->shooter_id, ben);
  EXPECT_EQ(bens->round_id, round_of(ben).id);
  // Her total is still 9, so Ben's 7 points did not land in her round.
  EXPECT_EQ(shots.get_round_stats(round_of(anna).id).total_score, 9);
  EXPECT_EQ(shots.get_all(round_of(anna).id).front().shooter_id, anna);

  // A stranger does not take the turn.
  EXPECT_FALSE(service->switch_active_player(cleo));
  // After the refused switch Ben is still active, so this shot joins his earlier one and his round
  // counts 2.
  service->persist_shot_multi(1, 1, 1);
  EXPECT_EQ(shots.get_round_stats(round_of(ben).id).count, 2);

  // Ben's next round; a second call finds the planned rounds reached and leaves his last round completed.
  const auto second = service->start_next_round_for_player(ben);
  // Two rounds were planned, so Ben may start round 2. Starting it also completes his round 1.
  ASSERT_TRUE(second);
  EXPECT_EQ(second->round_number, 2);
  EXPECT_EQ(rounds.get_all(game.player_data.at(ben).match_id).front().status, "completed");
  EXPECT_EQ(service->start_next_round_for_player(ben), std::nullopt);
  // The latest round is still number 2, so the refused call did not create a third.
  EXPECT_EQ(round_of(ben).round_number, 2);
  EXPECT_EQ(round_of(ben).status, "completed");
  EXPECT_EQ(service->persist_shot_multi(1, 1, 1), std::nullopt);  // Ben's rounds are done
  EXPECT_EQ(round_of(anna).status, "completed") << "her turn ended as the rifle went to Ben";

  // Three shots were accepted and three lines appear, in firing order. The shot refused after
  // Ben's last round leaves just a debug message.
  EXPECT_EQ(log.messages(INFO, "Persisted shot for"),
            (std::vector<std::string>{"Persisted shot for " + anna + ": (100.0, 100.0) = 9 pts (1 frames)",
                                      "Persisted shot for " + ben + ": (101.0, 99.0) = 7 pts",
                                      "Persisted shot for " + ben + ": (1.0, 1.0) = 1 pts"}));
  EXPECT_TRUE(log.contains(INFO, "Switched active player to: " + ben));
  EXPECT_TRUE(log.contains(INFO, "Started round 2 for player " + ben));
  EXPECT_TRUE(log.contains(INFO, "Max rounds reached for player " + ben));
  EXPECT_TRUE(log.contains(spdlog::level::debug, "No active round for player, shot not persisted"));
}

TEST_F(MultiPlayer, EndingFinishesEveryMatchWithItsResultAndLeavesMultiMode) {
  const MultiGameStart game = service->start_multi_game({anna, ben, cleo}, "max_points_shots");
  // The rules' result stands where they have one (Anna's 10 points); a given one only where they have none.
  service->persist_shot_multi(1, 1, 10);
  // Anna has shot, so her own 10 points beat the 30 given here, but the given time of 1500 fills
  // the gap the rules leave. Ben has not shot, so his 45 is taken. Cleo is missing from the map
  // and ends with score 0 and no time. Ben wins with 45 against 10 and 0.
  const MultiGameResults results = service->end_multi_game({{anna, {30, 1500}}, {ben, {45, std::nullopt}}});

  EXPECT_EQ(results.matches_ended, 3);
  EXPECT_THAT(results.sync_triggered, ElementsAre(anna, ben, cleo));
  EXPECT_EQ(results.winner_id, ben);
  // A missing time is written as an explicit null instead of being left out, so readers find the
  // same keys for each player.
  EXPECT_EQ(results.to_dict().dump(),
            nlohmann::ordered_json(
                {{"matches_ended", 3},
                 {"sync_triggered", {anna, ben, cleo}},
                 {"winner_id", ben},
                 {"players",
                  {{{"player_id", anna}, {"final_score", 10}, {"final_time", 1500}},
                   {{"player_id", ben}, {"final_score", 45}, {"final_time", nullptr}},
                   {{"player_id", cleo}, {"final_score", 0}, {"final_time", nullptr}}}}})
                .dump());
  const struct {
    std::string player;
    int score;
    std::optional<int> time;
  } expected[]{{anna, 10, 1500}, {ben, 45, std::nullopt}, {cleo, 0, std::nullopt}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.player);
    const auto& data = game.player_data.at(e.player);
    const auto match = matches.get_by_id(data.match_id).value();
    EXPECT_EQ(match.status, "finished");
    // Cleo's 0 must be present in the row: an empty score would not equal 0. A finished match
    // without points thus differs from one that has no score yet.
    EXPECT_EQ(match.final_score, e.score);
    EXPECT_EQ(match.final_time, e.time);
    EXPECT_EQ(rounds.get_latest(match.id)->status, "completed");
    EXPECT_NE(sessions.get_by_id(data.session_id)->date_end, std::nullopt);  // each player's session ends with it
  }
  EXPECT_EQ(multi_matches.get_by_id(game.multi_match_id)->winner_id, ben);
  // The order matters: a match is marked before its player's sync starts, and one player is
  // handled before the next, in turn order.
  EXPECT_THAT(sync->calls(), ElementsAre("mark " + game.player_data.at(anna).match_id, "sync " + anna,
                                         "mark " + game.player_data.at(ben).match_id, "sync " + ben,
                                         "mark " + game.player_data.at(cleo).match_id, "sync " + cleo));
  EXPECT_TRUE(log.contains(INFO, "Ended match for player " + anna + ": score=10, time=1500"));
  // The overruled score is not dropped silently; the warning names both the given values and those
  // kept.
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Result for player " + anna +
                                                     " given as score=30, time=1500; the rules' score=10, time=1500 kept"));
  EXPECT_TRUE(log.contains(INFO, "Ended match for player " + cleo + ": score=0, time=None"));
  EXPECT_TRUE(log.contains(INFO, "Multi-game ended. Winner: " + ben));

  EXPECT_FALSE(service->is_multi_mode());
  EXPECT_EQ(service->multi_match_id(), std::nullopt);
  // The shot store reports multi mode too, so ending a game has to reset it together with the
  // service.
  EXPECT_FALSE(service->shot_store().is_multi_mode());
  // Counted before the refused shot, so the comparison proves that no row was added.
  const int stored = count_rows("shots");
  EXPECT_EQ(service->persist_shot_multi(1, 1, 5), std::nullopt);
  EXPECT_EQ(count_rows("shots"), stored);
  EXPECT_THROW(service->end_multi_game({}), MatchServiceError);
}

// No shots are fired here, so the given results decide. By score, 45 and 45 tie and the earlier
// player wins. In first_to_50 the lowest time wins: 1200 beats 1500, and of two equal 1200s the
// earlier player's counts. Anyone with a time beats those without, so 50 points in 2400 win over
// 48 and 49 with no time. Scores decide only if nobody has a time.
TEST_F(MultiPlayer, TheWinnerIsTheBestScoreOrInAGameByTimeTheBestTimeEarlierPlayersFirst) {
  using Results = std::vector<PlayerResult>;
  const struct {
    const char* name;
    const char* game_type;
    Results results;  // in turn order
    int winner;       // its index
  } cases[]{
      {"best score", "max_points_shots", {{30}, {45}, {45}}, 1},
      {"all scores 0: the first", "max_points_shots", {{0}, {0}, {0}}, 0},
      {"times do not count in a game by score", "max_points_time", {{20, 900}, {25, 1500}, {10}}, 1},
      {"best time", "first_to_50", {{50, 1500}, {50, 1200}, {50, 1200}}, 1},
      {"no times: by score", "first_to_50", {{40}, {44}, {12}}, 1},
      {"a time beats every score without one", "first_to_50", {{48}, {50, 2400}, {49}}, 1},
      {"the best of those with a time", "first_to_50", {{50, 3000}, {47}, {50, 2500}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> players{anna, ben, cleo};
    const MultiGameStart game = service->start_multi_game(players, c.game_type);
    std::map<std::string, PlayerResult> results;
    // The map sorts by player id, not by turn, so the service must settle ties from the player
    // order it was given at the start.
    for (std::size_t i = 0; i < players.size(); ++i) results[players[i]] = c.results[i];
    // Ending the game in each pass is required, because the next start would be refused while one
    // is running.
    const MultiGameResults ended = service->end_multi_game(results);
    EXPECT_EQ(ended.winner_id, players[c.winner]);
    EXPECT_EQ(multi_matches.get_by_id(game.multi_match_id)->winner_id, players[c.winner]);
  }
}

TEST_F(MultiPlayer, AGameOverARunningOneIsRefusedAndASetupFailingHalfWayLeavesNoGame) {
  const MultiGameStart running = service->start_multi_game({anna, ben}, "warm_up");
  // Taken while the first game runs, to show that the refused start writes nothing before it
  // throws.
  const auto rows_before = rows();
  EXPECT_THROW(service->start_multi_game({cleo, anna}, "warm_up"), MatchServiceError);
  EXPECT_EQ(rows(), rows_before);
  EXPECT_EQ(service->multi_match_id(), running.multi_match_id);
  EXPECT_TRUE(service->persist_shot_multi(1, 1, 1));  // Anna still shoots
  // The running game has to end first; otherwise the next start would be refused for that reason
  // and never reach the bad profile.
  service->end_multi_game({});

  // The unknown profile stands second, after a valid player, so the failure comes with the setup
  // already under way. The kind of exception is left open.
  EXPECT_ANY_THROW(service->start_multi_game({cleo, "no-such-profile", anna}, "warm_up"));
  // Nothing half-made is the running game: no multi mode, no shot stored, nothing to end.
  EXPECT_FALSE(service->is_multi_mode());
  EXPECT_FALSE(service->shot_store().is_multi_mode());
  EXPECT_EQ(service->multi_match_id(), std::nullopt);
  EXPECT_EQ(service->persist_shot_multi(1, 1, 1), std::nullopt);
  EXPECT_FALSE(service->switch_active_player(cleo));
  EXPECT_THROW(service->end_multi_game({}), MatchServiceError);
  // A new start succeeds, so the failed one blocks nothing. The order is the caller's, with Cleo
  // ahead of Anna.
  EXPECT_EQ(service->start_multi_game({cleo, anna}, "warm_up").player_order, (std::vector<std::string>{cleo, anna}));
}

TEST_F(MultiPlayer, ASwitchIsJudgedBeforeItIsMade) {
  EXPECT_EQ(service->switch_refusal(anna), "Failed to switch player");  // no game
  service->start_multi_game({anna, ben}, "max_points_shots", 1);
  // An empty refusal means the switch is allowed. Before any shot this includes Anna, who is
  // already active, while an unknown player gets the general message.
  const struct {
    std::string player;
    std::optional<std::string> refusal;
  } before_anna_shot[]{{"no-such-profile", "Failed to switch player"}, {ben, std::nullopt}, {anna, std::nullopt}};
  for (const auto& c : before_anna_shot) {
    SCOPED_TRACE(c.player);
    EXPECT_EQ(service->switch_refusal(c.player), c.refusal);
  }
  // Five shots complete the single round of this game, which moves it to the hand-over state and
  // bars Anna from another turn.
  for (int i = 0; i < 5; ++i) service->persist_shot_multi(1, 1, 10);
  EXPECT_EQ(service->switch_refusal(anna), "Player " + anna + " has already shot this round");
  EXPECT_EQ(service->game_state().state, "hand_over");  // judging changed nothing
  EXPECT_EQ(service->switch_refusal(ben), std::nullopt);
  // Judging alone does not move the turn. Without this call the next five shots would not be
  // Ben's.
  EXPECT_TRUE(service->switch_active_player(ben));
  for (int i = 0; i < 5; ++i) service->persist_shot_multi(1, 1, 9);
  // Anna has also shot already, but with both players done the end of the game is the reason
  // reported.
  EXPECT_EQ(service->switch_refusal(anna), "The game is over: end it");
}

}  // namespace
}  // namespace quelzo::infrastructure
