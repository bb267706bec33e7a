// A match played through the match service is uploaded when it ends, by the sync service on the database and the
// HTTP client, to the fake online service; a profile without a cloud link sends nothing.
#include <gtest/gtest.h>

#include "quelzo/application/match_service.hpp"
#include "quelzo/application/sync_service.hpp"
#include "quelzo/infrastructure/local_db.hpp"
#include "quelzo/infrastructure/match_store.hpp"
#include "quelzo/infrastructure/online_service_client.hpp"
#include "quelzo/infrastructure/repositories/local_user_repository.hpp"
#include "quelzo/infrastructure/repositories/match_repository.hpp"
#include "quelzo/infrastructure/sync_records.hpp"
#include "support/fake_online_service.hpp"
#include "support/temp_dir.hpp"

namespace {
using namespace quelzo;
using namespace std::chrono_literals;

// Uses the real services and database, with only the online side faked. The linked profile plays
// first and the unlinked one after it, through the same services, so the cloud link is what makes
// the difference.
TEST(MatchUpload, AFinishedMatchOfALinkedProfileIsUploadedWhenItEnds) {
  support::TempDir dir;
  const auto database = infrastructure::LocalDatabase::open(dir.path() / "quelzo.db");
  support::FakeOnlineService fake({{"remote-ann", "ann@example.com", "pw"}});
  const auto http = std::make_shared<infrastructure::HttpOnlineService>();
  const auto auth = std::make_shared<application::RemoteAuthManager>(
      application::RemoteAuthPorts{http, std::make_shared<infrastructure::HttpCallbackListener>(),
                                   std::make_shared<infrastructure::XdgBrowserOpener>()},
      application::RemoteAuthOptions{.backend_url = fake.url(), .oauth_url = fake.url()});
  // Called whenever the sync service needs records, each time on a new database session. It
  // captures the database by reference, which must therefore outlive the service.
  const auto sync = std::make_shared<application::SyncService>(
      [&] { return std::make_unique<infrastructure::DbSyncRecords>(database->session()); }, auth, http);
  application::MatchService matches({.store = std::make_shared<infrastructure::DbMatchStore>(database), .sync = sync});

  std::string ann;
  std::string local;
  {
    auto db = database->session();
    infrastructure::repositories::LocalUserRepository users(db);
    ann = users.create("Ann").id;
    local = users.create("Local").id;
    // The remote id and address match the account the fake was created with, and the token is one
    // it issued itself.
    users.set_cloud_link(ann, "remote-ann", "ann@example.com", fake.issue_token("ann@example.com"));
  }

  // Two shots in the first round and one in the second, which is ended by the match itself rather
  // than by complete_round().
  const auto play = [&](const std::string& shooter) {
    matches.start_training_session(shooter, std::nullopt);
    const auto match = matches.start_match("max_points_shots", "solo", 2);
    matches.persist_shot(10, 20, 9);
    matches.persist_shot(11, 21, 10);
    matches.complete_round();
    matches.start_next_round();
    matches.persist_shot(12, 22, 8);
    matches.end_match();
    matches.end_training_session();
    return match.id;
  };

  const auto uploaded = play(ann);
  // Checked without waiting, so the upload has to be finished when play() returns.
  EXPECT_EQ(fake.uploads("sessions").size(), 1u);
  EXPECT_EQ(fake.uploads("matches").size(), 1u);
  EXPECT_EQ(fake.uploads("rounds").size(), 2u);
  ASSERT_EQ(fake.uploads("shots").size(), 3u);
  // The last shot played, the only one of the second round, arrives last.
  EXPECT_EQ(fake.uploads("shots")[2]["points"], 8);
  {
    auto db = database->session();
    EXPECT_EQ(infrastructure::repositories::MatchRepository(db).get_by_id(uploaded)->sync_status, "synced");
  }

  // Forgets Ann's uploads, so any request seen below would come from the local profile's match.
  fake.clear_requests();
  const auto kept = play(local);
  EXPECT_TRUE(fake.requests().empty());
  auto db = database->session();
  EXPECT_EQ(infrastructure::repositories::MatchRepository(db).get_by_id(kept)->sync_status, "local_only");
}

}  // namespace
