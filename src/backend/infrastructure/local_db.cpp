/*
 * Keeps the SQLite database of the per-user data folder and lends its connections out as sessions.
 * Opening goes in a fixed order: the file is checked and, if damaged, renamed away, then missing
 * tables, missing columns and supporting indexes are added on one connection that ends up in the
 * pool. A session borrows a connection and gives it back when closed or destroyed; a transaction
 * still open is rolled back on the way. The data directory's database opens itself on the first
 * session asked of it. Stored times are text with microseconds, converted both ways here.
 */
#include "quelzo/infrastructure/local_db.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <mutex>
#include <utility>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "quelzo/application/storage_health.hpp"
#include "quelzo/infrastructure/models/schema.hpp"
#include "quelzo/infrastructure/secret_store.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::infrastructure {
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// How long SQLite keeps retrying a locked database before a statement fails with SQLITE_BUSY. It
// is set per connection, so both the check at opening and the pool pass it on.
constexpr int BUSY_TIMEOUT_MS = 5000;
// Connections kept open between sessions; a burst beyond that opens extra ones, closed when their session ends.
constexpr std::size_t MAX_IDLE_CONNECTIONS = 5;

// The logger is fetched on the first call and kept, so nothing depends on the order in which
// static objects of different files are set up.
logging::Logger log() {
  static const auto logger = logging::get_logger("infrastructure.local_db");
  return logger;
}

// An empty HOME counts as unset: the current directory then stands in, so the result depends on
// where the program was started.
fs::path home_dir() {
  const char* home = std::getenv("HOME");
  return home != nullptr && *home != '\0' ? fs::path(home) : fs::current_path();
}

}  // namespace

fs::path get_data_dir() {
#if defined(_WIN32)
  const char* appdata = std::getenv("APPDATA");
  const fs::path base = appdata != nullptr ? fs::path(appdata) : home_dir();
#elif defined(__APPLE__)
  const fs::path base = home_dir() / "Library" / "Application Support";
#else
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An empty XDG_DATA_HOME is taken as unset. With HOME=/home/u and no XDG_DATA_HOME the folder
  // becomes /home/u/.local/share/quelzo.
  const fs::path base = xdg != nullptr && *xdg != '\0' ? fs::path(xdg) : home_dir() / ".local" / "share";
#endif
  const fs::path dir = base / "quelzo";
  fs::create_directories(dir);
  return dir;
}

fs::path get_db_path() { return get_data_dir() / DB_FILE_NAME; }

// --- Stored times ------------------------------------------------------------------------------------------------

Timestamp utc_now() { return time_point_cast<microseconds>(system_clock::now()); }

// Holds an exclusive flock on a file in the folder, which must already exist. The lock belongs to
// the open descriptor, so the kernel drops it when the process dies, and a lock file left behind
// blocks nobody. O_CLOEXEC keeps a program started from here from holding the lock on. Absent both
// when another holder has the lock and when the file cannot be opened: the caller cannot tell
// which.
std::optional<DataFolderLock> DataFolderLock::take(const fs::path& folder) {
  const int fd = ::open((folder / "quelzo.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return DataFolderLock(fd);
}

// The moved-from lock keeps -1, which the destructor and the assignment read as "nothing to
// close"; otherwise the descriptor would be closed twice.
DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other one is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Call only from inside a catch block: the bare throw below raises the exception being handled
// again, and without one the program terminates. Exceptions that are not SQLite's pass through
// untouched, as do SQLite errors without a case here, such as a broken constraint.
void rethrow_storage_failure() {
  try {
    throw;
  } catch (const SQLite::Exception& e) {
    // SQLite keeps the primary code in the low byte: SQLITE_IOERR_WRITE is 778, and 778 & 0xff
    // gives 10, SQLITE_IOERR.
    switch (e.getErrorCode() & 0xff) {  // the primary code of an extended one
      case SQLITE_FULL:
        throw application::StorageUnavailable("disk_full", "The disk is full: the database cannot store anything");
      case SQLITE_READONLY:
        throw application::StorageUnavailable("read_only", "The database is read-only: it cannot store anything");
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        throw application::StorageUnavailable("busy", "The database is locked by another program");
      case SQLITE_IOERR:
      case SQLITE_CANTOPEN:
        throw application::StorageUnavailable("io_error", "The database cannot be written (input/output error)");
      default:
        throw;
    }
  }
}

std::string format_db_time(Timestamp time) {
  // floor rounds towards the past, so the time of day is not negative before 1970 either: one
  // microsecond before the epoch gives 1969-12-31 23:59:59.999999. A plain cast would round
  // towards zero and pick the wrong day.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  // Each part is padded to a fixed width, so for four-digit years the order of the texts is the
  // order of the times.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

// Reads what format_db_time writes, and also a 'T' between date and time, a missing fraction, or a
// fraction of one to nine digits. Anything else, a time zone suffix included, throws
// std::invalid_argument.
Timestamp parse_db_time(std::string_view text) {
  const auto bad = [&]() -> std::invalid_argument {
    return std::invalid_argument(fmt::format("Not a stored time: '{}'", text));
  };
  // Does no bounds check of its own: callers must have made sure that pos + len lies within the
  // text.
  const auto number = [&](std::size_t pos, std::size_t len) {
    int value = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') throw bad();
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  // The length is tested first, which is what allows the fixed positions to be read after it.
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != ' ' && text[10] != 'T') ||
      text[13] != ':' || text[16] != ':')
    throw bad();
  const year_month_day date{year{number(0, 4)}, month{static_cast<unsigned>(number(5, 2))},
                            day{static_cast<unsigned>(number(8, 2))}};
  const int h = number(11, 2), m = number(14, 2), s = number(17, 2);
  // ok() refuses days such as 30 February. A second of 60 is let through and lands on the start of
  // the next minute when the parts are added up.
  if (!date.ok() || h > 23 || m > 59 || s > 60) throw bad();
  long micros = 0;
  if (text.size() > 19) {
    const std::size_t digits = text.size() - 20;
    if (text[19] != '.' || digits == 0 || digits > 9) throw bad();
    // The digits are a decimal fraction, not a count of microseconds: ".25" reads as 25 and is
    // multiplied by ten four times, giving 250000.
    micros = number(20, std::min<std::size_t>(digits, 6));
    for (std::size_t i = digits; i < 6; ++i) micros *= 10;
    if (digits > 6) number(26, digits - 6);  // only checked: finer than microseconds is dropped
  }
  return sys_days{date} + hours{h} + minutes{m} + seconds{s} + microseconds{micros};
}

// --- Connections ---------------------------------------------------------------------------------------------------

class ConnectionPool {
 public:
  // path_ is declared before secrets_ and so initialised first; the secret store's path is built
  // from it and lies beside the database.
  explicit ConnectionPool(fs::path path)
      : path_(std::move(path)), secrets_(path_.parent_path() / SECRET_KEY_FILE_NAME) {}

  // Hands out the connection returned last, or opens a new one, and does not wait for others to
  // come back. Opening happens after the mutex is released, so a slow open does not hold up other
  // threads.
  std::unique_ptr<SQLite::Database> acquire() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto connection = std::move(idle_.back());
        idle_.pop_back();
        return connection;
      }
    }
    auto connection = std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                         BUSY_TIMEOUT_MS);
    // SQLite holds this setting per connection and not in the file, so each new connection needs
    // it; those from the idle list already have it.
    connection->exec("PRAGMA foreign_keys=ON");
    return connection;
  }

  // A connection that cannot be rolled back, or that comes when the idle list is full, is not
  // kept: its unique_ptr closes it.
  void release(std::unique_ptr<SQLite::Database> connection) noexcept {
    if (!connection) return;
    if (sqlite3_get_autocommit(connection->getHandle()) == 0) {
      // The holder left a transaction open; it never reaches the next holder.
      if (sqlite3_exec(connection->getHandle(), "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK) return;
    }
    std::lock_guard lock(mutex_);
    if (idle_.size() < MAX_IDLE_CONNECTIONS) idle_.push_back(std::move(connection));
  }

  SecretStore& secrets() { return secrets_; }

 private:
  fs::path path_;
  SecretStore secrets_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<SQLite::Database>> idle_;
};

// --- Sessions ------------------------------------------------------------------------------------------------------

DbSession::DbSession(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<SQLite::Database> connection)
    : pool_(std::move(pool)), connection_(std::move(connection)) {}

DbSession::DbSession(DbSession&& other) noexcept = default;

// Gives back its own connection first, while pool_ still points to the pool it came from.
DbSession& DbSession::operator=(DbSession&& other) noexcept {
  if (this != &other) {
    close();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

DbSession::~DbSession() { close(); }

// May be called again: the second call finds no connection and returns. pool_ is kept, so
// secrets() still works after closing, while connection() throws.
void DbSession::close() noexcept {
  if (!connection_) return;
  pool_->release(std::move(connection_));
  connection_.reset();
}

SQLite::Database& DbSession::connection() {
  if (!connection_) throw std::logic_error("The database session is closed");
  return *connection_;
}

SecretStore& DbSession::secrets() {
  if (!pool_) throw std::logic_error("The database session is closed");
  return pool_->secrets();
}

// SQLite leaves autocommit mode for as long as a transaction is open, so this also notices one
// that SQLite rolled back by itself after an error.
bool DbSession::in_transaction() const {
  return connection_ && sqlite3_get_autocommit(connection_->getHandle()) == 0;
}

// Joins a transaction already open instead of nesting: there is no counter, so the first commit()
// or rollback() ends it for everyone. IMMEDIATE takes the write lock now, so waiting for another
// writer happens here and not halfway through the work.
void DbSession::begin() {
  if (!in_transaction()) connection().exec("BEGIN IMMEDIATE");
}

void DbSession::commit() {
  if (in_transaction()) connection().exec("COMMIT");
}

// Does nothing without an open transaction, where SQLite would answer ROLLBACK with an error. On a
// closed session it is therefore harmless to call.
void DbSession::rollback() {
  if (in_transaction()) connection().exec("ROLLBACK");
}

// --- Opening and migrating -----------------------------------------------------------------------------------------

namespace {

// Compares without case, as SQLite does with table names: a table spelt differently counts as
// present.
bool table_exists(SQLite::Database& db, std::string_view table) {
  SQLite::Statement query(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE");
  query.bind(1, std::string(table));
  return query.executeStep();
}

// One immediate transaction: two processes starting on a fresh file never both try to create a table, and a failure
// leaves no partial set of tables.
void create_missing_tables(SQLite::Database& db) {
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  for (const auto& table : models::table_definitions()) {
    // A table that exists is skipped along with its indexes; columns it lacks are left to
    // run_migrations, which must come after this.
    if (table_exists(db, table.name)) continue;
    db.exec(table.create_sql);
    for (const auto index : table.indexes) db.exec(std::string(index));
  }
  transaction.commit();
}

// The presence of a column is the only test; each added column is committed at once, so a failing step keeps the
// steps before it.
void run_migrations(SQLite::Database& db) {
  for (const auto& step : models::column_migrations()) {
    // The test and the change under one write lock, so that two processes starting together add a column once.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    // SQLite's column names ignore case: a column spelt differently is still the same column.
    SQLite::Statement columns(db, "SELECT 1 FROM pragma_table_info(?) WHERE name = ? COLLATE NOCASE");
    columns.bind(1, std::string(step.table));
    columns.bind(2, std::string(step.column));
    const bool present = columns.executeStep();
    // Ends the read before the table is altered and the transaction committed.
    columns.reset();
    if (!present) {
      log()->info("Migration: Adding {} to {}", step.column, step.table);
      db.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", step.table, step.column, step.definition));
    }
    transaction.commit();
  }
}

void create_supporting_indexes(SQLite::Database& db) {
  for (const auto index : models::supporting_indexes()) {
    // Caught for each index, so one that fails neither stops the next nor keeps the database from
    // opening.
    try {
      db.exec(std::string(index));
    } catch (const SQLite::Exception& e) {
      log()->warn("Could not create an index ({}); reads of shot frames will be slower", e.what());
    }
  }
}

// Why the file cannot serve as the database, absent when it can or does not exist yet. Only a file SQLite calls no
// database or damaged counts (or a folder in its place): a locked or unreadable one fails on its own, untouched.
std::optional<std::string> unsound_reason(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) return std::nullopt;
  if (fs::is_directory(status)) return "a folder is in its place";
  if (!fs::is_regular_file(status)) return "not a regular file";
  try {
    // Read-write, so that a journal left by a killed process is rolled back as at any opening.
    SQLite::Database db(path, SQLite::OPEN_READWRITE, BUSY_TIMEOUT_MS);
    SQLite::Statement check(db, "PRAGMA quick_check");
    // A sound file gives the single row "ok"; otherwise the first row describes a problem, and it
    // alone becomes the reason.
    const std::string first = check.executeStep() ? check.getColumn(0).getString() : "no answer";
    if (first != "ok") return first;
  } catch (const SQLite::Exception& e) {
    const int primary = e.getErrorCode() & 0xff;
    // Both the statement and the connection are destroyed by now, so the caller can rename a file
    // this process no longer holds open.
    if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) return e.what();
    throw;
  }
  return std::nullopt;
}

// Renames the file (and its journal, if any) to "<name>.corrupt-<local time>", a free name.
fs::path set_aside(const fs::path& path) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  // += appends to the file name itself, where / would add a path component.
  const auto with_suffix = [](fs::path base, const std::string& suffix) { return base += suffix; };
  fs::path aside = with_suffix(path, std::string(".corrupt-") + stamp);
  // With stamp S, "x.db" becomes "x.db.corrupt-S", or "x.db.corrupt-S-2" if that name is taken, so
  // an earlier copy is not overwritten.
  for (int n = 2; fs::exists(aside); ++n) aside = with_suffix(path, fmt::format(".corrupt-{}-{}", stamp, n));
  fs::rename(path, aside);
  // SQLite finds these files by the database's name. Left behind, they would be taken for those of
  // the new database; renamed alike, they still belong to the old one. A failure here is ignored,
  // unlike one on the main file.
  for (const char* side : {"-journal", "-wal", "-shm"}) {
    std::error_code ec;
    if (fs::exists(with_suffix(path, side), ec)) fs::rename(with_suffix(path, side), with_suffix(aside, side), ec);
  }
  return aside;
}

}  // namespace

LocalDatabase::LocalDatabase(fs::path path, std::shared_ptr<ConnectionPool> pool, std::optional<std::string> notice)
    : path_(std::move(path)), pool_(std::move(pool)), notice_(std::move(notice)) {}

std::shared_ptr<LocalDatabase> LocalDatabase::open(const fs::path& db_path) {
  log()->info("Initializing database at {}", db_path.string());
  // The errors name the file alone: their text reaches clients, the log line has the whole path.
  const std::string name = db_path.filename().string();
  // Returns the exception instead of throwing it, so that the throw stands visibly in each catch
  // block.
  const auto fail = [&](const std::string& what, const std::string& why) -> DatabaseError {
    log()->error("{} ({}): {}", what, db_path.string(), why);
    return DatabaseError(fmt::format("{}: {}", what, why));
  };
  try {
    if (const fs::path parent = db_path.parent_path(); !parent.empty()) fs::create_directories(parent);
  } catch (const fs::filesystem_error& e) {
    // Uses the code's message, as what() would include the path.
    throw fail("Cannot create the data directory", e.code().message());
  }
  std::optional<std::string> notice;
  try {
    // Must run before the pool is used: acquire() creates a missing file, and so starts the new
    // database once the damaged one is out of the way.
    if (const auto reason = unsound_reason(db_path)) {
      const fs::path aside = set_aside(db_path);
      log()->warn("Database {} failed its check ({}): moved aside to {}, a new database is created", db_path.string(),
                  *reason, aside.string());
      notice = fmt::format("The database could not be read ({}): it was kept as {} and a new one was started",
                           *reason, aside.filename().string());
    }
  } catch (const std::exception& e) {
    throw fail("Cannot open the database " + name, e.what());
  }
  std::shared_ptr<LocalDatabase> database;
  try {
    auto pool = std::make_shared<ConnectionPool>(db_path);
    database.reset(new LocalDatabase(db_path, pool, std::move(notice)));
    auto connection = pool->acquire();
    create_missing_tables(*connection);
    run_migrations(*connection);
    create_supporting_indexes(*connection);
    // Reached only if every step succeeded; on an exception the connection is closed instead of
    // pooled. The first session then starts on this one.
    pool->release(std::move(connection));
  } catch (const std::exception& e) {
    throw fail("Cannot open the database " + name, e.what());
  }
  log()->info("Database initialized successfully");
  return database;
}

// The session shares ownership of the pool and may outlive this object.
DbSession LocalDatabase::session() { return DbSession(pool_, pool_->acquire()); }

// --- The data directory's database ---------------------------------------------------------------------------------

DbSession DataDirectoryDatabase::session() {
  std::shared_ptr<LocalDatabase> database;
  {
    std::lock_guard lock(mutex_);
    // Opened under the lock, so threads arriving together open it once. If opening throws,
    // database_ stays empty and the next call tries again.
    if (!database_) {
      fs::path path;
      try {
        path = get_db_path();
      } catch (const fs::filesystem_error& e) {
        // The path goes to the log only: the text may reach a client.
        log()->error("Cannot create the data directory {}: {}", e.path1().string(), e.code().message());
        throw DatabaseError(fmt::format("Cannot create the data directory: {}", e.code().message()));
      }
      database_ = LocalDatabase::open(path);
    }
    database = database_;
  }
  // Runs outside the lock, on a shared copy, so that opening a connection does not hold up other
  // callers.
  return database->session();
}

// Does not open the database: before the first successful session() there is nothing to tell.
std::optional<std::string> DataDirectoryDatabase::notice() {
  std::lock_guard lock(mutex_);
  return database_ ? database_->notice() : std::nullopt;
}

SessionSource DataDirectoryDatabase::sessions() {
  // Captures a bare pointer: this object must outlive the returned source and its copies.
  return [this] { return session(); };
}

}  // namespace quelzo::infrastructure
