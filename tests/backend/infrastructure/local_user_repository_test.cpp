/*
 * Checks the profile repository against a real database: creating and updating profiles, keeping
 * the cloud link, and deleting a profile together with its records. Calls go through the
 * repository, while a second raw connection looks at or alters what is stored, since the
 * repository shows tokens only in clear. Writes are expected to end their transaction whether they
 * succeed or fail. The deletion tests share a fixture in which two users are tied together by as
 * many kinds of reference as the schema offers them here.
 */
#include "quelzo/infrastructure/repositories/local_user_repository.hpp"

#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "quelzo/domain_kernel/uuid.hpp"

namespace quelzo::infrastructure {
namespace {
using namespace repositories;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using testing::LogCapture;
using testing::INFO;
using testing::WARN;
using testing::ERR;

class Profiles : public testing::RepoTest {
 protected:
  // Reads the column over a separate connection, past the repository, to show the text as stored
  // and not the opened token. The id must belong to a stored profile; NULL comes back as nullopt.
  std::optional<std::string> stored_token(const std::string& id) {
    auto db = raw();
    SQLite::Statement q(db, "SELECT cloud_refresh_token FROM local_users WHERE id = ?");
    q.bind(1, id);
    q.executeStep();
    return q.getColumn(0).isNull() ? std::nullopt : std::optional(q.getColumn(0).getString());
  }
  // Takes the whole file as bytes, so a search also covers parts that no query would return.
  std::string file_bytes() {
    std::ifstream in(db_path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(Profiles, ANewProfileHasTheDefaults) {
  // Taken before the call so that created_at can be checked between two clock readings instead of
  // against an exact value.
  const auto before = utc_now();
  const auto profile = users.create("Anna");
  EXPECT_TRUE(domain_kernel::Uuid::is_canonical(profile.id));
  EXPECT_EQ(profile.name, "Anna");
  EXPECT_EQ(profile.avatar_color, "#3B82F6");
  EXPECT_FALSE(profile.is_biathlete);
  EXPECT_EQ(profile.rifle_offset_x, 0.0);
  EXPECT_EQ(profile.rifle_offset_y, 0.0);
  EXPECT_EQ(profile.laser_cooldown_ms, std::nullopt);
  EXPECT_FALSE(profile.has_cloud_link());
  EXPECT_GE(profile.created_at, before);
  EXPECT_LE(profile.created_at, utc_now());
  EXPECT_FALSE(db.in_transaction()) << "every write commits";

  const auto full = users.create("Bo", "#00FF00", true, 1.5, -2.5, 250);
  // Read back by id, so these lines test the stored row and not the object that create() returned.
  EXPECT_EQ(users.get_by_id(full.id)->laser_cooldown_ms, 250);
  EXPECT_EQ(users.get_by_id(full.id)->rifle_offset_y, -2.5);
  EXPECT_EQ(users.get_by_id("no-such-id"), std::nullopt);
  EXPECT_EQ(users.count(), 2);
  const auto all = users.get_all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "Anna") << "oldest first";
}

TEST_F(Profiles, UpdateWritesOnlyTheGivenValuesAndKnowsThreeCooldownStates) {
  const auto id = users.create("Anna", "#111111", true, 3.0, 4.0, 300).id;
  struct Case {
    const char* what;
    // The cooldown is an optional inside an optional. With the outer one absent the stored value
    // stays, with the inner one empty it is cleared, and otherwise the number is written.
    LocalUserUpdate values;
    std::optional<int> cooldown;
    std::string name;
  };
  // The cases build on each other and must keep their order: the cooldown goes 300, 300, 150, 150
  // and then none, and the name set in the third case is still there in the fourth.
  const std::vector<Case> cases{
      {"nothing given", {}, 300, "Anna"},
      {"cooldown set", {.laser_cooldown_ms = std::optional<int>(150)}, 150, "Anna"},
      {"name only", {.name = "Anne"}, 150, "Anne"},
      {"cooldown cleared", {.laser_cooldown_ms = std::optional<int>()}, std::nullopt, "Anne"},
  };
  for (const auto& c : cases) {
    const auto updated = users.update(id, c.values);
    ASSERT_TRUE(updated) << c.what;
    EXPECT_EQ(updated->laser_cooldown_ms, c.cooldown) << c.what;
    EXPECT_EQ(updated->name, c.name) << c.what;
    EXPECT_EQ(updated->avatar_color, "#111111") << c.what;
    EXPECT_TRUE(updated->is_biathlete) << c.what;
    EXPECT_EQ(updated->rifle_offset_x, 3.0) << c.what;
    EXPECT_EQ(*users.get_by_id(id), *updated) << "the returned profile is the stored one";
  }
  // Here false is a given value and has to be written over the stored true, not taken for a field
  // left out.
  const auto moved = users.update(id, {.is_biathlete = false, .rifle_offset_x = -1.0, .rifle_offset_y = 0.5});
  EXPECT_FALSE(moved->is_biathlete);
  EXPECT_EQ(moved->rifle_offset_y, 0.5);
  EXPECT_EQ(users.update("no-such-id", {.name = "x"}), std::nullopt);
  EXPECT_FALSE(db.in_transaction());
}

TEST_F(Profiles, TheCloudTokenIsStoredProtectedAndReadInClear) {
  const auto id = users.create("Anna").id;
  const std::string token = "rt-9f8e7d6c5b4a-secret";
  // Both loggers are captured before the link is made, so the search further down covers what the
  // write itself logs.
  LogCapture repo_log("infrastructure.repositories.local_user");
  LogCapture db_log("infrastructure.local_db");
  const auto linked = users.set_cloud_link(id, "remote-1", "anna@example.org", token);
  ASSERT_TRUE(linked);
  EXPECT_TRUE(linked->has_cloud_link());
  EXPECT_EQ(linked->cloud_refresh_token, token);
  EXPECT_EQ(linked->cloud_email, "anna@example.org");
  // The returned profile holds the clear token, while the column holds text with the marker of the
  // protected form. Later tests rely on that prefix to tell the two forms apart.
  EXPECT_TRUE(stored_token(id)->starts_with("enc:v1:"));
  EXPECT_EQ(file_bytes().find(token), std::string::npos) << "the clear token is nowhere in the file";
  EXPECT_EQ(users.get_by_remote_id("remote-1")->id, id);
  EXPECT_EQ(users.get_profiles_with_cloud_link().size(), 1u);
  for (const auto* log : {&repo_log, &db_log})
    for (const auto& line : log->lines()) EXPECT_EQ(line.message.find(token), std::string::npos) << line;

  const auto cleared = users.clear_cloud_link(id);
  EXPECT_FALSE(cleared->has_cloud_link());
  EXPECT_EQ(cleared->remote_user_id, std::nullopt);
  EXPECT_EQ(cleared->cloud_email, std::nullopt);
  // Clearing leaves NULL in the column and not an empty or protected empty text, so the profile
  // drops out of the list of linked ones.
  EXPECT_EQ(stored_token(id), std::nullopt);
  EXPECT_TRUE(users.get_profiles_with_cloud_link().empty());
  EXPECT_EQ(users.set_cloud_link("no-such-id", "r", std::nullopt, "t"), std::nullopt);
  EXPECT_EQ(users.clear_cloud_link("no-such-id"), std::nullopt);
}

TEST_F(Profiles, ALinkNeedsBothTheRemoteIdAndTheToken) {
  // A remote id without a token is accepted and stored, but it does not count as a link.
  const auto remote_only = users.set_cloud_link(users.create("A").id, "remote-a", std::nullopt, std::nullopt);
  EXPECT_FALSE(remote_only->has_cloud_link());
  const auto token_only = users.create("B");
  {
    auto file = raw();
    // Written past the repository to get a token on a profile that has no remote id.
    SQLite::Statement write(file, "UPDATE local_users SET cloud_refresh_token = 'legacy' WHERE id = ?");
    write.bind(1, token_only.id);
    write.exec();
  }
  EXPECT_FALSE(users.get_by_id(token_only.id)->has_cloud_link());
  // The list tests the stored token only.
  const auto listed = users.get_profiles_with_cloud_link();
  // Only the second profile is listed, although has_cloud_link() is false for it. A caller that
  // needs a complete link has to check that for each profile in the list.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, token_only.id);
}

TEST_F(Profiles, AClearTokenOfAnEarlierVersionIsUsableAndProtectedAtTheNextWrite) {
  const auto first = users.create("Anna").id;
  const auto second = users.create("Bo").id;
  auto file = raw();
  // Builds different values per row, such as r-Anna and legacy-Anna, because two profiles may not
  // share a remote id.
  file.exec("UPDATE local_users SET remote_user_id = 'r-' || name, cloud_refresh_token = 'legacy-' || name");
  EXPECT_EQ(users.get_by_id(first)->cloud_refresh_token, "legacy-Anna");
  EXPECT_TRUE(users.get_by_id(first)->has_cloud_link());
  EXPECT_EQ(stored_token(first), "legacy-Anna") << "reading writes nothing";

  // The name stays the same; the write alone is enough to turn the clear token into a protected
  // one.
  users.update(first, {.name = "Anna"});
  EXPECT_TRUE(stored_token(first)->starts_with("enc:v1:"));
  EXPECT_EQ(users.get_by_id(first)->cloud_refresh_token, "legacy-Anna");

  // The second way to protection: the clear token is read and handed back through
  // set_cloud_link().
  users.set_cloud_link(second, "r-Bo", std::nullopt, users.get_by_id(second)->cloud_refresh_token);
  EXPECT_TRUE(stored_token(second)->starts_with("enc:v1:"));
  EXPECT_EQ(users.get_by_id(second)->cloud_refresh_token, "legacy-Bo");

  // Comparing the whole stored text would show a token that had been wrapped a second time.
  const std::string protected_once = *stored_token(first);
  users.update(first, {.name = "Anna"});
  EXPECT_EQ(stored_token(first), protected_once) << "a protected token is kept as stored";
}

TEST_F(Profiles, ATokenThatNoLongerOpensReadsAsAbsentWithAWarningThatHoldsNoSecret) {
  const auto id = users.create("Anna").id;
  users.set_cloud_link(id, "remote-1", std::nullopt, "the-token");
  std::string stored = *stored_token(id);
  // Swaps one character near the end for A or B, whichever it is not already, so the value surely
  // changes while its prefix stays intact and it is still taken for a protected token.
  stored[stored.size() - 4] = stored[stored.size() - 4] == 'A' ? 'B' : 'A';
  LogCapture log("infrastructure.repositories.local_user");
  {
    auto file = raw();
    // No WHERE clause is needed, as this test has a single profile.
    SQLite::Statement write(file, "UPDATE local_users SET cloud_refresh_token = ?");
    write.bind(1, stored);
    write.exec();
  }
  const auto profile = users.get_by_id(id);
  EXPECT_EQ(profile->cloud_refresh_token, std::nullopt);
  EXPECT_FALSE(profile->has_cloud_link());
  // One read gives one warning, which names the profile by its id and leaves the stored text out.
  ASSERT_EQ(log.messages(WARN).size(), 1u);
  EXPECT_THAT(log.messages(WARN)[0], HasSubstr(id));
  EXPECT_EQ(log.messages(WARN)[0].find(stored), std::string::npos);
  // The update changes the name only. Writing back the absent token it read would destroy a value
  // that may still be opened later.
  users.update(id, {.name = "Anne"});
  EXPECT_EQ(stored_token(id), stored) << "an update never loses the stored value";
}

TEST_F(Profiles, ASecondProfileWithTheSameRemoteIdIsRefusedAndNothingChanges) {
  const auto anna = users.create("Anna").id;
  const auto bo = users.create("Bo").id;
  users.set_cloud_link(anna, "remote-1", "a@x.org", "token-a");
  // The refusal comes from the database and reaches the caller as an exception, unlike an unknown
  // id, which gives nullopt.
  EXPECT_THROW(users.set_cloud_link(bo, "remote-1", "b@x.org", "token-b"), SQLite::Exception);
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(users.get_by_remote_id("remote-1")->id, anna);
  // The e-mail is missing too, so the refused write was dropped as a whole and not just its remote
  // id.
  EXPECT_EQ(users.get_by_id(bo)->cloud_email, std::nullopt);
  EXPECT_EQ(stored_token(bo), std::nullopt);
  EXPECT_EQ(users.get_by_id(anna)->cloud_refresh_token, "token-a");
}

// --- Deleting a profile ------------------------------------------------------------------------------------------

class ProfileDeletion : public testing::RepoTest {
 protected:
  // Ties the two users together so that deletion has to tell what Anna owns from what merely
  // mentions her. Her own session, match and rounds must go, her shot in Bo's round must go alone,
  // and rows of Bo that name her must stay with the reference cleared.
  void SetUp() override {
    anna = chain("Anna");
    bo = chain("Bo");
    // Anna's own data: a second round with shots and frames.
    const auto second_round = rounds.create(anna.match, 2).id;
    // This shot has two frames and the next has one. With one more on each of the two shots in
    // Bo's round, five frames exist before the deletion.
    shots.create(anna.round, anna.user, 1, 1, 9, std::nullopt, {{1, 1, 0.9, 10}, {2, 2, 0.8, 11}});
    shots.create(second_round, anna.user, 2, 2, 8, std::nullopt, {{3, 3, 0.7, 12}});
    shots.create(anna.round, bo.user, 3, 3, 7);  // another shooter in Anna's round goes with the round
    // Anna in Bo's records: a shot in his round, the player of a match in his session, his coach, a game's winner.
    shots.create(bo.round, anna.user, 4, 4, 10, std::nullopt, {{4, 4, 0.6, 13}});
    shots.create(bo.round, bo.user, 5, 5, 6, std::nullopt, {{5, 5, 0.5, 14}});
    game = multi_matches.create("warm_up", 1, {anna.user, bo.user}).id;
    // Lies in Bo's session but names Anna as the player, so deleting her may clear player_id but
    // not remove the match.
    played = matches.create(bo.session, "warm_up", "multiplayer_local", 1, false, game, anna.user, 1).id;
    coached = sessions.create(bo.user, "{}", anna.user).id;
    multi_matches.set_winner(game, anna.user);
  }

  Chain anna, bo;
  std::string game, played, coached;
};

TEST_F(ProfileDeletion, RemovesTheProfileWithItsDataAndClearsItsReferences) {
  LogCapture log("infrastructure.repositories.local_user");
  EXPECT_TRUE(users.remove(anna.user));
  // The order matters as much as the numbers: shots go before rounds, rounds before matches, and
  // references are cleared before the user row, because foreign keys are enforced. The first line
  // counts 3 shots, two by Anna and one by Bo in her round; her shot in Bo's round is counted
  // apart.
  EXPECT_THAT(log.messages(INFO),
              ElementsAre("Deleted 3 shots in rounds for user " + anna.user, "Deleted 2 rounds for user " + anna.user,
                          "Deleted 1 matches for user " + anna.user,
                          "Deleted 1 training sessions for user " + anna.user,
                          "Deleted 1 additional shots by shooter " + anna.user,
                          "Cleared player_id on 1 matches for user " + anna.user,
                          "Cleared coach_id on 1 sessions for user " + anna.user,
                          "Cleared winner_id on 1 multi-matches for user " + anna.user,
                          "Deleted user " + anna.user + " (Anna)"));
  EXPECT_EQ(users.get_by_id(anna.user), std::nullopt);
  EXPECT_EQ(sessions.get_by_id(anna.session), std::nullopt);
  EXPECT_EQ(matches.get_by_id(anna.match), std::nullopt);
  EXPECT_EQ(count_rows("rounds"), 1);
  // Five shots were made, three lay in Anna's rounds and one was hers in Bo's round, which leaves
  // Bo's own.
  EXPECT_EQ(shots.count(), 1);
  EXPECT_EQ(shots.get_all(bo.round)[0].shooter_id, bo.user);
  EXPECT_EQ(count_rows("shot_frames"), 1) << "only the frame of Bo's own shot is left";
  EXPECT_EQ(matches.get_by_id(played)->player_id, std::nullopt);
  EXPECT_EQ(matches.get_by_id(played)->multi_match_id, game);
  EXPECT_EQ(sessions.get_by_id(coached)->coach_id, std::nullopt);
  EXPECT_EQ(multi_matches.get_by_id(game)->winner_id, std::nullopt);
  // The player order is stored as JSON text and not as a reference, so the deleted id stays in it
  // as a record of the game.
  EXPECT_THAT(multi_matches.get_player_order(game), ElementsAre(anna.user, bo.user));
  EXPECT_EQ(users.count(), 1);
  EXPECT_FALSE(db.in_transaction());
}

TEST_F(ProfileDeletion, AProfileWithoutRecordsLogsOnlyItsOwnDeletion) {
  const auto lone = users.create("Lone").id;
  LogCapture log("infrastructure.repositories.local_user");
  EXPECT_TRUE(users.remove(lone));
  // The match is exact, so steps that touched no rows must not log a line with a count of 0.
  EXPECT_THAT(log.messages(INFO), ElementsAre("Deleted user " + lone + " (Lone)"));
  EXPECT_FALSE(users.remove(lone));
  EXPECT_FALSE(users.remove("no-such-id"));
}

TEST_F(ProfileDeletion, AFailureRollsEverythingBackAndReportsFalse) {
  // Refuses the removal of the user row, which comes after the other steps, so the rollback has to
  // restore all the rows deleted and references cleared before it.
  raw().exec("CREATE TRIGGER refuse BEFORE DELETE ON local_users BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const int shots_before = shots.count(), frames_before = count_rows("shot_frames");
  LogCapture log("infrastructure.repositories.local_user");
  EXPECT_FALSE(users.remove(anna.user));
  // The failure is logged with the database's own text and reported as false; it does not leave
  // remove() as an exception.
  EXPECT_THAT(log.messages(ERR), ElementsAre("Failed to delete user " + anna.user + ": refused"));
  EXPECT_FALSE(db.in_transaction());
  EXPECT_TRUE(users.get_by_id(anna.user));
  EXPECT_TRUE(sessions.get_by_id(anna.session));
  EXPECT_EQ(rounds.count(anna.match), 2);
  EXPECT_EQ(shots.count(), shots_before);
  EXPECT_EQ(count_rows("shot_frames"), frames_before);
  EXPECT_EQ(matches.get_by_id(played)->player_id, anna.user);
  EXPECT_EQ(sessions.get_by_id(coached)->coach_id, anna.user);
  EXPECT_EQ(multi_matches.get_by_id(game)->winner_id, anna.user);
}

}  // namespace
}  // namespace quelzo::infrastructure
