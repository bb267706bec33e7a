// The statistics of stored matches, read through the database: round statistics, running score, match details,
// shooter history and leaderboards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "quelzo/application/match_statistics.hpp"
#include "quelzo/infrastructure/match_records.hpp"

namespace quelzo::infrastructure {
namespace {
using namespace application;
using namespace std::chrono;
using nlohmann::ordered_json;

// Stores shots, rounds and matches through the repositories, then reads them back through
// `records` with the free statistics functions and compares the results with sums worked out by
// hand. The fixture's helpers write the rows: one adds a run of shots to a round, the other
// creates a match and finishes it when a score is given. Times passed in by the tests are fixed
// days of March 2026, while creation times set by the store are read back before they are
// compared. JSON results are mostly compared as dumped text, so key order and number format count
// too.
Timestamp at(int day, int hour, int minute, int second, int micros = 0) {
  return sys_days{year{2026} / March / day} + hours{hour} + minutes{minute} + seconds{second} +
         microseconds{micros};
}

// The fraction is either absent or six digits wide: 120 microseconds become ".000120" with leading
// zeros, and half a second keeps its trailing zeros as ".500000".
TEST(IsoTime, HasNoZoneAndLeavesOutAZeroFraction) {
  const struct {
    Timestamp time;
    const char* text;
  } cases[]{
      {at(5, 7, 8, 9), "2026-03-05T07:08:09"},
      {at(5, 7, 8, 9, 120), "2026-03-05T07:08:09.000120"},
      {at(31, 23, 59, 59, 999999), "2026-03-31T23:59:59.999999"},
      {at(1, 0, 0, 0, 500000), "2026-03-01T00:00:00.500000"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_iso_time(c.time), c.text);
}

class MatchStatistics : public testing::RepoTest {
 protected:
  DbMatchRecords records{db};

  // Shots are one second apart from 10:00:00 on 2 March, in the order of the list, so {10, 7, 4}
  // lands at seconds 0, 1 and 2. Each call starts again at second 0.
  void shoot(const std::string& round, const std::string& user, std::initializer_list<int> points) {
    int second = 0;
    for (int p : points) shots.create(round, user, 10.0 + p, 20.0, p, at(2, 10, 0, second++));
  }
  // The match is finished only when a score is given; without one it stays as created and `time`
  // is ignored. Callers use that to get a match they then set to "playing".
  std::string finished(const Chain& who, const char* game, std::optional<int> score, std::optional<int> time,
                       int nb_rounds = 1, bool challenge = false) {
    const auto id = matches.create(who.session, game, "solo", nb_rounds, challenge).id;
    // Tests whether a score is present, not its value, so a score of 0 still finishes the match.
    if (score) matches.finish(id, *score, time);
    return id;
  }
};

TEST_F(MatchStatistics, RoundStatisticsAndMatchScoreCountEveryShotOfTheirRounds) {
  const auto c = chain();
  const auto second = rounds.create(c.match, 2).id;
  const auto empty = rounds.create(c.match, 3).id;
  shoot(c.round, c.user, {10, 7, 4});
  shoot(second, c.user, {9});
  // A second shooter with a separate match: its 5 points must not leak into the 30 of the first.
  const auto other = chain("Other");
  shoot(other.round, other.user, {5});

  // 10 + 7 + 4 = 21 over 3 shots gives the average 7.0; the last two fields are the best and the
  // worst shot.
  EXPECT_EQ(get_round_stats(records, c.round), (RoundStats{3, 21, 7.0, 10, 4}));
  EXPECT_EQ(get_round_stats(records, second), (RoundStats{1, 9, 9.0, 9, 9}));
  // A round without shots and an unknown round give the same zeroed statistics, with no division
  // by the count of 0 and no error.
  EXPECT_EQ(get_round_stats(records, empty), RoundStats{});
  EXPECT_EQ(get_round_stats(records, "no-such-round"), RoundStats{});
  EXPECT_EQ(get_round_stats(records, empty).to_dict().dump(),
            R"({"count":0,"total_score":0,"average_score":0.0,"best_shot":0,"worst_shot":0})");

  // The score adds up the rounds, 21 + 9 + 0 = 30 for the first match. A match without rounds and
  // an unknown match both score 0.
  const auto no_rounds = matches.create(c.session, "max_points_shots").id;
  const struct {
    std::string match;
    int score;
  } cases[]{{c.match, 30}, {other.match, 5}, {no_rounds, 0}, {"no-such-match", 0}};
  for (const auto& s : cases) EXPECT_EQ(calculate_match_score(records, s.match), s.score) << s.match;
}

TEST_F(MatchStatistics, DetailsListRoundsByNumberWithTheirShotsByTime) {
  const auto c = chain();
  const auto second = rounds.create(c.match, 2).id;
  // The later shot is stored first, so an answer in order of insertion would fail: by time the 6
  // comes before the 8.
  shots.create(second, c.user, 1.5, 2.25, 8, at(3, 9, 0, 1, 250));
  shots.create(second, c.user, 3.0, 4.0, 6, at(3, 9, 0, 0));
  rounds.complete(c.round);
  // The stored final score of 0 differs on purpose from the 14 points shot, so the details must
  // report the stored value and not a fresh sum. The second round is still in progress.
  matches.finish(c.match, 0);
  const auto r1 = rounds.get_by_id(c.round).value(), r2 = rounds.get_by_id(second).value();
  const auto s = shots.get_all(second);
  const auto m = matches.get_by_id(c.match).value();

  // An ordered object keeps its keys as written here, which makes the dump below sensitive to
  // their order.
  const ordered_json expected{
      {"id", c.match},
      {"game_type", "max_points_shots"},
      {"mode", "solo"},
      {"nb_rounds", 1},
      {"status", "finished"},
      {"final_score", 0},
      {"is_challenge", false},
      {"created_at", format_iso_time(m.created_at)},
      {"rounds",
       {{{"id", c.round},
         {"round_number", 1},
         {"status", "completed"},
         {"started_at", format_iso_time(*r1.started_at)},
         {"ended_at", format_iso_time(*r1.ended_at)},
         {"stats", RoundStats{}.to_dict()},
         {"shots", ordered_json::array()}},
        {{"id", second},
         {"round_number", 2},
         {"status", "in_progress"},
         {"started_at", format_iso_time(*r2.started_at)},
         {"ended_at", nullptr},
         {"stats", RoundStats{2, 14, 7.0, 8, 6}.to_dict()},
         {"shots",
          {{{"id", s[0].id}, {"x", 3.0}, {"y", 4.0}, {"points", 6}, {"timestamp", "2026-03-03T09:00:00"}},
           {{"id", s[1].id},
            {"x", 1.5},
            {"y", 2.25},
            {"points", 8},
            {"timestamp", "2026-03-03T09:00:01.000250"}}}}}}}};
  const auto details = get_match_details(records, c.match);
  ASSERT_TRUE(details);
  EXPECT_EQ(details->dump(), expected.dump());

  const auto bare = matches.create(c.session, "warm_up", "solo", 3).id;
  const auto empty = get_match_details(records, bare).value();
  EXPECT_EQ(empty["rounds"], ordered_json::array());
  // Null sets an unfinished match apart from one finished with 0 points, as above.
  EXPECT_EQ(empty["final_score"], nullptr) << "not finished";
  EXPECT_EQ(empty["status"], "idle");
  EXPECT_EQ(get_match_details(records, "no-such-match"), std::nullopt);
}

TEST_F(MatchStatistics, HistoryListsEveryStatusNewestFirst) {
  const auto anna = chain("Anna");  // an idle match
  const auto bo = chain("Bo");
  // The order of creation from here on decides the expected history, since the newest match comes
  // first.
  const auto first = finished(anna, "first_to_50", 50, 1400);
  matches.update_status(finished(anna, "max_points_shots", std::nullopt, std::nullopt), "playing");
  const auto last = finished(anna, "max_points_shots", 0, std::nullopt, 3, true);
  // Bo played only in a multi-player game: his match lies in his own session.
  const auto group = multi_matches.create("max_points_shots", 1, {anna.user, bo.user}).id;
  const auto bo_session = sessions.create(bo.user, "{}").id;
  const auto multi = matches.create(bo_session, "max_points_shots", "multiplayer_local", 1, false, group, bo.user, 1).id;
  // With the match from his chain gone, the multi-player one is the only entry Bo's history can
  // return.
  matches.remove(bo.match);

  const auto ids = [](const ordered_json& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e["id"]);
    return out;
  };
  // A limit of 0 means no limit here, unlike the leaderboard, where 0 gives an empty list. This
  // full list is the baseline for the cases below.
  const auto all = ids(get_shooter_history(records, anna.user, std::nullopt, 0));
  ASSERT_EQ(all.size(), 4u);
  const struct {
    std::string shooter;
    std::optional<std::string> game_type;
    int limit;
    std::vector<std::string> expected;
  } cases[]{
      {anna.user, std::nullopt, 20, all},
      {anna.user, std::nullopt, -1, all},
      {anna.user, std::nullopt, 2, {all[0], all[1]}},
      {anna.user, std::string("first_to_50"), 20, {first}},
      {anna.user, std::string(), 20, all},
      {bo.user, std::nullopt, 20, {multi}},
      {"no-such-shooter", std::nullopt, 20, {}},
  };
  for (const auto& h : cases)
    EXPECT_EQ(ids(get_shooter_history(records, h.shooter, h.game_type, h.limit)), h.expected)
        << h.shooter << " " << h.game_type.value_or("-") << " " << h.limit;
  // The baseline comes from the function under test, so its two ends are pinned to known matches:
  // the last one created and the idle one of the chain.
  EXPECT_EQ(all.front(), last);
  EXPECT_EQ(all.back(), anna.match);

  const auto m = matches.get_by_id(last).value();
  EXPECT_EQ(get_shooter_history(records, anna.user, std::nullopt, 1).dump(),
            ordered_json::array({{{"id", last},
                                  {"game_type", "max_points_shots"},
                                  {"mode", "solo"},
                                  {"status", "finished"},
                                  {"final_score", 0},
                                  {"is_challenge", true},
                                  {"created_at", format_iso_time(m.created_at)}}})
                .dump());
  EXPECT_EQ(get_shooter_history(records, bo.user)[0]["mode"], "multiplayer_local");
  // Index 3 is the oldest of the four, the idle match, which has no score yet.
  EXPECT_EQ(get_shooter_history(records, anna.user, std::nullopt, 0)[3]["final_score"], nullptr) << "idle";
}

TEST_F(MatchStatistics, LeaderboardRanksTimesUpScoresDownOnePerShooter) {
  const auto anna = chain("Anna"), bo = chain("Bo"), cy = chain("Cy"), dee = chain("Dee");
  finished(anna, "first_to_50", 50, 1520);
  // Anna's second time is the better one, so her single entry must show 1310 and not 1520.
  finished(anna, "first_to_50", 50, 1310);
  finished(bo, "first_to_50", 50, 1400);
  finished(cy, "first_to_50", 50, std::nullopt);  // no time: not listed
  finished(anna, "max_points_shots", 40, std::nullopt, 3);
  finished(bo, "max_points_shots", 0, std::nullopt);  // 0 counts
  finished(cy, "max_points_shots", 40, std::nullopt, 1, true);
  finished(anna, "warm_up", 45, std::nullopt);  // free shooting: never ranked
  matches.update_status(finished(dee, "max_points_shots", std::nullopt, std::nullopt), "playing");
  // With 90 points Dee would lead the board if the status were not checked.
  const auto playing = finished(dee, "max_points_shots", 90, std::nullopt);
  matches.update_status(playing, "playing");  // a score, but not finished

  // Anna and Cy tie on 40: ascending shooter id.
  const auto [tie_first, tie_second] = std::minmax(anna.user, cy.user);
  using Entries = std::vector<std::pair<std::string, int>>;
  // The filters apply before the best entry per shooter is taken and the limit after the ranking:
  // with 3 rounds only Anna's 40 is left, and a limit of 1 keeps the first of the two tied
  // shooters. A limit of -1 lists everyone, 0 no one.
  const struct {
    std::string game_type;
    std::optional<int> nb_rounds;
    std::optional<bool> is_challenge;
    int limit;
    Entries expected;
  } cases[]{
      {"first_to_50", std::nullopt, std::nullopt, 10, {{anna.user, 1310}, {bo.user, 1400}}},
      {"max_points_shots", std::nullopt, std::nullopt, 10, {{tie_first, 40}, {tie_second, 40}, {bo.user, 0}}},
      {"max_points_shots", 3, std::nullopt, 10, {{anna.user, 40}}},
      {"max_points_shots", std::nullopt, false, 10, {{anna.user, 40}, {bo.user, 0}}},
      {"max_points_shots", std::nullopt, true, 10, {{cy.user, 40}}},
      {"max_points_shots", std::nullopt, std::nullopt, 1, {{tie_first, 40}}},
      {"max_points_shots", std::nullopt, std::nullopt, -1, {{tie_first, 40}, {tie_second, 40}, {bo.user, 0}}},
      {"max_points_shots", std::nullopt, std::nullopt, 0, {}},
      {"warm_up", std::nullopt, std::nullopt, 10, {}},
  };
  for (const auto& l : cases) {
    const auto board = get_leaderboard(records, l.game_type, l.nb_rounds, l.is_challenge, l.limit);
    // The value's key depends on the game: a time where lower is better, otherwise a score where
    // higher is better.
    const char* key = l.game_type == "first_to_50" ? "best_time" : "best_score";
    Entries got;
    for (const auto& e : board) {
      EXPECT_EQ(e.size(), 2u);
      EXPECT_EQ(e.begin().key(), "shooter_id");
      got.emplace_back(e["shooter_id"], e[key]);
    }
    EXPECT_EQ(got, l.expected) << l.game_type << " " << l.nb_rounds.value_or(-9) << " " << l.limit;
  }
}

}  // namespace
}  // namespace quelzo::infrastructure
