// Hostile texts stay data, and refused writes leave nothing behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db_test_support.hpp"

namespace quelzo::infrastructure {
namespace {
using namespace repositories;
using ::testing::ElementsAre;

// The texts mix quotes, statement separators, comment marks and the wildcards of LIKE and GLOB, so
// both pasted SQL and pattern matching on an id would show up.
const std::vector<std::string> HOSTILE{
    "Robert'); DROP TABLE local_users;--",
    "x' OR '1'='1",
    "\"; DELETE FROM shots; --",
    "-- comment",
    "a;b;c",
    "' UNION SELECT name FROM sqlite_master --",
    "%_*",
};

class HostileText : public testing::RepoTest {};

TEST_F(HostileText, IsStoredAndFoundAsItIsAndNeverRunsAsSql) {
  const auto c = chain();
  // This one shot is the row at stake: a delete or a filter that matches everything would change
  // the final count of shots.
  shots.create(c.round, c.user, 1, 1, 5);
  for (const std::string& text : HOSTILE) {
    SCOPED_TRACE(text);
    const auto profile = users.create(text, text, false, 0, 0, std::nullopt);
    EXPECT_EQ(users.get_by_id(profile.id)->name, text);
    // Only the name is given in the update. The doubled text tells the new value from the one
    // stored by create.
    EXPECT_EQ(users.update(profile.id, {.name = text + text})->name, text + text);
    EXPECT_EQ(users.set_cloud_link(profile.id, text, text, text)->cloud_refresh_token, text);
    EXPECT_EQ(users.get_by_remote_id(text)->id, profile.id);
    users.clear_cloud_link(profile.id);

    // As ids and filters they match nothing rather than everything.
    EXPECT_EQ(users.get_by_id(text), std::nullopt);
    EXPECT_TRUE(sessions.get_all(text).empty());
    EXPECT_EQ(sessions.count(text), 0);
    EXPECT_TRUE(matches.get_all(text, text, false).empty());
    EXPECT_TRUE(matches.get_by_shooter(text, text).empty());
    EXPECT_EQ(matches.count(text, text), 0);
    EXPECT_EQ(matches.get_best_score(text, text), std::nullopt);
    EXPECT_TRUE(rounds.get_all(text).empty());
    EXPECT_TRUE(shots.get_all(text).empty());
    EXPECT_EQ(shots.count(text, text), 0);
    EXPECT_FALSE(shots.remove(text));
    EXPECT_EQ(shots.delete_by_round(text), 0);
    EXPECT_FALSE(rounds.remove(text));
    EXPECT_FALSE(matches.remove(text));
    EXPECT_FALSE(sessions.remove(text));
    EXPECT_FALSE(multi_matches.remove(text));
    EXPECT_FALSE(users.remove(text));

    const auto session = sessions.create(c.user, text);
    // The configuration column holds plain text here, so creating a session does not require valid
    // JSON.
    EXPECT_EQ(session.target_config_json, text);
    const auto match = matches.create(session.id, text, text);
    EXPECT_EQ(matches.update_status(match.id, text)->status, text);
    EXPECT_EQ(matches.get_all(std::nullopt, text).size(), 1u);
    // The order accepts an id that belongs to no profile, unlike set_winner. The text "a;b;c" must
    // come back as one player, not three.
    const auto game = multi_matches.create(text, 1, {text, c.user});
    EXPECT_THAT(multi_matches.get_player_order(game.id), ElementsAre(text, c.user));
  }
  // One profile comes from chain() and one from each text, so seven texts make eight.
  EXPECT_EQ(users.count(), 1 + static_cast<int>(HOSTILE.size()));
  EXPECT_EQ(shots.count(), 1);
  // A DROP TABLE that ran would leave six tables.
  EXPECT_EQ(count_rows("sqlite_master WHERE type = 'table'"), 7);
}

// --- Constraint violations ---------------------------------------------------------------------------------------

class Refused : public testing::RepoTest {};

TEST_F(Refused, WritesThatBreakAConstraintReachTheCallerAndLeaveNothing) {
  const auto c = chain();
  const auto game = multi_matches.create("warm_up", 1, {c.user}).id;
  // chain() and the game have already stored rows, so the check afterwards compares with these
  // counts and not with zero.
  const int sessions_before = sessions.count(), matches_before = matches.count(), rounds_before = count_rows("rounds");
  struct Case {
    const char* what;
    std::function<void()> write;
  };
  // The cases name ids that do not exist, or repeat round 1, which chain() has already created.
  // SQLite does not enforce foreign keys by default, so the unknown ids also show that the
  // connection has them switched on.
  const std::vector<Case> cases{
      {"session of an unknown profile", [&] { sessions.create("no-such-profile", "{}"); }},
      {"session with an unknown coach", [&] { sessions.create(c.user, "{}", "no-such-coach"); }},
      {"match of an unknown session", [&] { matches.create("no-such-session", "warm_up"); }},
      {"match of an unknown player", [&] { matches.create(c.session, "warm_up", "solo", 1, false, std::nullopt, "nobody"); }},
      {"duplicate round number", [&] { rounds.create(c.match, 1); }},
      {"round of an unknown match", [&] { rounds.create("no-such-match", 1); }},
      {"winner that is not a profile", [&] { multi_matches.set_winner(game, "nobody"); }},
  };
  for (const auto& refused : cases) {
    EXPECT_THROW(refused.write(), SQLite::Exception) << refused.what;
    // A transaction left open by one refusal would swallow the next case and the writes after it.
    EXPECT_FALSE(db.in_transaction()) << refused.what;
  }
  EXPECT_EQ(sessions.count(), sessions_before);
  EXPECT_EQ(matches.count(), matches_before);
  EXPECT_EQ(count_rows("rounds"), rounds_before);
  EXPECT_EQ(multi_matches.get_by_id(game)->winner_id, std::nullopt);
  EXPECT_EQ(rounds.create(c.match, 2).round_number, 2) << "the session is usable after each refusal";
}

// Two transactions are used. The first ends with the successful create of round 2. The second
// holds the status update and the failing create, so both must vanish together.
TEST_F(Refused, AFailedWriteInsideTheCallersTransactionRollsBackTheWholeTransaction) {
  const auto c = chain();
  db.begin();
  rounds.create(c.match, 2);  // commits the caller's transaction as every write does
  db.begin();
  // Raw SQL keeps the update pending, because a repository write would commit it at once.
  SQLite::Statement pending(db.connection(), "UPDATE matches SET status = 'playing' WHERE id = ?");
  pending.bind(1, c.match);
  pending.exec();
  EXPECT_THROW(rounds.create(c.match, 2), SQLite::Exception);
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(matches.get_by_id(c.match)->status, "idle");
  // Round 1 from chain() and round 2 from the first transaction remain; only the second
  // transaction was undone.
  EXPECT_EQ(rounds.count(c.match), 2);
}

}  // namespace
}  // namespace quelzo::infrastructure
