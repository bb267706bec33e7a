// Uploading one finished match of 5 rounds of 10 shots (the reachability and token checks and 57 upload requests)
// to the fake online service on loopback, through the real HTTP client and database.
#include <benchmark/benchmark.h>

#include "quelzo/application/remote_auth.hpp"
#include "quelzo/application/sync_service.hpp"
#include "quelzo/infrastructure/local_db.hpp"
#include "quelzo/infrastructure/online_service_client.hpp"
#include "quelzo/infrastructure/repositories/local_user_repository.hpp"
#include "quelzo/infrastructure/repositories/match_repository.hpp"
#include "quelzo/infrastructure/repositories/round_repository.hpp"
#include "quelzo/infrastructure/repositories/shot_repository.hpp"
#include "quelzo/infrastructure/repositories/training_session_repository.hpp"
#include "quelzo/infrastructure/sync_records.hpp"
#include "support/fake_online_service.hpp"
#include "support/temp_dir.hpp"

namespace {
using namespace quelzo;
using namespace quelzo::infrastructure;
using namespace quelzo::infrastructure::repositories;

// Each iteration stores a new finished match with the timer paused, then times one sync_match call
// that sends it to the fake service. The fake stands in for both the backend and the OAuth
// address, and the local user is linked to the account it was created with, using a token it
// issued itself. Setup writes through one database session while the sync service opens its own on
// the same database, so the match has to be stored before the upload starts.
void BM_UploadMatchOf5RoundsOf10Shots(benchmark::State& state) {
  support::TempDir dir;
  const auto database = LocalDatabase::open(dir.path() / "quelzo.db");
  DbSession db = database->session();
  support::FakeOnlineService fake({{"remote-bench", "bench@example.com", "pw"}});
  const auto http = std::make_shared<HttpOnlineService>();
  const auto auth = std::make_shared<application::RemoteAuthManager>(
      application::RemoteAuthPorts{http, std::make_shared<HttpCallbackListener>(),
                                   std::make_shared<XdgBrowserOpener>()},
      application::RemoteAuthOptions{.backend_url = fake.url(), .oauth_url = fake.url()});
  application::SyncService sync([&] { return std::make_unique<DbSyncRecords>(database->session()); }, auth, http);
  const auto user = LocalUserRepository(db).create("Bench").id;
  LocalUserRepository(db).set_cloud_link(user, "remote-bench", "bench@example.com",
                                         fake.issue_token("bench@example.com"));

  for (auto _ : state) {
    state.PauseTiming();
    // A new session and match each time give every upload rows that were never sent before;
    // repeating one match would not measure a first upload.
    const auto session = TrainingSessionRepository(db).create(user, "{}").id;
    const auto match = MatchRepository(db).create(session, "max_points_shots", "solo", 5).id;
    for (int r = 1; r <= 5; ++r) {
      const auto round = RoundRepository(db).create(match, r).id;
      // Ten shots in each of five rounds make 50 shots, with points running from 0 to 9 in each
      // round.
      for (int s = 0; s < 10; ++s) ShotRepository(db).create(round, user, 10.0 * s, 5.0 * r, s);
    }
    MatchRepository(db).finish(match, 0);
    // Clearing the log here makes the requests counter, read after the loop, cover the last upload
    // instead of the sum of all.
    fake.clear_requests();
    state.ResumeTiming();
    if (!sync.sync_match(match)) state.SkipWithError("the upload failed");
  }
  state.counters["requests"] = static_cast<double>(fake.requests().size());
}
// Five repetitions of 20 uploads make 100 in all, and only the aggregates are printed. Each
// repetition calls the function again and so starts with an empty database.
BENCHMARK(BM_UploadMatchOf5RoundsOf10Shots)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
