#pragma once
// The local SQLite database: where it lives, how it is opened, created and migrated, and the sessions through which
// the repositories read and write it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace SQLite {
class Database;
}

namespace quelzo::infrastructure {

class SecretStore;

// The per-user data directory (`quelzo` under XDG_DATA_HOME, or ~/.local/share), created with its parents.
// Throws std::filesystem::filesystem_error naming the path when it cannot be created.
std::filesystem::path get_data_dir();

// get_data_dir() / "quelzo.db".
std::filesystem::path get_db_path();

inline constexpr const char* DB_FILE_NAME = "quelzo.db";

// A failure to create the data directory or to open, create or migrate the database file. The text names the file
// but not its folder: it may reach clients.
class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// --- Stored times ------------------------------------------------------------------------------------------------
// Every stored time is UTC with microseconds, written as "YYYY-MM-DD HH:MM:SS.ffffff".
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

Timestamp utc_now();
std::string format_db_time(Timestamp time);
// Reads the stored form; a missing or shorter fraction and a 'T' separator are accepted (rows of earlier versions).
// Throws std::invalid_argument for anything else.
Timestamp parse_db_time(std::string_view text);

// Inside a catch block: the exception in flight again, as application::StorageUnavailable when it is the database
// refusing writes for a while (full, read-only, busy or locked past the time-out, an I/O error).
[[noreturn]] void rethrow_storage_failure();

// The work's result; its failures as rethrow_storage_failure tells them.
template <typename Work>
decltype(auto) storage_guarded(Work&& work) {
  try {
    return std::forward<Work>(work)();
  } catch (...) {
    rethrow_storage_failure();
  }
}

class ConnectionPool;

// One unit of work on one pooled connection, used by one thread at a time. Reads run on the connection as they come;
// writes run inside a transaction opened by begin() and made durable by commit(). Whatever is not committed when
// the session is closed or destroyed is rolled back, and the connection goes back to its pool.
class DbSession {
 public:
  DbSession(DbSession&& other) noexcept;
  DbSession& operator=(DbSession&& other) noexcept;
  DbSession(const DbSession&) = delete;
  DbSession& operator=(const DbSession&) = delete;
  ~DbSession();

  // Starts a write transaction (BEGIN IMMEDIATE, so a competing writer waits up to the busy time-out at the start
  // instead of failing half-way); does nothing when one is already open.
  void begin();
  // Makes the open transaction durable; does nothing when none is open.
  void commit();
  // Drops every uncommitted change; does nothing when no transaction is open.
  void rollback();
  bool in_transaction() const;

  // Rolls back, returns the connection to the pool; the session cannot be used afterwards.
  void close() noexcept;
  bool is_open() const { return connection_ != nullptr; }

  // For the repositories: the connection and the protection of stored secrets. Throws when the session is closed.
  SQLite::Database& connection();
  SecretStore& secrets();

 private:
  friend class LocalDatabase;
  DbSession(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<SQLite::Database> connection);

  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<SQLite::Database> connection_;
};

// One database file with its connection pool. open() creates the missing tables and runs the migrations; tests build
// their own for a temporary path, the backend a DataDirectoryDatabase.
class LocalDatabase {
 public:
  // Creates the parent directory when missing, opens (or creates) the file, creates the tables and migrates them.
  // A file that fails SQLite's quick check (not a database, damaged, a folder in its place) is first renamed to
  // "<name>.corrupt-<local time>" and a new database created. Throws DatabaseError when any of that fails.
  static std::shared_ptr<LocalDatabase> open(const std::filesystem::path& db_path);

  DbSession session();
  const std::filesystem::path& path() const { return path_; }
  // What the opening repaired (the file set aside and why), for the user; absent when nothing.
  const std::optional<std::string>& notice() const { return notice_; }

  LocalDatabase(const LocalDatabase&) = delete;
  LocalDatabase& operator=(const LocalDatabase&) = delete;

 private:
  LocalDatabase(std::filesystem::path path, std::shared_ptr<ConnectionPool> pool, std::optional<std::string> notice);

  std::filesystem::path path_;
  std::shared_ptr<ConnectionPool> pool_;
  std::optional<std::string> notice_;
};

// Opens the session of one call.
using SessionSource = std::function<DbSession()>;

// The data folder taken by one backend for as long as it runs (an advisory lock on its "quelzo.lock"), so that
// what one process repairs at its start is never what another is still writing.
class DataFolderLock {
 public:
  // Absent when another process holds it, or the lock file cannot be opened.
  static std::optional<DataFolderLock> take(const std::filesystem::path& folder);
  DataFolderLock(DataFolderLock&& other) noexcept;
  DataFolderLock& operator=(DataFolderLock&& other) noexcept;
  ~DataFolderLock();

 private:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  int fd_;
};

// The backend's one database, at get_db_path(): opened (pool, tables, migrations) at the first session asked for; a
// failed opening throws DatabaseError and is tried again at the next.
class DataDirectoryDatabase {
 public:
  DbSession session();
  // Its sessions, for the stores.
  SessionSource sessions();

  // What the opening had to repair (see LocalDatabase::notice); absent before the opening or when nothing was.
  std::optional<std::string> notice();

 private:
  std::mutex mutex_;
  std::shared_ptr<LocalDatabase> database_;
};

}  // namespace quelzo::infrastructure
