// Storing a shot with its frames (one transaction, commit included) and reading a round's statistics and shots.
#include <benchmark/benchmark.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "quelzo/infrastructure/local_db.hpp"
#include "quelzo/infrastructure/repositories/local_user_repository.hpp"
#include "quelzo/infrastructure/repositories/match_repository.hpp"
#include "quelzo/infrastructure/repositories/round_repository.hpp"
#include "quelzo/infrastructure/repositories/shot_repository.hpp"
#include "quelzo/infrastructure/repositories/training_session_repository.hpp"
#include "support/temp_dir.hpp"

namespace {
using namespace quelzo::infrastructure;
using namespace quelzo::infrastructure::repositories;

const std::vector<FrameCandidate> EIGHT_FRAMES{{300, 200, 0.6, 40}, {301, 201, 0.7, 45}, {302, 202, 0.8, 50},
                                               {303, 203, 0.9, 55}, {304, 204, 0.9, 50}, {305, 205, 0.8, 45},
                                               {306, 206, 0.7, 40}, {307, 207, 0.6, 35}};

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
    auto& c = db.connection();
    const std::string other = RoundRepository(db).create(match, 2).id;
    db.begin();
    SQLite::Statement shot(c, "INSERT INTO shots VALUES (?, ?, ?, 1, 2, 5, ?, 'local_only', ?, 0)");
    SQLite::Statement frame(c, "INSERT INTO shot_frames VALUES (?, ?, ?, 1, 2, 0.5, 10)");
    const std::string now = format_db_time(utc_now());
    for (int i = 0; i < shots; ++i) {
      const std::string id = models::new_id();
      shot.reset();
      shot.bind(1, id);
      shot.bind(2, other);
      shot.bind(3, user);
      shot.bind(4, now);
      shot.bind(5, now);
      shot.exec();
      for (int f = 0; f < 8; ++f) {
        frame.reset();
        frame.bind(1, models::new_id());
        frame.bind(2, id);
        frame.bind(3, f);
        frame.exec();
      }
    }
    db.commit();
  }
};

void BM_StoreShotWith8Frames(benchmark::State& state) {
  Fixture f;
  f.add_history(static_cast<int>(state.range(0)));
  ShotRepository shots(f.db);
  for (auto _ : state) benchmark::DoNotOptimize(shots.create(f.round, f.user, 320.5, 180.5, 9, std::nullopt, EIGHT_FRAMES, 3));
}
BENCHMARK(BM_StoreShotWith8Frames)->Arg(0)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RoundStats100Shots(benchmark::State& state) {
  Fixture f;
  f.add_history(static_cast<int>(state.range(0)));
  ShotRepository shots(f.db);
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
  for (auto _ : state) benchmark::DoNotOptimize(shots.get_all(f.round));
}
BENCHMARK(BM_RoundShotsWithFrames100)->Arg(0)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
