/*
 * Exercises how the local SQLite database is located, opened, repaired by replacement and shared
 * between sessions. The tests run from the outside in: first the path under the data directory,
 * then the text form of times, then opening under good and bad conditions, and last the rules of a
 * DbSession. Opening tests work in a temporary folder, with environment variables set for the test
 * where the path depends on them. Session tests share one database through their fixture, where a
 * session must be given back without an open transaction before its connection serves another
 * caller.
 */
#include "quelzo/infrastructure/local_db.hpp"

#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "support/temp_dir.hpp"

namespace quelzo::infrastructure {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::DbTest;
using testing::LogCapture;
using testing::INFO;
using testing::WARN;

// --- Where the file lives --------------------------------------------------------------------------------------

TEST(DataDirectory, FollowsXdgDataHomeAndFallsBackToTheHomeDirectory) {
  support::TempDir home;
  const support::ScopedEnv home_env("HOME", home.path().string());
  struct Case {
    std::optional<std::string> xdg;
    fs::path expected;
  };
  // An empty variable counts as unset: with "" the path falls back to .local/share under the home
  // folder, just as with no value, and does not become a relative "quelzo/quelzo.db".
  const std::vector<Case> cases{
      {(home.path() / "x").string(), home.path() / "x" / "quelzo" / "quelzo.db"},
      {std::nullopt, home.path() / ".local" / "share" / "quelzo" / "quelzo.db"},
      {"", home.path() / ".local" / "share" / "quelzo" / "quelzo.db"},
  };
  for (const auto& c : cases) {
    const support::ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    EXPECT_EQ(get_db_path(), c.expected);
    EXPECT_TRUE(fs::is_directory(c.expected.parent_path())) << "the data directory is created when asked for";
  }
}

// --- Stored times ------------------------------------------------------------------------------------------------

TEST(StoredTime, IsUtcTextWithSixFractionDigitsAndReadsBack) {
  using namespace std::chrono;
  const Timestamp time = sys_days{2024y / March / 5} + 7h + 8min + 9s + 12us;
  // The 12 microseconds are padded on the left to 000012. With a fixed width, the stored texts
  // sort in the same order as the times they stand for.
  EXPECT_EQ(format_db_time(time), "2024-03-05 07:08:09.000012");
  EXPECT_EQ(parse_db_time("2024-03-05 07:08:09.000012"), time);
  const Timestamp now = utc_now();
  // This holds for an arbitrary moment only if utc_now() carries nothing finer than the six digits
  // that the text can store.
  EXPECT_EQ(parse_db_time(format_db_time(now)), now);
}

TEST(StoredTime, AcceptsTheFormsOfEarlierRowsAndRefusesOthers) {
  using namespace std::chrono;
  const Timestamp whole = sys_days{2023y / December / 31} + 23h + 59min + 58s;
  EXPECT_EQ(parse_db_time("2023-12-31 23:59:58"), whole);
  // The fraction is read as a decimal part, so .5 means 500 ms and not 5 microseconds.
  EXPECT_EQ(parse_db_time("2023-12-31T23:59:58.5"), whole + 500ms);
  // Each text breaks one rule: no time part, a month of 13, a dot without digits, an hour of 24,
  // or letters after the fraction. A half-read value must throw and not yield a wrong time.
  for (const char* bad : {"", "yesterday", "2023-12-31", "2023-13-01 00:00:00", "2023-12-31 23:59:58.", "2023-12-31 24:00:00",
                          "2023-12-31 23:59:58.12ab"})
    EXPECT_THROW(parse_db_time(bad), std::invalid_argument) << bad;
}

// --- Opening ---------------------------------------------------------------------------------------------------

TEST(DataDirectoryDatabase, FirstSessionCreatesTheDirectoryTheFileAndEveryTable) {
  support::TempDir base;
  // Neither "fresh" nor the "quelzo" folder below it exists yet, so the first session has to
  // create both levels before SQLite can create the file.
  const support::ScopedEnv xdg("XDG_DATA_HOME", (base.path() / "fresh").string());
  DataDirectoryDatabase database;
  LogCapture log("infrastructure.local_db");
  {
    DbSession db = database.session();
    const fs::path file = base.path() / "fresh" / "quelzo" / "quelzo.db";
    EXPECT_TRUE(fs::exists(file));
    // Sorting by rowid lists the tables in the order of their creation, so the expected list also
    // fixes that order, in which matches come before the rounds that refer to them.
    SQLite::Statement tables(db.connection(),
                             "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
    std::vector<std::string> names;
    while (tables.executeStep()) names.push_back(tables.getColumn(0).getString());
    EXPECT_THAT(names, ElementsAre("local_users", "training_sessions", "multi_matches", "matches", "rounds", "shots",
                                   "shot_frames"));
    DbSession second = database.session();  // no second initialisation
  }
  // The list is matched exactly: two lines in total after two sessions show that the second one
  // did not initialise the database again.
  EXPECT_THAT(log.messages(INFO), ElementsAre("Initializing database at " + (base.path() / "fresh" / "quelzo" / "quelzo.db").string(),
                                                "Database initialized successfully"));
  EXPECT_TRUE(log.messages(INFO, "Migration:").empty());
}

TEST(DataDirectoryDatabase, ADataDirectoryThatCannotBeCreatedFailsWithoutItsPathInTheTextAndIsTriedAgainLater) {
  support::TempDir base;
  const fs::path blocker = base.path() / "blocker";
  // A regular file cannot hold a folder, so creating the data directory below it fails whatever
  // rights the test runs with.
  std::ofstream(blocker) << "a file where the data directory's parent should be";
  const support::ScopedEnv xdg("XDG_DATA_HOME", blocker.string());
  DataDirectoryDatabase database;
  LogCapture log("infrastructure.local_db");
  try {
    database.session();
    FAIL() << "expected an error";
  } catch (const DatabaseError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Cannot create the data directory"));
    EXPECT_THAT(e.what(), Not(HasSubstr(base.path().string())));  // the text may reach a client
  }
  // The full path goes to the log only, where a maintainer needs it; the exception text above
  // leaves it out.
  EXPECT_THAT(log.messages(spdlog::level::err).at(0), HasSubstr(blocker.string()));
  // The same database object is used again on purpose: once the obstacle is gone it must succeed,
  // so a failure may not be remembered as the final state.
  fs::remove(blocker);
  EXPECT_NO_THROW(database.session()) << "a failed initialisation is attempted again";
}

// What a bad start finds in the database's place, each written over a database holding one profile.
struct BadFileCase {
  // Used as the suffix of the generated test name, so it may hold letters and digits only.
  std::string name;
  std::function<void(const fs::path&)> spoil;
};

// Replaces bytes in the middle of an existing file. Opening for both reading and writing keeps the
// rest, where an output stream alone would cut the file to nothing first.
void overwrite(const fs::path& file, std::streamoff at, const std::string& bytes) {
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(at);
  out << bytes;
}

class BadDatabaseFile : public ::testing::TestWithParam<BadFileCase> {};

// Builds a filled database, closes it, spoils the file and opens it again. The damaged file must
// survive under a new name, the user must get a notice, and an empty working database must take
// over the old path.
TEST_P(BadDatabaseFile, IsMovedAsideAndANewDatabaseServesInItsPlace) {
  support::TempDir dir;
  const fs::path file = dir.path() / "quelzo.db";
  {
    auto database = LocalDatabase::open(file);
    DbSession db = database->session();
    // The names alone take 200 times 100, so 20,000 bytes, which reaches past byte 16,384, where
    // the damage of the DamagedPages case ends.
    for (int i = 0; i < 200; ++i)  // several pages, so that damage can fall inside the tables
      db.connection().exec(fmt::format("INSERT INTO local_users (id, name, avatar_color, created_at, is_biathlete, "
                                       "rifle_offset_x, rifle_offset_y) VALUES ('u{}', '{}', '#000000', "
                                       "'2024-01-01 00:00:00.000000', 0, 0, 0)",
                                       i, std::string(100, 'n')));
  }
  GetParam().spoil(file);
  LogCapture log("infrastructure.local_db");

  const auto database = LocalDatabase::open(file);
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path().filename().string().starts_with("quelzo.db.corrupt-")) aside.push_back(entry.path());
  // Stops the test here if nothing was set aside, because the lines below read the first entry of
  // the list.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(log.messages(WARN, "Database ").size(), 1u);
  ASSERT_TRUE(database->notice());
  EXPECT_THAT(*database->notice(), HasSubstr(aside.front().filename().string()));
  // The notice names the moved file but not its folder.
  EXPECT_THAT(*database->notice(), Not(HasSubstr(dir.path().string())));
  DbSession db = database->session();
  EXPECT_EQ(db.connection().execAndGet("SELECT COUNT(*) FROM local_users").getInt(), 0);
  EXPECT_EQ(db.connection().execAndGet("PRAGMA quick_check").getString(), "ok");

  // The new file is sound: the next start keeps it.
  EXPECT_FALSE(LocalDatabase::open(file)->notice());
}

INSTANTIATE_TEST_SUITE_P(
    OpenDatabase, BadDatabaseFile,
    ::testing::Values(
        BadFileCase{"RandomBytes",
                    [](const fs::path& file) {
                      std::ofstream out(file, std::ios::binary | std::ios::trunc);
                      // Plain arithmetic gives the same bytes in each run, starting with 13 and
                      // 151, so a failure can be repeated.
                      for (int i = 0; i < 8192; ++i) out.put(static_cast<char>((i * 7919 + 13) % 251));
                    }},
        BadFileCase{"Text", [](const fs::path& file) { std::ofstream(file, std::ios::trunc) << "name,score\nann,10\n"; }},
        BadFileCase{"Truncated", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 3); }},
        BadFileCase{"DamagedPages",
                    [](const fs::path& file) { overwrite(file, 4096, std::string(3 * 4096, '\x5a')); }},
        BadFileCase{"FolderInItsPlace",
                    [](const fs::path& file) {
                      // The file has to go before a folder can take its name. The inner folder
                      // makes it non-empty, so it cannot be dropped with a plain remove and has to
                      // be moved as a whole.
                      fs::remove(file);
                      fs::create_directories(file / "inside");
                    }}),
    [](const auto& info) { return info.param.name; });

TEST(OpenDatabase, AnEmptyFileIsASoundNewDatabaseAndStaysInPlace) {
  support::TempDir dir;
  const fs::path file = dir.path() / "quelzo.db";
  // The unnamed stream creates the file with no bytes and closes it at once. SQLite takes a file
  // of length zero for an empty database, so it must not be treated as damage.
  std::ofstream{file};
  const auto database = LocalDatabase::open(file);
  EXPECT_FALSE(database->notice());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

TEST(OpenDatabase, ALockedFileIsAnErrorAndIsNeverMovedAside) {
  support::TempDir dir;
  const fs::path file = dir.path() / "quelzo.db";
  LocalDatabase::open(file);
  SQLite::Database holder(file, SQLite::OPEN_READWRITE);
  // While this transaction is open the other connection cannot use the file. Opening has to tell a
  // busy file from a broken one, since moving it would take a live database away from its holder.
  holder.exec("BEGIN EXCLUSIVE");
  EXPECT_THROW(LocalDatabase::open(file), DatabaseError);
  holder.exec("ROLLBACK");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

// --- Sessions ----------------------------------------------------------------------------------------------------

class Sessions : public DbTest {
 protected:
  // Writes one row without a transaction of its own, so the caller decides whether it is committed
  // or dropped.
  void insert_user(DbSession& db, const std::string& id) {
    SQLite::Statement insert(db.connection(),
                             "INSERT INTO local_users (id, name, avatar_color, created_at, is_biathlete, "
                             "rifle_offset_x, rifle_offset_y) VALUES (?, 'n', '#000000', '2024-01-01 00:00:00.000000', "
                             "0, 0, 0)");
    insert.bind(1, id);
    insert.exec();
  }
};

TEST_F(Sessions, EnforceForeignKeysOnEveryConnection) {
  // Holding the sessions in a list keeps their connections in use, which forces new ones. SQLite
  // sets foreign key checks per connection, so each has to switch them on for itself.
  std::vector<DbSession> open;
  for (int i = 0; i < 8; ++i) {  // more than the pool keeps, so fresh connections are made too
    open.push_back(session());
    EXPECT_EQ(open.back().connection().execAndGet("PRAGMA foreign_keys").getInt(), 1);
  }
  open.clear();
  DbSession reused = session();
  EXPECT_EQ(reused.connection().execAndGet("PRAGMA foreign_keys").getInt(), 1);
  // The setting is also tried in practice: a round that names an unknown match has to be refused.
  EXPECT_THROW(reused.connection().exec("INSERT INTO rounds (id, match_id, round_number, status, sync_status, "
                                        "created_at) VALUES ('r', 'no-such-match', 1, 'in_progress', 'local_only', "
                                        "'2024-01-01 00:00:00.000000')"),
               SQLite::Exception);
}

TEST_F(Sessions, DropUncommittedWorkOnEveryWayOutAndNeverPassAnOpenTransactionOn) {
  {
    DbSession db = session();
    db.begin();
    insert_user(db, "dropped-by-destructor");
  }
  {
    DbSession db = session();
    // Checks the connection that follows the block above: work left open there must not show up as
    // a running transaction here.
    EXPECT_FALSE(db.in_transaction());
    db.begin();
    insert_user(db, "dropped-by-close");
    db.close();
    EXPECT_FALSE(db.is_open());
    EXPECT_THROW(db.connection(), std::logic_error);
  }
  try {
    DbSession db = session();
    db.begin();
    insert_user(db, "dropped-by-exception");
    throw std::runtime_error("caller failed");
  } catch (const std::runtime_error&) {
  }
  {
    DbSession db = session();
    db.begin();
    insert_user(db, "rolled-back");
    // A rollback ends the transaction but not the session, so the same session can begin again and
    // commit other work.
    db.rollback();
    db.begin();
    insert_user(db, "kept");
    db.commit();
    // Moving hands the connection over and leaves the source closed.
    DbSession moved = std::move(db);
    EXPECT_FALSE(db.is_open());
    EXPECT_TRUE(moved.is_open());
  }
  // Five rows were inserted under different ids and one was committed, so a count above 1 means
  // that one of the ways out kept its work.
  EXPECT_EQ(count_rows("local_users"), 1);
  EXPECT_EQ(raw().execAndGet("SELECT id FROM local_users").getString(), "kept");
}

TEST_F(Sessions, AWriterWaitsForAnotherWritersCommitInsteadOfFailing) {
  DbSession first = session();
  first.begin();
  insert_user(first, "first");
  // The commit comes from another thread because begin() below blocks this one until the write
  // lock is free.
  std::thread committer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first.commit();
  });
  DbSession second = session();
  EXPECT_NO_THROW(second.begin());  // blocks until the first commits, well inside the 5 s wait
  insert_user(second, "second");
  second.commit();
  // Joined before the captured session goes out of scope; destroying a thread that was not joined
  // would end the process.
  committer.join();
  EXPECT_EQ(count_rows("local_users"), 2);
}

TEST_F(Sessions, SeeOnlyCommittedChangesOfOthers) {
  DbSession writer = session();
  DbSession reader = session();
  writer.begin();
  insert_user(writer, "pending");
  EXPECT_EQ(writer.connection().execAndGet("SELECT COUNT(*) FROM local_users").getInt(), 1);
  // The reader neither waits nor fails while the write is pending; it gets the last committed
  // state, here 0 rows.
  EXPECT_EQ(reader.connection().execAndGet("SELECT COUNT(*) FROM local_users").getInt(), 0);
  writer.commit();
  EXPECT_EQ(reader.connection().execAndGet("SELECT COUNT(*) FROM local_users").getInt(), 1);
}

}  // namespace
}  // namespace quelzo::infrastructure
