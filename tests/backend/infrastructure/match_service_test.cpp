// The match service on a real database: the solo activity's positions and rows, refused operations, database errors,
// its database session, synchronisation after the lock, and the statistics it delegates.
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "match_service_support.hpp"

namespace quelzo::infrastructure {
namespace {
using namespace application;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MatchServiceTest;
using testing::Position;

constexpr auto DEBUG = spdlog::level::debug;
using testing::INFO;
using testing::WARN;

DateTime at_second(int second) { return DateTime{std::chrono::seconds{1'774'000'000 + second}}; }

using MatchServiceSolo = MatchServiceTest;

// Walks one match through its life and compares the whole position at the main steps, so a field
// left over from an earlier step shows up. Round 1 ends by its rule, rounds 2 and 3 by
// complete_round, and ending the match leaves the training session open.
TEST_F(MatchServiceSolo, AThreeRoundMatchMovesThroughItsPositions) {
  EXPECT_EQ(position(), Position{});

  const SessionRecord session = service->start_training_session(anna, std::nullopt);
  EXPECT_EQ(position(), (Position{.active = true, .session_id = session.id}));
  // An absent configuration is stored as an empty JSON object, not as null.
  EXPECT_EQ(sessions.get_by_id(session.id)->target_config_json, "{}");

  const MatchRecord match = service->start_match("max_points_shots", "solo", 3, true);
  EXPECT_EQ(match.status, "playing");
  // Reads the id from the database at each call, because later rounds do not exist yet when the
  // lambda is made. Rounds count from 1 and the list from 0.
  const auto round_id = [&](int n) { return rounds.get_all(match.id).at(n - 1).id; };
  // A completed round keeps its number and id in the position; just the `round` flag drops.
  const auto playing = [&](int n, bool in_progress) {
    return Position{.active = true, .match = true, .round = in_progress, .round_number = n,
                    .session_id = session.id, .match_id = match.id, .round_id = round_id(n)};
  };
  EXPECT_EQ(position(), playing(1, true));
  const auto stored = matches.get_by_id(match.id).value();
  EXPECT_EQ(stored.game_type, "max_points_shots");
  EXPECT_EQ(stored.nb_rounds, 3);
  EXPECT_TRUE(stored.is_challenge);
  EXPECT_EQ(stored.training_session_id, session.id);

  // A round its rule ends is not cut short by the next one; once over, the next starts.
  EXPECT_THAT([&] { service->start_next_round(); }, ::testing::ThrowsMessage<MatchServiceError>("Round 1 is still running"));
  // The same reason as the exception's text, but as a value, so a caller can ask without
  // triggering the throw.
  EXPECT_EQ(service->next_round_refusal(), "Round 1 is still running");
  EXPECT_EQ(position(), playing(1, true));
  // Five shots bring this game type's round to its end, after which the refusal is gone. Their 5 x
  // 10 points are also the final score of 50 logged below.
  for (int i = 0; i < 5; ++i) service->persist_shot(1.0, 1.0, 10);
  EXPECT_EQ(service->next_round_refusal(), std::nullopt);
  EXPECT_EQ(service->start_next_round()->round_number, 2);
  EXPECT_EQ(status_of_round(round_id(1)), "completed");
  service->complete_round();
  EXPECT_EQ(service->start_next_round()->round_number, 3);
  EXPECT_EQ(position(), playing(3, true));

  // Past the planned rounds: the last one stays current and completed, the match goes on playing.
  service->complete_round();
  // With three of three rounds used, the answer is an absent result instead of an exception, and
  // no fourth row is added.
  EXPECT_EQ(service->start_next_round(), std::nullopt);
  EXPECT_EQ(position(), playing(3, false));
  EXPECT_EQ(status_of_round(round_id(3)), "completed");
  EXPECT_EQ(status_of_match(match.id), "playing");
  EXPECT_EQ(rounds.count(match.id), 3);

  const auto ended = service->end_match();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, "finished");
  // The match, round and round number are cleared together, while the session id stays for the
  // next match.
  EXPECT_EQ(position(), (Position{.active = true, .session_id = session.id}));

  EXPECT_TRUE(log.contains(INFO, "Started training session: " + session.id));
  EXPECT_TRUE(log.contains(INFO, "Started match: " + match.id + " (game_type=max_points_shots, rounds=3)"));
  EXPECT_TRUE(log.contains(INFO, "Started round 3 for match " + match.id));
  EXPECT_TRUE(log.contains(INFO, "Completed round 3"));
  EXPECT_TRUE(log.contains(INFO, "Max rounds reached (3)"));
  EXPECT_TRUE(log.contains(INFO, "Ended match: " + match.id + " (final_score=50, final_time=None)"));
}

// Each case plays a match of its own within one training session. The score is read live before
// the end, then from the result and from the stored row, and must be the same sum over the rounds:
// {{10, 9}, {8}} gives 19 + 8 = 27.
TEST_F(MatchServiceSolo, EndingAMatchStoresTheSumOfEveryRoundsPointsAndTheTimeWhenGiven) {
  const struct {
    const char* name;
    std::vector<std::vector<int>> rounds;
    std::optional<int> final_time;
    int score;
  } cases[]{
      {"no shots", {{}}, std::nullopt, 0},
      {"two rounds", {{10, 9}, {8}}, std::nullopt, 27},
      {"with a time", {{5}}, 1234, 5},
  };
  service->start_training_session(anna, std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MatchRecord match = service->start_match("first_to_50", "solo", static_cast<int>(c.rounds.size()));
    for (std::size_t r = 0; r < c.rounds.size(); ++r) {
      // start_match opened the first round, so only the later ones are started here. The explicit
      // complete_round matters: a round still running would make start_next_round throw.
      if (r > 0) {
        service->complete_round();
        service->start_next_round();
      }
      for (int points : c.rounds[r]) ASSERT_TRUE(service->persist_shot(100.0, 100.0, points));
    }
    EXPECT_EQ(service->get_current_match_score(), c.score);
    const auto ended = service->end_match(c.final_time);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->final_score, c.score);  // 0 included: stored, not null
    EXPECT_EQ(ended->final_time, c.final_time);
    const auto stored = matches.get_by_id(match.id).value();
    EXPECT_EQ(stored.status, "finished");
    EXPECT_EQ(stored.final_score, c.score);
    EXPECT_EQ(stored.final_time, c.final_time);
    // No call completed the last round, so end_match must have done it.
    EXPECT_EQ(status_of_round(rounds.get_latest(match.id)->id), "completed");
    EXPECT_EQ(stored.training_session_id, service->current_session_id());  // the session stays open
  }
  EXPECT_EQ(service->get_current_match_score(), 0);
  // The list starts with the newest match, here the third case with its 5 points and time 1234.
  EXPECT_TRUE(log.contains(INFO, "Ended match: " + matches.get_all().front().id + " (final_score=5, final_time=1234)"));
}

TEST_F(MatchServiceSolo, AStoredShotCarriesItsRoundShooterTimeAndFrames) {
  // ordered_json keeps the keys in insertion order, which lets the stored configuration be
  // compared as plain text further down.
  service->start_training_session(anna, nlohmann::ordered_json{{"center_x", 320}, {"center_y", 180}});
  service->start_match("max_points_shots");
  const std::vector<FrameCandidate> frames{{101, 202, 0.5, 30}, {103, 204, 0.9, 45}, {105, 206, 0.7, 38}};

  const auto shot = service->persist_shot(104.25, 205.5, 9, at_second(7), frames, 1);
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->round_id, service->current_round_id());
  EXPECT_EQ(shot->shooter_id, anna);
  EXPECT_EQ(shot->frame_count, 3);
  const auto row = shots.get_by_id(shot->id).value();
  EXPECT_EQ(row.coordinates_x, 104.25);
  EXPECT_EQ(row.coordinates_y, 205.5);
  EXPECT_EQ(row.points, 9);
  EXPECT_EQ(row.timestamp, at_second(7));
  EXPECT_EQ(row.best_frame_index, 1);
  ASSERT_EQ(row.frames.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // The frame index is the place in the list handed over, so the order of the candidates
    // survives storage.
    EXPECT_EQ(row.frames[i].frame_index, i);
    EXPECT_EQ(row.frames[i].x, frames[i].x);
    EXPECT_EQ(row.frames[i].y, frames[i].y);
    EXPECT_EQ(row.frames[i].confidence, frames[i].confidence);
    EXPECT_EQ(row.frames[i].area, frames[i].area);
  }
  EXPECT_EQ(sessions.get_by_id(service->current_session_id().value())->target_config_json,
            R"({"center_x":320,"center_y":180})");

  const auto without_frames = service->persist_shot(10.0, 20.04, 0);
  ASSERT_TRUE(without_frames);
  EXPECT_EQ(shots.get_by_id(without_frames->id)->frames.size(), 0u);
  // Coordinates are logged to one decimal: 104.25 becomes 104.2, as the exact tie goes to the even
  // digit, and 20.04 becomes 20.0. Without frames the frame count is left out.
  EXPECT_EQ(log.messages(INFO, "Persisted shot"),
            (std::vector<std::string>{"Persisted shot: (104.2, 205.5) = 9 pts (3 frames)",
                                      "Persisted shot: (10.0, 20.0) = 0 pts"}));
  // Shots of 9 and 0 points: two shots, total 9, mean 9 / 2 = 4.5, highest 9, lowest 0.
  EXPECT_EQ(service->get_current_round_stats(), (RoundStats{2, 9, 4.5, 9, 0}));
}

// Each operation without its precondition gives its message or its absent result, and changes no row and nothing
// of the position.
TEST_F(MatchServiceSolo, OperationsWithoutTheirPreconditionsChangeNothing) {
  using Setup = std::function<void(MatchService&)>;
  const Setup nothing = [](MatchService&) {};
  const Setup session_only = [&](MatchService& s) { s.start_training_session(anna, std::nullopt); };
  // start_match plans one round by default, so after complete_round no further round can start.
  const Setup round_completed = [&](MatchService& s) {
    s.start_training_session(anna, std::nullopt);
    s.start_match("max_points_shots");
    s.complete_round();
  };
  const Setup match_ended = [&](MatchService& s) {
    s.start_training_session(anna, std::nullopt);
    s.start_match("max_points_shots");
    s.end_match();
  };
  const Setup game_running = [&](MatchService& s) { s.start_multi_game({anna, ben}, "max_points_shots"); };
  // True when the result is absent (or false).
  using Operation = std::function<bool(MatchService&)>;
  const Operation shot = [](MatchService& s) { return !s.persist_shot(1.0, 2.0, 10); };
  const struct {
    const char* name;
    Setup setup;
    Operation operation;
    const char* message;  // null: absent
  } cases[]{
      {"start_match without session", nothing,
       [](MatchService& s) { return !s.start_match("max_points_shots").id.empty(); },
       "No active training session. Call start_training_session first."},
      {"end_training_session without session", nothing,
       [](MatchService& s) { return !s.end_training_session(); }, nullptr},
      {"end_match without session", nothing, [](MatchService& s) { return !s.end_match(1); }, nullptr},
      {"complete_round without session", nothing, [](MatchService& s) { return !s.complete_round(); }, nullptr},
      {"start_next_round without session", nothing, [](MatchService& s) { return !s.start_next_round(); },
       "No active match"},
      {"shot without session", nothing, shot, nullptr},
      {"start_next_round without match", session_only, [](MatchService& s) { return !s.start_next_round(); },
       "No active match"},
      {"end_match without match", session_only, [](MatchService& s) { return !s.end_match(); }, nullptr},
      {"complete_round without match", session_only, [](MatchService& s) { return !s.complete_round(); },
       nullptr},
      {"shot without match", session_only, shot, nullptr},
      {"shot between rounds", round_completed, shot, nullptr},
      {"start_next_round after the last round", round_completed,
       [](MatchService& s) { return !s.start_next_round(); }, nullptr},
      {"shot after end_match", match_ended, shot, nullptr},
      {"complete_round after end_match", match_ended, [](MatchService& s) { return !s.complete_round(); },
       nullptr},
      {"round stats between rounds", round_completed,
       [](MatchService& s) { return !s.get_current_round_stats(); }, nullptr},
      {"switch player without game", session_only, [&](MatchService& s) { return !s.switch_active_player(anna); },
       nullptr},
      {"next round for player without game", nothing,
       [&](MatchService& s) { return !s.start_next_round_for_player(anna); }, nullptr},
      {"multi shot without game", session_only, [](MatchService& s) { return !s.persist_shot_multi(1, 2, 3); },
       nullptr},
      {"end_multi_game without game", session_only,
       [](MatchService& s) { return s.end_multi_game({}).matches_ended == 0; }, "Not in multi-mode"},
      {"multi game with one player", session_only,
       [&](MatchService& s) { return s.start_multi_game({anna}, "warm_up").multi_match_id.empty(); },
       "Multi-player game requires at least 2 players"},
      {"multi game without players", nothing,
       [&](MatchService& s) { return s.start_multi_game({}, "warm_up").multi_match_id.empty(); },
       "Multi-player game requires at least 2 players"},
      {"switch to a stranger", game_running, [&](MatchService& s) { return !s.switch_active_player(cleo); },
       nullptr},
      {"next round for a stranger", game_running,
       [&](MatchService& s) { return !s.start_next_round_for_player(cleo); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case starts from the idle position, but the database is shared and
    // rows from earlier cases remain. The counts are therefore taken after this case's setup and
    // compared before and after the operation, not with fixed numbers.
    auto s = make_service();
    c.setup(*s);
    const auto rows_before = rows();
    const Position before = position(*s);
    if (c.message != nullptr) {
      try {
        c.operation(*s);
        ADD_FAILURE() << "no failure";
      } catch (const MatchServiceError& error) {
        EXPECT_STREQ(error.what(), c.message);
      }
    } else {
      EXPECT_TRUE(c.operation(*s));
    }
    EXPECT_EQ(rows(), rows_before);
    EXPECT_EQ(position(*s), before);
  }
  EXPECT_TRUE(log.contains(DEBUG, "No active round, shot not persisted"));
  EXPECT_TRUE(log.contains(WARN, "Not in multi-mode, cannot switch player"));
  EXPECT_TRUE(log.contains(WARN, "Player " + cleo + " not in multi-match"));
}

// Follows three matches over two sessions. Starting a match ends the open match, and starting or
// ending a session ends the match inside it first, so points already shot are kept as final
// scores: 7 for the first, 4 for the second.
TEST_F(MatchServiceSolo, StartingASessionOrAMatchOverAnOpenOneFinishesItFirst) {
  const SessionRecord first = service->start_training_session(anna, std::nullopt);
  const MatchRecord m1 = service->start_match("max_points_shots");
  service->persist_shot(1, 1, 7);
  const MatchRecord m2 = service->start_match("first_to_50");
  EXPECT_EQ(matches.get_by_id(m1.id)->final_score, 7);
  EXPECT_EQ(status_of_match(m1.id), "finished");
  EXPECT_EQ(m2.training_session_id, first.id);
  service->persist_shot(1, 1, 4);

  const SessionRecord second = service->start_training_session(ben, std::nullopt, anna);
  EXPECT_EQ(status_of_match(m2.id), "finished");
  EXPECT_EQ(matches.get_by_id(m2.id)->final_score, 4);
  EXPECT_TRUE(sessions.get_by_id(first.id)->date_end.has_value());
  const auto opened = sessions.get_by_id(second.id).value();
  EXPECT_FALSE(opened.date_end.has_value());
  EXPECT_EQ(opened.shooter_id, ben);
  EXPECT_EQ(opened.coach_id, anna);
  EXPECT_EQ(position(), (Position{.active = true, .session_id = second.id}));
  // Each finished match is marked before the synchronisation that follows. The second one is still
  // synchronised for Anna, whose session it belonged to, although the call that ended it was
  // opening Ben's.
  EXPECT_THAT(sync->calls(), ElementsAre("mark " + m1.id, "sync " + anna, "mark " + m2.id, "sync " + anna));
  // Two warnings for two calls: the match that ended along with the first session is not announced
  // separately.
  EXPECT_EQ(log.messages(WARN, "Ending previous"),
            (std::vector<std::string>{"Ending previous match before starting new one",
                                      "Ending previous training session before starting new one"}));

  // Ending the session finishes its match too; the shooter of a new session is its own.
  const MatchRecord m3 = service->start_match("warm_up");
  const auto ended = service->end_training_session();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->id, second.id);
  EXPECT_TRUE(ended->date_end.has_value());
  EXPECT_EQ(status_of_match(m3.id), "finished");
  EXPECT_EQ(sync->calls().back(), "sync " + ben);
  EXPECT_EQ(position(), Position{});
  EXPECT_TRUE(log.contains(INFO, "Ended training session: " + second.id));
}

// Uses the store's counters to show that the service opens its database session lazily, keeps one
// session for writes and reads, and releases it when the training session ends.
TEST_F(MatchServiceSolo, TheDatabaseSessionLivesFromFirstUseToTheEndOfATrainingSession) {
  EXPECT_EQ(store->opened, 0);
  service->is_active();
  service->end_match();
  EXPECT_EQ(store->opened, 0);  // nothing needed the database

  service->start_training_session(anna, std::nullopt);
  service->start_match("warm_up");
  service->persist_shot(1, 1, 1);
  // A statistics read shares the session the writes use, so the counter stays at 1.
  service->get_leaderboard("warm_up");
  EXPECT_EQ(store->opened, 1);
  EXPECT_EQ(store->open_now, 1);

  service->end_training_session();
  EXPECT_EQ(store->open_now, 0);
  // A read outside a training session opens a new database session, the second in total, and it
  // stays open after the call.
  service->get_shooter_history(anna);
  EXPECT_EQ(store->opened, 2);
  EXPECT_EQ(store->open_now, 1);
}

// A failed write leaves the service as it was before that write, its session rolled back and usable.
TEST_F(MatchServiceSolo, ADatabaseErrorPropagatesAndTheNextOperationWorks) {
  service->start_training_session(anna, std::nullopt);
  const auto rows_before = rows();
  // The running session is ended before the insert for the new one fails, and the service does not
  // return to it. Ending changes a row without adding one, which is why the counts stay equal.
  EXPECT_THAT([&] { service->start_training_session("no-such-profile", std::nullopt); },
              ::testing::ThrowsMessage<std::exception>(HasSubstr("FOREIGN KEY")));
  // The open session was ended first; none is open now, and no row was added.
  EXPECT_EQ(position(), Position{});
  EXPECT_EQ(rows(), rows_before);

  const SessionRecord session = service->start_training_session(anna, std::nullopt);
  const MatchRecord match = service->start_match("max_points_shots", "solo", 2);
  // The round vanishes under the service: storing a shot in it fails on the foreign key.
  raw().exec("DELETE FROM rounds WHERE match_id = '" + match.id + "'");
  // One frame goes along so that both tables are checked: neither the shot nor its frame may
  // remain after the failure.
  EXPECT_THROW(service->persist_shot(1, 1, 10, std::nullopt, std::vector<FrameCandidate>{{1, 1, 0.1, 1}}),
               std::exception);
  EXPECT_EQ(count_rows("shots"), 0);
  EXPECT_EQ(count_rows("shot_frames"), 0);
  // The row is gone but the service still holds round 1 as running, so it must be completed before
  // start_next_round will move on.
  service->complete_round();
  const auto next = service->start_next_round();
  ASSERT_TRUE(next);
  // The number comes from the service's own position: the match has no round rows left, so
  // counting rows would give 1.
  EXPECT_EQ(next->round_number, 2);
  ASSERT_TRUE(service->persist_shot(1, 1, 10));
  // The failed shot adds nothing: 10 points, not 20.
  EXPECT_EQ(service->end_match()->final_score, 10);
  EXPECT_EQ(service->end_training_session()->id, session.id);
}

TEST_F(MatchServiceSolo, SynchronisationRunsAfterTheLockAndItsFailuresNeverReachTheCaller) {
  service->start_training_session(anna, std::nullopt);
  // While synchronisation runs, another thread can use the service (a shot could be stored).
  std::optional<std::string> seen_by_another_thread;
  // Called before end_match returns. A second thread is needed for the check, since it is the one
  // that would block on a lock held during synchronisation.
  sync->during = [&] {
    auto other = std::async(std::launch::async, [&] { return service->current_session_id(); });
    ASSERT_EQ(other.wait_for(30s), std::future_status::ready) << "the service's lock is held during sync";
    seen_by_another_thread = other.get();
  };
  const MatchRecord first = service->start_match("warm_up");
  service->persist_shot(1, 1, 6);
  const auto ended = service->end_match();
  // Equal ids also show that the training session was still open while synchronisation ran.
  EXPECT_EQ(seen_by_another_thread, service->current_session_id());
  EXPECT_THAT(sync->calls(), ElementsAre("mark " + first.id, "sync " + anna));
  EXPECT_TRUE(log.contains(INFO, R"(Sync triggered: {"synced":1,"failed":0,"skipped":2})"));

  sync->during = nullptr;
  // mark_for_sync now throws, so the second match ends while its synchronisation fails.
  sync->fail = true;
  const MatchRecord second = service->start_match("warm_up");
  service->persist_shot(1, 1, 3);
  // The caller still receives the finished match with its score and time; the failure shows up
  // just in the log.
  const auto failed_sync = service->end_match(99);
  ASSERT_TRUE(failed_sync);
  EXPECT_EQ(failed_sync->id, second.id);
  EXPECT_EQ(failed_sync->final_score, 3);
  EXPECT_EQ(failed_sync->final_time, 99);
  EXPECT_TRUE(log.contains(WARN, "Sync failed (will retry later): cloud unreachable"));
  EXPECT_EQ(ended->final_score, 6);
}

// Reads the statistics after the match has ended, so they come from stored rows and not from the
// service's current match.
TEST_F(MatchServiceSolo, StatisticsAreReadOnTheServiceSession) {
  service->start_training_session(anna, std::nullopt);
  const MatchRecord match = service->start_match("max_points_shots");
  service->persist_shot(1, 1, 9);
  service->persist_shot(1, 1, 8);
  service->end_match();

  const auto details = service->get_match_details(match.id);
  ASSERT_TRUE(details);
  EXPECT_EQ((*details)["final_score"], 17);
  EXPECT_EQ((*details)["rounds"][0]["stats"]["count"], 2);
  EXPECT_EQ(service->get_match_details("no-such-match"), std::nullopt);
  const auto history = service->get_shooter_history(anna);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["id"], match.id);
  // Compared as text, so the order of the keys counts as well as the values; one match makes one
  // entry with its 17 points as the best score.
  EXPECT_EQ(service->get_leaderboard("max_points_shots").dump(),
            nlohmann::ordered_json::array({{{"shooter_id", anna}, {"best_score", 17}}}).dump());
}

}  // namespace
}  // namespace quelzo::infrastructure
