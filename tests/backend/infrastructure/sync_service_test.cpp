// Uploading finished matches to the fake online service: the requests and their order, the token used, the
// statuses left behind after each kind of failure, and the retry at the next match end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/infrastructure/cloud_test_support.hpp"

namespace quelzo::infrastructure::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Adds nothing to CloudTest. The repositories, the service under test, the fake server and the
// HTTP client used below are all inherited; the empty subclass only gives these tests a suite name
// of their own.
class SyncServiceTest : public CloudTest {};

TEST_F(SyncServiceTest, AMatchOfFiveRoundsOfTenShotsIsUploadedWithItsFiftySevenRequestsInOrder) {
  const auto ann = linked_profile("Ann", ANN_EMAIL, ANN_ID);
  // Taken before the upload, so the header check further down compares against the token stored
  // when the profile was linked.
  const auto token = *users.get_by_id(ann)->cloud_refresh_token;
  const auto match_id = finished_match(ann, 5, 10);
  sync.mark_for_sync(match_id);
  // Anything the set-up sent is dropped here, so the recorded list starts with the upload's first
  // request.
  fake.clear_requests();

  // The first count is matches uploaded and the second is matches that failed, the order in which
  // the service also logs them.
  EXPECT_EQ(sync.sync_all_pending(ann), (application::SyncCounts{1, 0, 0}));

  // The reachability and token checks, then one request per session, match, round and shot.
  std::vector<std::string> expected_calls = {"GET /api/health", "GET /api/users/me", "POST /api/training/sessions",
                                             "POST /api/training/matches"};
  // Holds bodies for the POST calls only, so it runs two entries behind expected_calls. The parent
  // is named by the id the server handed out, not by the local row id.
  std::vector<std::string> expected_bodies = {R"({"shooter_id":"remote-ann"})",
                                              R"({"training_session_id":"sessions-1","game_type":"max_points_shots"})"};
  int round_counter = 2;  // the fake numbers every row it stores: sessions-1, matches-2, rounds-3, ...
  for (int r = 1; r <= 5; ++r) {
    // Round 1 becomes rounds-3 and its ten shots use up 4 to 13, so round 2 is rounds-14 and round
    // 5 is rounds-47.
    const std::string round_id = "rounds-" + std::to_string(++round_counter);
    expected_calls.push_back("POST /api/training/rounds");
    expected_bodies.push_back(R"({"match_id":"matches-2","round_number":)" + std::to_string(r) + "}");
    for (int s = 9; s >= 0; --s) {  // ascending shot time
      // No shot id appears in any expected body, but each stored shot still consumes a number, and
      // without this step the next round's id would be wrong.
      ++round_counter;
      expected_calls.push_back("POST /api/training/shots");
      // Bodies are compared as text, so key order matters: ordered_json keeps the order given
      // here, whereas plain json would sort the keys. For r = 1 and s = 9 this gives x 94.5, y
      // -2.25 and points 9.
      expected_bodies.push_back(
          nlohmann::ordered_json{{"round_id", round_id}, {"x", 10.5 * s}, {"y", -2.25 * r}, {"points", s % 11}}.dump());
    }
  }
  const auto requests = fake.requests();
  std::vector<std::string> calls;
  std::vector<std::string> bodies;
  for (const auto& request : requests) {
    calls.push_back(request.call);
    // The two GET checks are left out, to match expected_bodies, which lists uploads only.
    if (request.method == "POST") {
      bodies.push_back(request.body);
      EXPECT_EQ(request.header("Content-Type"), "application/json");
    }
    // The health check has to go out without the token; the token check and all uploads must carry
    // it.
    EXPECT_EQ(request.header("Authorization"), request.call == "GET /api/health" ? "" : "Bearer " + token);
  }
  EXPECT_THAT(calls, ElementsAreArray(expected_calls));
  // Two checks, then 1 session + 1 match + 5 rounds + 5 * 10 shots = 57 uploads.
  EXPECT_EQ(calls.size(), 2u + 57u);
  EXPECT_THAT(bodies, ElementsAreArray(expected_bodies));

  EXPECT_EQ(match_sync_status(match_id), "synced");
  EXPECT_EQ(sessions.get_by_id(matches.get_by_id(match_id)->training_session_id)->sync_status, "synced");
  for (const auto& round : rounds.get_all(match_id)) {
    EXPECT_EQ(round.sync_status, "synced");
    for (const auto& shot : shots.get_all(round.id)) EXPECT_EQ(shot.sync_status, "synced");
  }
  // Uploaded once: a second match end finds nothing left to send.
  EXPECT_EQ(sync.sync_all_pending(ann), (application::SyncCounts{0, 0, 0}));
}

TEST_F(SyncServiceTest, AProfileWithoutCloudLinkIsNeitherQueuedNorUploadedAndMakesNoCall) {
  LogCapture log("application.sync_service");
  const auto local = users.create("Local").id;
  const auto match_id = finished_match(local, 1, 2);
  sync.mark_for_sync(match_id);
  EXPECT_EQ(sync.sync_all_pending(local), (application::SyncCounts{0, 0, 0}));
  EXPECT_EQ(match_sync_status(match_id), "local_only");
  // Not even the health check is sent: the missing link is noticed before the network is touched.
  EXPECT_THAT(fake.requests(), IsEmpty());
  EXPECT_TRUE(log.contains(spdlog::level::debug, "Shooter " + local + " has no RizizOdad, skipping sync"));

  // Linked later: the match that ended while it was local stays local.
  users.set_cloud_link(local, ANN_ID, ANN_EMAIL, fake.issue_token(ANN_EMAIL));
  // Linking leaves the status of existing matches alone, and local_only is not among the statuses
  // a catch-up selects, so all counts stay zero.
  EXPECT_EQ(sync.sync_all_pending(local), (application::SyncCounts{0, 0, 0}));
  EXPECT_EQ(match_sync_status(match_id), "local_only");
}

TEST_F(SyncServiceTest, AWarmUpIsNeitherQueuedNorUploadedEvenWhenMarkedByHand) {
  const auto ann = linked_profile("Ann", ANN_EMAIL, ANN_ID);
  const auto warm_up = finished_match(ann, 1, 3, "solo", std::nullopt, "warm_up");
  sync.mark_for_sync(warm_up);
  EXPECT_EQ(match_sync_status(warm_up), "local_only");
  // Writes the status directly, going round the refusal in mark_for_sync, so that the upload path
  // has to turn the warm-up away by itself.
  matches.update_sync_status(warm_up, "pending_sync");
  fake.clear_requests();

  EXPECT_FALSE(sync.sync_match(warm_up));
  EXPECT_EQ(sync.sync_all_pending(ann).synced, 0);
  // Checks by GET are tolerated; what must not happen is that a row gets created on the server.
  for (const auto& request : fake.requests()) EXPECT_NE(request.method, "POST") << request.call;
}

TEST_F(SyncServiceTest, OnlyFinishedQueuedOrFailedMatchesOfTheShooterAreSelected) {
  const auto ann = linked_profile("Ann", ANN_EMAIL, ANN_ID);
  const auto bob = linked_profile("Bob", BOB_EMAIL, BOB_ID);
  const auto queued = finished_match(ann, 1, 1);
  const auto failed = finished_match(ann, 1, 1);
  const auto local = finished_match(ann, 1, 1);
  const auto bobs = finished_match(bob, 1, 1);
  // Created but not finished, unlike the others. It is given the queued status below, so only its
  // unfinished state can keep it out.
  const auto playing = matches.create(sessions.create(ann, "{}").id, "max_points_shots").id;
  matches.update_sync_status(queued, "pending_sync");
  matches.update_sync_status(failed, "sync_error");
  matches.update_sync_status(bobs, "pending_sync");
  matches.update_sync_status(playing, "pending_sync");

  // Only queued and failed count. The others each miss one condition: local has the wrong status,
  // bobs another shooter, and playing is still running.
  EXPECT_EQ(sync.sync_all_pending(ann), (application::SyncCounts{2, 0, 0}));
  EXPECT_EQ(match_sync_status(queued), "synced");
  EXPECT_EQ(match_sync_status(failed), "synced");
  EXPECT_EQ(match_sync_status(local), "local_only");
  EXPECT_EQ(match_sync_status(bobs), "pending_sync");
  EXPECT_EQ(match_sync_status(playing), "pending_sync");
}

TEST_F(SyncServiceTest, AnUnreachableServiceLeavesTheMatchQueuedAndTheNextMatchEndUploadsIt) {
  LogCapture log("application.sync_service");
  const auto ann = linked_profile("Ann", ANN_EMAIL, ANN_ID);
  const auto first = finished_match(ann, 1, 3);
  sync.mark_for_sync(first);
  http->refuse("GET /api/health");
  // The match counts as failed in the result, yet its stored status stays pending_sync rather than
  // sync_error, because nothing of it was sent.
  EXPECT_EQ(sync.sync_all_pending(ann), (application::SyncCounts{0, 1, 0}));
  EXPECT_EQ(match_sync_status(first), "pending_sync");
  EXPECT_TRUE(log.contains(WARN, "Backend unreachable, marking as pending"));
  EXPECT_TRUE(log.contains(INFO, "Sync results for shooter " + ann + ": synced=0, failed=1"));

  http->clear();
  const auto second = finished_match(ann, 1, 3);
  sync.mark_for_sync(second);
  // Only the second match was marked just now; the first is picked up because its status was still
  // pending_sync.
  EXPECT_EQ(sync.sync_all_pending(ann), (application::SyncCounts{2, 0, 0}));
  EXPECT_EQ(match_sync_status(first), "synced");
  EXPECT_EQ(match_sync_status(second), "synced");
  EXPECT_TRUE(log.contains(INFO, "Successfully synced match " + first));
}

// A match end waits for one time-out, not one per queued match.
TEST_F(SyncServiceTest, AServiceThatDoesNotAnswerOrRefusesTheTokenIsAskedOncePerCatchUp) {
  // One fault that strikes before the first upload, with the account to link for it.
  struct Case {
    const char* name;
    std::string call;
    FakeInjection failure;
    std::string email;
    std::string remote_id;
  };
  const std::vector<Case> cases{
      {"health check past its time-out", "GET /api/health", {.fault = FakeFault::DELAY, .delay = PAST_TIMEOUT},
       ANN_EMAIL, ANN_ID},
      {"token refused", "GET /api/users/me", {.status = 401}, BOB_EMAIL, BOB_ID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Despite the variable's name, the second case links Bob's account, so the two cases do not
    // share one.
    const auto ann = linked_profile(c.name, c.email, c.remote_id);
    std::vector<std::string> queued;
    for (int i = 0; i < 3; ++i) {
      queued.push_back(finished_match(ann, 1, 2));
      sync.mark_for_sync(queued.back());
    }
    fake.clear_requests();
    fake.inject(c.call, c.failure);
    // All three matches are reported as failed although the failing request is made just once.
    EXPECT_EQ(sync.sync_all_pending(ann), (application::SyncCounts{0, 3, 0}));
    // A check repeated for each match would show 3 here, and with the delayed health check a match
    // end would wait three time-outs.
    EXPECT_EQ(fake.requests(c.call).size(), 1u);
    for (const auto& id : queued) EXPECT_EQ(match_sync_status(id), "pending_sync");
    EXPECT_THAT(fake.requests("POST /api/training/sessions"), IsEmpty());

    // The next catch-up asks again and uploads them all.
    fake.clear_injections();
    EXPECT_EQ(sync.sync_all_pending(ann), (application::SyncCounts{3, 0, 0}));
  }
}

TEST_F(SyncServiceTest, AnExpiredTokenLeavesTheMatchQueuedNotFailed) {
  LogCapture log("application.sync_service");
  const auto ann = linked_profile("Ann", ANN_EMAIL, ANN_ID);
  // Revoked on the server only: the profile still holds the token, so the service learns of it
  // from the refused token check.
  fake.revoke_token(*users.get_by_id(ann)->cloud_refresh_token);
  const auto match_id = finished_match(ann, 1, 2);
  // Starting from sync_error makes the outcome visible, since the match has to move back to
  // pending_sync and not merely keep its status.
  matches.update_sync_status(match_id, "sync_error");
  EXPECT_FALSE(sync.sync_match(match_id));
  EXPECT_EQ(match_sync_status(match_id), "pending_sync");
  EXPECT_TRUE(log.contains(WARN, "Token expired for shooter Ann, marking as pending"));
  EXPECT_THAT(fake.requests("POST /api/training/sessions"), IsEmpty());
}

TEST_F(SyncServiceTest, TheThirdShotFailingLeavesTheMatchFailedWithItsRoundAndFirstTwoShotsSynced) {
  LogCapture log("application.sync_service");
  const auto ann = linked_profile("Ann", ANN_EMAIL, ANN_ID);
  const auto match_id = finished_match(ann, 2, 4);
  // The last argument picks the third shot request, so two shots of the first round get through
  // before the 500.
  fake.inject("POST /api/training/shots", {.fault = FakeFault::STATUS, .status = 500, .body = "boom"}, 3);
  EXPECT_FALSE(sync.sync_match(match_id));

  EXPECT_EQ(match_sync_status(match_id), "sync_error");
  // The session was posted before any shot, yet it is not marked synced while its match is
  // incomplete. The round below is already marked although two of its shots are missing.
  EXPECT_EQ(sessions.get_by_id(matches.get_by_id(match_id)->training_session_id)->sync_status, "local_only");
  const auto all_rounds = rounds.get_all(match_id);
  EXPECT_EQ(all_rounds[0].sync_status, "synced");
  EXPECT_EQ(all_rounds[1].sync_status, "local_only");
  std::vector<std::string> shot_statuses;
  for (const auto& shot : shots.get_all(all_rounds[0].id)) shot_statuses.push_back(shot.sync_status);
  EXPECT_THAT(shot_statuses, ElementsAre("synced", "synced", "local_only", "local_only"));
  EXPECT_TRUE(log.contains(ERR, "Failed to sync shot: 500 - boom"));
  EXPECT_EQ(fake.requests("POST /api/training/shots").size(), 3u);  // stopped at the failure

  // The retry sends everything again from the start.
  fake.clear_injections();
  fake.clear_requests();
  // A sync_error match is selected by the catch-up without being marked again.
  EXPECT_EQ(sync.sync_all_pending(ann), (application::SyncCounts{1, 0, 0}));
  EXPECT_EQ(fake.requests("POST /api/training/sessions").size(), 1u);
  // Two rounds of four shots make 8, so the two shots already marked synced are sent once more,
  // under the newly created session and round.
  EXPECT_EQ(fake.requests("POST /api/training/shots").size(), 8u);
}

TEST_F(SyncServiceTest, ALocalMultiPlayerMatchIsUploadedWithThePlayersTokenNotTheSessionShooters) {
  const auto ann = linked_profile("Ann", ANN_EMAIL, ANN_ID);
  const auto bob = linked_profile("Bob", BOB_EMAIL, BOB_ID);
  const auto bob_token = *users.get_by_id(bob)->cloud_refresh_token;
  // The session belongs to Ann, while the match itself names Bob as its player.
  const auto match_id = finished_match(ann, 1, 1, "multiplayer_local", bob);
  sync.mark_for_sync(match_id);
  EXPECT_EQ(match_sync_status(match_id), "pending_sync");
  fake.clear_requests();
  EXPECT_TRUE(sync.sync_match(match_id));
  for (const auto& request : fake.requests()) {
    // Skipped because the health check carries no token.
    if (request.call != "GET /api/health") {
      EXPECT_EQ(request.header("Authorization"), "Bearer " + bob_token);
    }
  }
  // The uploaded session names Bob as well, so the token's owner and the shooter on the server
  // agree, even though the local session is Ann's.
  EXPECT_EQ(fake.uploads("sessions").at(0)["shooter_id"], BOB_ID);
}

TEST_F(SyncServiceTest, MatchesThatCannotBeUploadedSayWhyAndKeepTheirStatus) {
  LogCapture log("application.sync_service");
  const auto ann = linked_profile("Ann", ANN_EMAIL, ANN_ID);
  const auto no_player = finished_match(ann, 1, 1, "multiplayer_local");
  const auto no_remote_id = users.create("NoRemote").id;
  // The token is freshly issued and the remote id is empty, which leaves the id as the only
  // missing credential.
  users.set_cloud_link(no_remote_id, "", ANN_EMAIL, fake.issue_token(ANN_EMAIL));
  const auto missing_credentials = finished_match(no_remote_id, 1, 1);

  struct Case {
    std::string match_id;
    std::string warning;
  };
  // In order: no such row, a local multi-player match whose player is unknown, and a linked
  // shooter without a remote id.
  const std::vector<Case> cases = {
      {"no-such-match", "Match not found: no-such-match"},
      {no_player, "MULTI_LOCAL match " + no_player + " has no player_id"},
      {missing_credentials, "Missing credentials for shooter NoRemote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    EXPECT_FALSE(sync.sync_match(c.match_id));
    EXPECT_TRUE(log.contains(WARN, c.warning));
  }
  EXPECT_EQ(match_sync_status(missing_credentials), "local_only");
  EXPECT_THAT(fake.requests("POST /api/training/sessions"), IsEmpty());
}

TEST_F(SyncServiceTest, AMatchLeftSyncingByAnEarlierProcessIsRetried) {
  const auto ann = linked_profile("Ann", ANN_EMAIL, ANN_ID);
  const auto match_id = finished_match(ann, 1, 2);
  matches.update_sync_status(match_id, "syncing");  // the earlier process ended during the upload

  // Opened before the second service is built, so the warning is caught whether it comes from the
  // constructor or from the catch-up.
  LogCapture log("application.sync_service");
  // A second service on the same database plays the restarted process. A status of syncing alone
  // would not be selected, so the leftover is first turned into sync_error and then retried like
  // any failed match.
  SyncService later([this] { return std::make_unique<DbSyncRecords>(session()); }, auth_ptr, http);
  EXPECT_EQ(later.sync_all_pending(ann), (application::SyncCounts{1, 0, 0}));
  EXPECT_EQ(match_sync_status(match_id), "synced");
  EXPECT_TRUE(log.contains(WARN, "Match " + match_id + " was left syncing by an earlier run, marked as sync_error"));
}

}  // namespace
}  // namespace quelzo::infrastructure::testing
