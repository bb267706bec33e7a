// Storing a shot with its frames (one transaction, commit included), reading a round's statistics and shots, and the
// leaderboards and histories over many stored matches.
#include <benchmark/benchmark.h>

#include "quelzo/application/match_statistics.hpp"
#include "quelzo/infrastructure/local_db.hpp"
#include "quelzo/infrastructure/match_records.hpp"
#include "quelzo/infrastructure/repositories/detail.hpp"
#include "quelzo/infrastructure/repositories/local_user_repository.hpp"
#include "quelzo/infrastructure/repositories/match_repository.hpp"
#include "quelzo/infrastructure/repositories/round_repository.hpp"
#include "quelzo/infrastructure/repositories/shot_repository.hpp"
#include "quelzo/infrastructure/repositories/training_session_repository.hpp"
#include "support/temp_dir.hpp"

namespace {
using namespace quelzo::infrastructure;
using namespace quelzo::infrastructure::repositories;

// Every benchmark builds its own database in a temporary folder, fills it before the timed loop
// and then times one repository or statistics call. Fixture serves the shot benchmarks, with a
// round to measure and an optional bulk of older shots beside it; ManyMatches serves the
// leaderboard and history reads. Bulk rows skip the repositories and go through prepared row
// inserts inside a single transaction, which keeps the setup short.
const std::vector<FrameCandidate> EIGHT_FRAMES{{300, 200, 0.6, 40}, {301, 201, 0.7, 45}, {302, 202, 0.8, 50},
                                               {303, 203, 0.9, 55}, {304, 204, 0.9, 50}, {305, 205, 0.8, 45},
                                               {306, 206, 0.7, 40}, {307, 207, 0.6, 35}};

// Member order matters: each initializer uses the ones above it, from folder to database, session
// and the chain of ids. Destruction runs in reverse, so the session and this handle on the
// database go before the folder.
struct Fixture {
  quelzo::support::TempDir dir;
  std::shared_ptr<LocalDatabase> database = LocalDatabase::open(dir.path() / "quelzo.db");
  DbSession db = database->session();
  std::string user = LocalUserRepository(db).create("Bench").id;
  std::string session = TrainingSessionRepository(db).create(user, "{}").id;
  std::string match = MatchRepository(db).create(session, "max_points_shots").id;
  std::string round = RoundRepository(db).create(match).id;

  // Earlier shots (with eight frames each) in other rounds, written in one transaction.
  void add_history(int shots) {
    // The history goes into round 2 of the same match, so the tables grow while the measured round
    // keeps its own shots. An argument of 20000 adds 20,000 shots and 160,000 frame rows.
    const std::string other = RoundRepository(db).create(match, 2).id;
    db.begin();
    detail::RowInsert insert_shot(db.connection(), models::SHOTS);
    detail::RowInsert insert_frame(db.connection(), models::SHOT_FRAMES);
    // One shot and one frame object are reused for all rows; the loop changes just the ids, the
    // shot reference and the frame index.
    models::ShotModel shot;
    shot.round_id = other;
    shot.shooter_id = user;
    shot.coordinates_x = 1;
    shot.coordinates_y = 2;
    shot.points = 5;
    shot.timestamp = shot.created_at = utc_now();
    models::ShotFrameModel frame;
    frame.x = 1;
    frame.y = 2;
    frame.confidence = 0.5;
    frame.area = 10;
    for (int i = 0; i < shots; ++i) {
      shot.id = models::new_id();
      insert_shot(shot);
      // The shot row is inserted first, so its frames refer to a row that already exists.
      frame.shot_id = shot.id;
      // The model's own field is the loop counter, so the rows get the indexes 0 to 7.
      for (frame.frame_index = 0; frame.frame_index < 8; ++frame.frame_index) {
        frame.id = models::new_id();
        insert_frame(frame);
      }
    }
    db.commit();
  }
};

void BM_StoreShotWith8Frames(benchmark::State& state) {
  Fixture f;
  f.add_history(static_cast<int>(state.range(0)));
  ShotRepository shots(f.db);
  // Each iteration adds a shot to the measured round, so that round grows during the run.
  for (auto _ : state) benchmark::DoNotOptimize(shots.create(f.round, f.user, 320.5, 180.5, 9, std::nullopt, EIGHT_FRAMES, 3));
}
// Real time is used because a commit can wait on the disk, which CPU time would not show.
BENCHMARK(BM_StoreShotWith8Frames)->Arg(0)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RoundStats100Shots(benchmark::State& state) {
  Fixture f;
  f.add_history(static_cast<int>(state.range(0)));
  ShotRepository shots(f.db);
  // Points cycle through 0 to 10. These writes come before the timed loop, so the loop measures
  // reading alone.
  for (int i = 0; i < 100; ++i) shots.create(f.round, f.user, 300 + i, 200, i % 11, std::nullopt, EIGHT_FRAMES);
  for (auto _ : state) benchmark::DoNotOptimize(shots.get_round_stats(f.round));
}
BENCHMARK(BM_RoundStats100Shots)->Arg(0)->Arg(20000)->Unit(benchmark::kMicrosecond);

// The history route's read of a round: its shots with their frames.
void BM_RoundShotsWithFrames100(benchmark::State& state) {
  Fixture f;
  f.add_history(static_cast<int>(state.range(0)));
  ShotRepository shots(f.db);
  for (int i = 0; i < 100; ++i) shots.create(f.round, f.user, 300 + i, 200, i % 11, std::nullopt, EIGHT_FRAMES);
  // Comparing the two arguments shows whether reading 100 shots slows down when 20,000 others
  // share the tables.
  for (auto _ : state) benchmark::DoNotOptimize(shots.get_all(f.round));
}
BENCHMARK(BM_RoundShotsWithFrames100)->Arg(0)->Arg(20000)->Unit(benchmark::kMicrosecond);

// 10,000 finished matches of 20 shooters (one session each), half timed, half scored, written in one transaction.
struct ManyMatches {
  static constexpr int MATCHES = 10000;
  static constexpr int SHOOTERS = 20;
  quelzo::support::TempDir dir;
  std::shared_ptr<LocalDatabase> database = LocalDatabase::open(dir.path() / "quelzo.db");
  DbSession db = database->session();
  std::vector<std::string> shooters;

  ManyMatches() {
    std::vector<std::string> sessions;
    for (int i = 0; i < SHOOTERS; ++i) {
      shooters.push_back(LocalUserRepository(db).create("Bench " + std::to_string(i)).id);
      // Shooter and session share an index, so sessions[i % SHOOTERS] belongs to shooters[i %
      // SHOOTERS].
      sessions.push_back(TrainingSessionRepository(db).create(shooters.back(), "{}").id);
    }
    db.begin();
    detail::RowInsert insert(db.connection(), models::MATCHES);
    models::MatchModel match;
    match.status = "finished";
    const Timestamp start = utc_now();
    for (int i = 0; i < MATCHES; ++i) {
      match.id = models::new_id();
      match.training_session_id = sessions[i % SHOOTERS];
      // As the shooter count is even, game type follows the shooter: even indexes hold timed
      // matches and odd ones scored matches, so each leaderboard ranks 10 shooters with 500
      // matches each. An odd count would mix the types.
      match.game_type = i % 2 == 0 ? "first_to_50" : "max_points_shots";
      match.nb_rounds = 1 + i % 3;
      match.is_challenge = i % 5 == 0;
      match.final_score = i % 101;
      // Timed matches get 1000 to 1996, so match 998 gets 1001; scored matches have no time. The
      // game type must be set before this line.
      match.final_time = match.game_type == "first_to_50" ? std::optional<int>(1000 + i % 997) : std::nullopt;
      // Creation times are one second apart, so no two matches tie when ordered by date.
      match.created_at = start + std::chrono::seconds(i);
      insert(match);
    }
    db.commit();
  }
};

// Arg 1: the timed game type; 0: a scored one.
void BM_Leaderboard10000Matches(benchmark::State& state) {
  ManyMatches f;
  DbMatchRecords records(f.db);
  const std::string game_type = state.range(0) ? "first_to_50" : "max_points_shots";
  for (auto _ : state) benchmark::DoNotOptimize(quelzo::application::get_leaderboard(records, game_type));
}
BENCHMARK(BM_Leaderboard10000Matches)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Arg: the limit (0: all 500 of the shooter's matches).
void BM_ShooterHistory10000Matches(benchmark::State& state) {
  ManyMatches f;
  DbMatchRecords records(f.db);
  const int limit = static_cast<int>(state.range(0));
  // Shooter 7 owns matches 7, 27 and so on up to 9987, all of them scored, since those numbers are
  // odd.
  for (auto _ : state)
    benchmark::DoNotOptimize(quelzo::application::get_shooter_history(records, f.shooters[7], std::nullopt, limit));
}
BENCHMARK(BM_ShooterHistory10000Matches)->Arg(20)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
