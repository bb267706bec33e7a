// Training sessions, multi-player groupings, matches and rounds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db_test_support.hpp"

namespace quelzo::infrastructure {
namespace {
using namespace repositories;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Reduces rows of any record type to their ids and keeps their order, so the lists can be compared
// for content and sorting at once.
std::vector<std::string> ids_of(const auto& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  return ids;
}

// --- Training sessions -------------------------------------------------------------------------------------------

class TrainingSessions : public testing::RepoTest {};

TEST_F(TrainingSessions, ANewSessionIsOpenLocalAndNewestFirstInTheLists) {
  // Bo is both a coach and a user with a session of his own, which lets the filter tests show that
  // coaching a session does not make it his.
  const auto anna = users.create("Anna").id, bo = users.create("Bo").id;
  const auto first = sessions.create(anna, R"({"center_x":320})");
  EXPECT_EQ(first.date_end, std::nullopt);
  EXPECT_EQ(first.sync_status, "local_only");
  EXPECT_EQ(first.target_config_json, R"({"center_x":320})");
  EXPECT_EQ(first.coach_id, std::nullopt);
  const auto second = sessions.create(anna, "{}", bo);
  const auto other = sessions.create(bo, "{}");
  EXPECT_EQ(second.coach_id, bo);

  // The newest session comes first in the full list, and the filter by user keeps that order.
  EXPECT_THAT(ids_of(sessions.get_all()), ElementsAre(other.id, second.id, first.id));
  EXPECT_THAT(ids_of(sessions.get_all(anna)), ElementsAre(second.id, first.id));
  EXPECT_THAT(ids_of(sessions.get_all(std::string())), ElementsAre(other.id, second.id, first.id))
      << "an empty filter is no filter";
  EXPECT_EQ(sessions.count(), 3);
  EXPECT_EQ(sessions.count(anna), 2);
  // Anna has two open sessions here; the one started last counts as the active one.
  EXPECT_EQ(sessions.get_active(anna)->id, second.id);

  const auto ended = sessions.end_session(second.id);
  ASSERT_TRUE(ended->date_end);
  EXPECT_GE(*ended->date_end, ended->date_start);
  // Ending the newer session makes the older open one active again; only when both have ended does
  // the lookup give nullopt.
  EXPECT_EQ(sessions.get_active(anna)->id, first.id);
  // Ending a session twice is allowed and writes a new end time. The check allows equal values, as
  // two calls can fall on the same clock reading.
  EXPECT_GE(*sessions.end_session(second.id)->date_end, *ended->date_end) << "ending again moves the end";
  sessions.end_session(first.id);
  EXPECT_EQ(sessions.get_active(anna), std::nullopt);

  EXPECT_EQ(sessions.update_target_config(first.id, R"({"center_x":1})")->target_config_json, R"({"center_x":1})");
  // An unknown id is answered with nullopt in both methods and not with an exception.
  for (const auto& missing : {sessions.end_session("nope"), sessions.update_target_config("nope", "{}")})
    EXPECT_EQ(missing, std::nullopt);
}

// Two full chains are built and one session is removed, so a deletion that reaches too far would
// show up in the other chain.
TEST_F(TrainingSessions, DeletingASessionTakesItsMatchesRoundsShotsAndFrames) {
  const auto kept = chain("Kept");
  const auto gone = chain("Gone");
  // This round has no shots, so the deletion also has to cover an empty one.
  rounds.create(gone.match, 2);
  shots.create(gone.round, gone.user, 1, 1, 5, std::nullopt, {{1, 1, 0.5, 1}});
  shots.create(kept.round, kept.user, 1, 1, 5, std::nullopt, {{1, 1, 0.5, 1}});
  EXPECT_TRUE(sessions.remove(gone.session));
  EXPECT_FALSE(sessions.remove(gone.session));
  EXPECT_EQ(matches.get_by_id(gone.match), std::nullopt);
  EXPECT_EQ(rounds.count(gone.match), 0);
  EXPECT_EQ(shots.count(gone.round), 0);
  // Each chain had one frame, and the table is counted as a whole: 1 left means the frame of the
  // removed session went and the other stayed.
  EXPECT_EQ(count_rows("shot_frames"), 1);
  EXPECT_EQ(shots.count(kept.round), 1);
  EXPECT_TRUE(users.get_by_id(gone.user)) << "the profile is not part of its session";
}

// --- Multi-player groupings --------------------------------------------------------------------------------------

class MultiMatches : public testing::RepoTest {};

TEST_F(MultiMatches, KeepThePlayerOrderAndTheirLimitRules) {
  const auto a = users.create("A").id, b = users.create("B").id;
  // The order is B before A, the reverse of their creation, so a list sorted by name or age would
  // fail the checks below.
  const auto first = multi_matches.create("first_to_50", 3, {b, a});
  EXPECT_EQ(first.nb_rounds, 3);
  EXPECT_EQ(first.winner_id, std::nullopt);
  EXPECT_EQ(first.player_order_json, nlohmann::json({b, a}).dump());
  EXPECT_THAT(multi_matches.get_player_order(first.id), ElementsAre(b, a));
  // An unknown grouping gives an empty list, so a caller cannot tell it from a grouping without
  // players by this method alone.
  EXPECT_THAT(multi_matches.get_player_order("nope"), IsEmpty());
  const auto second = multi_matches.create("warm_up", 1, {a});
  const auto third = multi_matches.create("warm_up", 1, {a, b});
  // No limit, 0 and -1 all mean the full list; a plain SQL LIMIT 0 would give no rows instead.
  for (const std::optional<int> all : {std::optional<int>(), std::optional(0), std::optional(-1)})
    EXPECT_THAT(ids_of(multi_matches.get_all(all)), ElementsAre(third.id, second.id, first.id));
  // The limit applies after sorting: with 2, the oldest of the three groupings falls away.
  EXPECT_THAT(ids_of(multi_matches.get_all(2)), ElementsAre(third.id, second.id));
  EXPECT_EQ(multi_matches.set_winner(first.id, a)->winner_id, a);
  EXPECT_EQ(multi_matches.set_winner("nope", a), std::nullopt);
  EXPECT_EQ(multi_matches.count(), 3);
}

// Matches belong to the sessions of their players, so removing the grouping only cuts the tie. The
// player and position stay, and the match can still be read as one player's result.
TEST_F(MultiMatches, DeletingAGroupingKeepsItsMatches) {
  const auto c = chain();
  const auto game = multi_matches.create("warm_up", 1, {c.user}).id;
  const auto played = matches.create(c.session, "warm_up", "multiplayer_local", 1, false, game, c.user, 1).id;
  EXPECT_TRUE(multi_matches.remove(game));
  EXPECT_FALSE(multi_matches.remove(game));
  const auto match = matches.get_by_id(played);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->multi_match_id, std::nullopt);
  EXPECT_EQ(match->player_id, c.user);
  EXPECT_EQ(match->player_position, 1);
}

// --- Matches -----------------------------------------------------------------------------------------------------

class Matches : public testing::RepoTest {};

TEST_F(Matches, ANewMatchIsIdleAndLocal) {
  const auto c = chain();
  const auto match = matches.get_by_id(c.match).value();
  EXPECT_EQ(match.status, "idle");
  EXPECT_EQ(match.sync_status, "local_only");
  EXPECT_EQ(match.mode, "solo");
  EXPECT_EQ(match.nb_rounds, 1);
  EXPECT_FALSE(match.is_challenge);
  EXPECT_EQ(match.final_score, std::nullopt);
  EXPECT_EQ(match.final_time, std::nullopt);
  EXPECT_EQ(match.multi_match_id, std::nullopt);
  // The update methods hand back the row after the change, or nullopt for an unknown id as checked
  // below.
  EXPECT_EQ(matches.update_status(c.match, "playing")->status, "playing");
  EXPECT_EQ(matches.update_sync_status(c.match, "pending_sync")->sync_status, "pending_sync");
  EXPECT_EQ(matches.update_status("nope", "playing"), std::nullopt);
  EXPECT_EQ(matches.update_sync_status("nope", "synced"), std::nullopt);
  EXPECT_EQ(matches.finish("nope", 1), std::nullopt);
}

TEST_F(Matches, FinishStoresZeroAndKeepsAStoredTimeWhenNoneIsGiven) {
  const auto c = chain();
  // A score of 0 has to be stored as 0 and not be mistaken for no score.
  auto finished = matches.finish(c.match, 0).value();
  EXPECT_EQ(finished.status, "finished");
  EXPECT_EQ(finished.final_score, 0);
  EXPECT_EQ(finished.final_time, std::nullopt);
  EXPECT_EQ(matches.finish(c.match, 42, 1520)->final_time, 1520);
  // The time left out keeps the 1520 stored by the call before, while the score is replaced.
  // Finishing again without a time therefore cannot clear one.
  finished = matches.finish(c.match, 43).value();
  EXPECT_EQ(finished.final_score, 43);
  EXPECT_EQ(finished.final_time, 1520);
}

TEST_F(Matches, FiltersAndLimitsFollowTheCommonRules) {
  // Seven matches are built: five of Anna's across two sessions and two of Bo's, with one from
  // each belonging to the same game. The matches that chain() makes are neither warm_up nor
  // first_to_50, which the filter results below depend on.
  const auto anna = chain("Anna");
  const auto bo = chain("Bo");
  const auto a2 = matches.create(anna.session, "first_to_50", "solo", 1, true).id;
  const auto a3 = matches.create(anna.session, "first_to_50").id;
  const auto anna_later = sessions.create(anna.user, "{}").id;
  const auto a4 = matches.create(anna_later, "warm_up").id;
  // Anna's match in a multi-player game lies in her own session; Bo's session holds Bo's match of that game.
  const auto game = multi_matches.create("warm_up", 1, {anna.user, bo.user}).id;
  const auto a5 = matches.create(anna_later, "warm_up", "multiplayer_local", 1, false, game, anna.user, 1).id;
  const auto b2 = matches.create(bo.session, "warm_up", "multiplayer_local", 1, false, game, bo.user, 2).id;

  EXPECT_THAT(ids_of(matches.get_all(anna.session)), ElementsAre(a3, a2, anna.match));
  EXPECT_THAT(ids_of(matches.get_all(std::nullopt, "first_to_50")), ElementsAre(a3, a2));
  // The challenge flag has three states: not given takes both kinds, while false drops a2, the
  // only challenge.
  EXPECT_THAT(ids_of(matches.get_all(std::nullopt, "first_to_50", false)), ElementsAre(a3)) << "false is a filter";
  // Empty texts act as no filter, as they do for sessions, so all seven matches come back, newest
  // first.
  EXPECT_THAT(ids_of(matches.get_all(std::string(), std::string())), ElementsAre(b2, a5, a4, a3, a2, bo.match, anna.match));

  // Covers both of Anna's sessions in one list and leaves out b2, although she took part in that
  // game.
  EXPECT_THAT(ids_of(matches.get_by_shooter(anna.user)), ElementsAre(a5, a4, a3, a2, anna.match));
  EXPECT_THAT(ids_of(matches.get_by_shooter(anna.user, std::nullopt, std::nullopt, 0)), ElementsAre(a5, a4, a3, a2, anna.match));
  EXPECT_THAT(ids_of(matches.get_by_shooter(anna.user, std::nullopt, std::nullopt, 3)), ElementsAre(a5, a4, a3));
  // Both a5 and a4 pass the filters, and the limit of 1 then keeps the newer one.
  EXPECT_THAT(ids_of(matches.get_by_shooter(anna.user, "warm_up", false, 1)), ElementsAre(a5));
  EXPECT_THAT(ids_of(matches.get_by_shooter(bo.user)), ElementsAre(b2, bo.match));

  EXPECT_EQ(matches.count(), 7);
  EXPECT_EQ(matches.count(anna.user), 5);
  EXPECT_EQ(matches.count(anna.user, "first_to_50"), 2);
  EXPECT_EQ(matches.count(anna.user, "first_to_50", true), 1);
  // Without a shooter the count runs over both users: a4, a5 and b2.
  EXPECT_EQ(matches.count(std::nullopt, "warm_up"), 3);
}

TEST_F(Matches, PendingSyncOldestFirstAndDeletionTakesRoundsShotsAndFrames) {
  const auto c = chain();
  const auto second = matches.create(c.session, "warm_up").id;
  // The later match is marked first, on purpose: the expected order below follows the age of the
  // matches and not the moment they were marked.
  matches.update_sync_status(second, "pending_sync");
  matches.update_sync_status(c.match, "pending_sync");
  EXPECT_THAT(ids_of(matches.get_pending_sync()), ElementsAre(c.match, second));
  shots.create(c.round, c.user, 1, 1, 1, std::nullopt, {{1, 1, 1, 1}});
  rounds.create(c.match, 2);
  EXPECT_TRUE(matches.remove(c.match));
  EXPECT_FALSE(matches.remove(c.match));
  // The removed match was the only one with rounds, so the three tables must be empty and not just
  // smaller.
  EXPECT_EQ(count_rows("rounds"), 0);
  EXPECT_EQ(count_rows("shots"), 0);
  EXPECT_EQ(count_rows("shot_frames"), 0);
  EXPECT_THAT(ids_of(matches.get_pending_sync()), ElementsAre(second));
}

TEST_F(Matches, BestScoreCountsOnlyFinishedMatchesWithAScore) {
  const auto c = chain();
  const auto other = chain("Other");
  // The match exists but is not finished, so there is no best score yet.
  EXPECT_EQ(matches.get_best_score(c.user, "max_points_shots"), std::nullopt);
  matches.finish(c.match, 0);
  EXPECT_EQ(matches.get_best_score(c.user, "max_points_shots"), 0) << "0 is a score";
  const auto playing = matches.create(c.session, "max_points_shots").id;
  matches.update_status(playing, "playing");
  {
    auto file = raw();  // a high score on a match that is not finished must not count
    // Written in plain SQL because finish() would also set the status, and then the row would
    // count.
    SQLite::Statement write(file, "UPDATE matches SET final_score = 99 WHERE id = ?");
    write.bind(1, playing);
    write.exec();
  }
  const auto challenge = matches.create(c.session, "max_points_shots", "solo", 1, true).id;
  matches.finish(challenge, 30);
  // Higher than any score of the user under test, so a query that forgot to filter by shooter
  // would return 80.
  matches.finish(other.match, 80);
  // Without the flag the best is the larger of 0 and 30. With false only the ordinary match with 0
  // is left, and with true only the challenge with 30.
  EXPECT_EQ(matches.get_best_score(c.user, "max_points_shots"), 30);
  EXPECT_EQ(matches.get_best_score(c.user, "max_points_shots", false), 0);
  EXPECT_EQ(matches.get_best_score(c.user, "max_points_shots", true), 30);
  EXPECT_EQ(matches.get_best_score(c.user, "warm_up"), std::nullopt);
}

// Gives one row per shooter, either the lowest time or the highest score, and sorts the rows from
// best to worst.
TEST_F(Matches, BestPerShooterRanksTimesUpAndScoresDown) {
  const auto anna = chain("Anna");
  const auto bo = chain("Bo");
  // Plays one match from start to finish. The time is optional, and the number of rounds can be
  // set for the filter at the end.
  const auto add = [&](const Chain& who, const char* game, int score, std::optional<int> time, int nb_rounds = 1) {
    const auto id = matches.create(who.session, game, "solo", nb_rounds).id;
    matches.finish(id, score, time);
  };
  add(anna, "first_to_50", 50, 1520);
  add(anna, "first_to_50", 50, 1310);
  add(bo, "first_to_50", 50, 1400);
  // This match has no time. It must be left out of the time ranking, not read as 0 and ranked as
  // the fastest.
  add(bo, "first_to_50", 50, std::nullopt);
  add(anna, "max_points_shots", 40, std::nullopt);
  add(bo, "max_points_shots", 0, std::nullopt);
  add(bo, "max_points_shots", 45, std::nullopt, 3);
  // With true the times count and the lowest wins: Anna's 1310 beats her own 1520 and then Bo's
  // 1400.
  const auto times = matches.get_best_by_shooter("first_to_50", true);
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[0].shooter_id, anna.user);
  EXPECT_EQ(times[0].value, 1310);
  EXPECT_EQ(times[1].value, 1400);
  const auto scores = matches.get_best_by_shooter("max_points_shots", false);
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_EQ(scores[0].shooter_id, bo.user);
  EXPECT_EQ(scores[0].value, 45);
  // Limiting to one round drops the 45 that Bo scored over three rounds. His best falls to 0,
  // which still gives him a row, now behind Anna's 40.
  const auto one_round = matches.get_best_by_shooter("max_points_shots", false, 1);
  ASSERT_EQ(one_round.size(), 2u);
  EXPECT_EQ(one_round[0].value, 40);
  EXPECT_EQ(one_round[1].value, 0);
  // None of these matches is a challenge, so the filter leaves no shooter at all, and no rows with
  // empty values.
  EXPECT_TRUE(matches.get_best_by_shooter("max_points_shots", false, std::nullopt, true).empty());
}

// --- Rounds ------------------------------------------------------------------------------------------------------

class Rounds : public testing::RepoTest {};

TEST_F(Rounds, CurrentIsTheHighestOpenRoundAndLatestTheHighestOfAll) {
  const auto c = chain();
  const auto first = rounds.get_by_id(c.round).value();
  EXPECT_EQ(first.status, "in_progress");
  EXPECT_EQ(first.round_number, 1);
  // A round starts when it is created, so both fields hold the same moment and not two separate
  // clock readings.
  EXPECT_EQ(first.started_at, first.created_at);
  EXPECT_EQ(first.ended_at, std::nullopt);
  // Round 3 is created before round 2, so the checks below can tell sorting by number from sorting
  // by age.
  const auto third = rounds.create(c.match, 3).id;
  const auto second = rounds.create(c.match, 2).id;
  EXPECT_THAT(ids_of(rounds.get_all(c.match)), ElementsAre(c.round, second, third));
  EXPECT_EQ(rounds.get_current(c.match)->id, third);
  const auto completed = rounds.complete(third).value();
  EXPECT_EQ(completed.status, "completed");
  ASSERT_TRUE(completed.ended_at);
  // Completing round 3 moves the current round back to 2, the highest one still open.
  EXPECT_EQ(rounds.get_current(c.match)->id, second);
  rounds.complete(second);
  rounds.complete(c.round);
  EXPECT_EQ(rounds.get_current(c.match), std::nullopt);
  // Looks at the number alone, whatever the status, so it still finds round 3 when no round is
  // open and get_current() gives nullopt.
  EXPECT_EQ(rounds.get_latest(c.match)->id, third);
  // Completing a completed round is allowed and sets the end anew, as with ending a session twice.
  EXPECT_GE(*rounds.complete(third)->ended_at, *completed.ended_at) << "completing again moves the end";
  EXPECT_EQ(rounds.complete("nope"), std::nullopt);
  EXPECT_EQ(rounds.count(c.match), 3);
}

TEST_F(Rounds, DeletingARoundTakesItsShotsAndFrames) {
  const auto c = chain();
  const auto other = rounds.create(c.match, 2).id;
  // One shot with two frames in the round to be removed, and one shot with one frame in the round
  // that stays: the counts drop from 2 shots to 1 and from 3 frames to 1.
  shots.create(c.round, c.user, 1, 1, 1, std::nullopt, {{1, 1, 1, 1}, {2, 2, 1, 1}});
  shots.create(other, c.user, 1, 1, 1, std::nullopt, {{1, 1, 1, 1}});
  EXPECT_TRUE(rounds.remove(c.round));
  EXPECT_FALSE(rounds.remove(c.round));
  EXPECT_EQ(shots.count(), 1);
  EXPECT_EQ(count_rows("shot_frames"), 1);
  EXPECT_THAT(ids_of(rounds.get_all(c.match)), ElementsAre(other));
}

}  // namespace
}  // namespace quelzo::infrastructure
