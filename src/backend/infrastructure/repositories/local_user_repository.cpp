/*
 * Stores the local user profiles in SQLite, with their link to a cloud account. The refresh token
 * is protected in the table and clear in the models handed out: rows read pass through reveal()
 * and new tokens through protect(). Changes run inside a WriteUnit, which rolls back unless it is
 * committed, and the changed profile is then read again for the caller. Deleting a profile also
 * removes its training records and clears the references to it in the records that stay.
 */
#include "quelzo/infrastructure/repositories/local_user_repository.hpp"

#include <fmt/format.h>

#include "quelzo/infrastructure/repositories/detail.hpp"
#include "quelzo/infrastructure/secret_store.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::infrastructure::repositories {
using detail::WriteUnit;
using models::LocalUserModel;

namespace {

logging::Logger log() {
  static const auto logger = logging::get_logger("infrastructure.repositories.local_user");
  return logger;
}

// Ends before the conditions, which each query appends.
const std::string SELECT = models::select_sql(models::LOCAL_USERS);

// Runs a statement with its values bound and returns how many rows it changed.
template <typename... Values>
int run(SQLite::Database& db, const char* sql, const Values&... values) {
  SQLite::Statement statement(db, sql);
  // Values are bound from 1 on in the order given, as the comma fold runs from left to right.
  int index = 1;
  (statement.bind(index++, values), ...);
  return statement.exec();
}

template <typename... Values>
int count_of(SQLite::Database& db, const char* sql, const Values&... values) {
  SQLite::Statement statement(db, sql);
  int index = 1;
  (statement.bind(index++, values), ...);
  // A COUNT(*) gives one row even for an empty table, so the step's result needs no check.
  statement.executeStep();
  return statement.getColumn(0).getInt();
}

}  // namespace

// The row as stored, with the stored form of its token beside the row's clear one.
struct LocalUserRepository::Stored {
  LocalUserModel row;
  // May hold a value while the row's token is absent: that is a token which no longer opens.
  // Writing the row's token back would erase it, so updates use this one.
  std::optional<std::string> stored_token;
};

// A profile without a token passes through unchanged and without a warning.
LocalUserModel LocalUserRepository::reveal(LocalUserModel row) {
  if (row.cloud_refresh_token) {
    row.cloud_refresh_token = db_.secrets().unprotect(*row.cloud_refresh_token);
    // Never the token itself: a token that no longer opens (damaged, or a replaced key file) reads as absent.
    if (!row.cloud_refresh_token)
      log()->warn("The cloud token of profile {} cannot be read; the cloud link has to be renewed", row.id);
  }
  return row;
}

// An absent token stays absent and is stored as NULL, which the search for linked profiles relies
// on.
std::optional<std::string> LocalUserRepository::protect(const std::optional<std::string>& clear) {
  if (!clear) return std::nullopt;
  return db_.secrets().protect(*clear);
}

std::optional<LocalUserRepository::Stored> LocalUserRepository::load(const std::string& user_id) {
  SQLite::Statement query(db_.connection(), SELECT + " WHERE id = ?");
  query.bind(1, user_id);
  auto row = detail::read_first(models::LOCAL_USERS, query);
  if (!row) return std::nullopt;
  // Copied before reveal() replaces the row's token with the clear one.
  std::optional<std::string> stored = row->cloud_refresh_token;
  return Stored{reveal(std::move(*row)), std::move(stored)};
}

// The cloud fields are not set here; a link is added later through set_cloud_link().
LocalUserModel LocalUserRepository::create(const std::string& name, const std::string& avatar_color,
                                           bool is_biathlete, double rifle_offset_x, double rifle_offset_y,
                                           std::optional<int> laser_cooldown_ms) {
  LocalUserModel row;
  row.id = models::new_id();
  row.name = name;
  row.avatar_color = avatar_color;
  row.created_at = utc_now();
  row.is_biathlete = is_biathlete;
  row.rifle_offset_x = rifle_offset_x;
  row.rifle_offset_y = rifle_offset_y;
  row.laser_cooldown_ms = laser_cooldown_ms;
  WriteUnit unit(db_);
  detail::RowInsert(db_.connection(), models::LOCAL_USERS)(row);
  unit.commit();
  // Read back after the commit, so the caller gets the row as the database holds it.
  return load(row.id).value().row;
}

std::optional<LocalUserModel> LocalUserRepository::get_by_id(const std::string& user_id) {
  auto stored = load(user_id);
  if (!stored) return std::nullopt;
  return std::move(stored->row);
}

std::vector<LocalUserModel> LocalUserRepository::get_all() {
  // The rowid settles the order of profiles created at the same time, which could otherwise vary
  // between calls.
  SQLite::Statement query(db_.connection(), SELECT + " ORDER BY created_at ASC, rowid ASC");
  auto rows = detail::read_rows(models::LOCAL_USERS, query);
  for (auto& row : rows) row = reveal(std::move(row));
  return rows;
}

// A field without a value keeps what is stored. An unknown id gives nullopt, and the unit is then
// left without a commit.
std::optional<LocalUserModel> LocalUserRepository::update(const std::string& user_id,
                                                          const LocalUserUpdate& values) {
  // Opened before the row is read, so that the read and the write based on it belong to the same
  // unit.
  WriteUnit unit(db_);
  auto stored = load(user_id);
  if (!stored) return std::nullopt;
  LocalUserModel row = std::move(stored->row);
  if (values.name) row.name = *values.name;
  if (values.avatar_color) row.avatar_color = *values.avatar_color;
  if (values.is_biathlete) row.is_biathlete = *values.is_biathlete;
  if (values.rifle_offset_x) row.rifle_offset_x = *values.rifle_offset_x;
  if (values.rifle_offset_y) row.rifle_offset_y = *values.rifle_offset_y;
  if (values.laser_cooldown_ms) row.laser_cooldown_ms = *values.laser_cooldown_ms;
  // A token left in clear by an earlier version is protected now; a protected one is kept byte for byte.
  std::optional<std::string> token = stored->stored_token;
  if (token && !SecretStore::is_protected(*token)) token = protect(token);

  SQLite::Statement write(db_.connection(),
                          "UPDATE local_users SET name = ?, avatar_color = ?, is_biathlete = ?, rifle_offset_x = ?, "
                          "rifle_offset_y = ?, laser_cooldown_ms = ?, cloud_refresh_token = ? WHERE id = ?");
  write.bind(1, row.name);
  write.bind(2, row.avatar_color);
  detail::bind_value(write, 3, row.is_biathlete);
  write.bind(4, row.rifle_offset_x);
  write.bind(5, row.rifle_offset_y);
  detail::bind_value(write, 6, row.laser_cooldown_ms);
  detail::bind_value(write, 7, token);
  write.bind(8, user_id);
  write.exec();
  unit.commit();
  return get_by_id(user_id);
}

// Replaces the whole link: an absent email or token is stored as NULL and does not keep the
// earlier value.
std::optional<LocalUserModel> LocalUserRepository::set_cloud_link(const std::string& user_id,
                                                                  const std::string& remote_user_id,
                                                                  const std::optional<std::string>& cloud_email,
                                                                  const std::optional<std::string>& cloud_refresh_token) {
  WriteUnit unit(db_);
  if (!load(user_id)) return std::nullopt;
  SQLite::Statement write(db_.connection(),
                          "UPDATE local_users SET remote_user_id = ?, cloud_email = ?, cloud_refresh_token = ? "
                          "WHERE id = ?");
  write.bind(1, remote_user_id);
  detail::bind_value(write, 2, cloud_email);
  detail::bind_value(write, 3, protect(cloud_refresh_token));
  write.bind(4, user_id);
  write.exec();
  unit.commit();
  return get_by_id(user_id);
}

std::optional<LocalUserModel> LocalUserRepository::clear_cloud_link(const std::string& user_id) {
  WriteUnit unit(db_);
  if (!load(user_id)) return std::nullopt;
  run(db_.connection(),
      "UPDATE local_users SET remote_user_id = NULL, cloud_email = NULL, cloud_refresh_token = NULL WHERE id = ?",
      user_id);
  unit.commit();
  return get_by_id(user_id);
}

std::vector<LocalUserModel> LocalUserRepository::get_profiles_with_cloud_link() {
  // The condition looks at the stored column, so a profile whose token no longer opens is returned
  // too, with its token absent. Callers have to check the token before using it.
  SQLite::Statement query(db_.connection(), SELECT + " WHERE cloud_refresh_token IS NOT NULL");
  auto rows = detail::read_rows(models::LOCAL_USERS, query);
  for (auto& row : rows) row = reveal(std::move(row));
  return rows;
}

std::optional<LocalUserModel> LocalUserRepository::get_by_remote_id(const std::string& remote_user_id) {
  // In SQL, NULL equals nothing, so profiles without a link are never found here.
  SQLite::Statement query(db_.connection(), SELECT + " WHERE remote_user_id = ?");
  query.bind(1, remote_user_id);
  auto row = detail::read_first(models::LOCAL_USERS, query);
  if (!row) return std::nullopt;
  return reveal(std::move(*row));
}

int LocalUserRepository::count() { return count_of(db_.connection(), "SELECT COUNT(*) FROM local_users"); }

// False means either that the profile does not exist or that the deletion failed and changed
// nothing; only the log tells them apart.
bool LocalUserRepository::remove(const std::string& user_id) {
  if (!get_by_id(user_id)) return false;
  auto& db = db_.connection();
  try {
    // Inside the try, so that the unit is destroyed, and the rollback done, before the handler
    // runs.
    WriteUnit unit(db_);
    // The profile's own records, from the leaves up. Frames are deleted explicitly too: a table written by an
    // earlier version may lack the cascade.
    constexpr const char* SESSIONS = "SELECT id FROM training_sessions WHERE shooter_id = ?1";
    constexpr const char* MATCHES =
        "SELECT m.id FROM matches m JOIN training_sessions s ON m.training_session_id = s.id WHERE s.shooter_id = ?1";
    // Finds the rounds through their matches and sessions, so those must still exist when it runs.
    // If the matches were deleted first, it would find nothing and the rounds would be left
    // behind.
    constexpr const char* ROUNDS =
        "SELECT r.id FROM rounds r JOIN matches m ON r.match_id = m.id "
        "JOIN training_sessions s ON m.training_session_id = s.id WHERE s.shooter_id = ?1";
    // Each level is counted before going deeper: without sessions there can be no matches, and
    // without matches no rounds.
    const int sessions = count_of(db, fmt::format("SELECT COUNT(*) FROM ({})", SESSIONS).c_str(), user_id);
    if (sessions > 0) {
      const int matches = count_of(db, fmt::format("SELECT COUNT(*) FROM ({})", MATCHES).c_str(), user_id);
      if (matches > 0) {
        const int rounds = count_of(db, fmt::format("SELECT COUNT(*) FROM ({})", ROUNDS).c_str(), user_id);
        if (rounds > 0) {
          run(db,
              fmt::format("DELETE FROM shot_frames WHERE shot_id IN (SELECT id FROM shots WHERE round_id IN ({}))",
                          ROUNDS)
                  .c_str(),
              user_id);
          const int shots = run(db, fmt::format("DELETE FROM shots WHERE round_id IN ({})", ROUNDS).c_str(), user_id);
          log()->info("Deleted {} shots in rounds for user {}", shots, user_id);
          const int deleted_rounds = run(db, fmt::format("DELETE FROM rounds WHERE id IN ({})", ROUNDS).c_str(), user_id);
          log()->info("Deleted {} rounds for user {}", deleted_rounds, user_id);
        }
        const int deleted_matches =
            run(db, fmt::format("DELETE FROM matches WHERE id IN ({})", MATCHES).c_str(), user_id);
        log()->info("Deleted {} matches for user {}", deleted_matches, user_id);
      }
      const int deleted_sessions = run(db, "DELETE FROM training_sessions WHERE shooter_id = ?", user_id);
      log()->info("Deleted {} training sessions for user {}", deleted_sessions, user_id);
    }
    // Its shots in other profiles' rounds.
    run(db, "DELETE FROM shot_frames WHERE shot_id IN (SELECT id FROM shots WHERE shooter_id = ?)", user_id);
    // The shots in the profile's own rounds are gone by now, so this count covers only those in
    // rounds of others.
    if (const int n = run(db, "DELETE FROM shots WHERE shooter_id = ?", user_id); n > 0)
      log()->info("Deleted {} additional shots by shooter {}", n, user_id);
    // From here on the records belong to others and stay; only their reference to the profile is
    // cleared. It has to go before the profile does, as matches.player_id is a foreign key to
    // local_users.
    if (const int n = run(db, "UPDATE matches SET player_id = NULL WHERE player_id = ?", user_id); n > 0)
      log()->info("Cleared player_id on {} matches for user {}", n, user_id);
    if (const int n = run(db, "UPDATE training_sessions SET coach_id = NULL WHERE coach_id = ?", user_id); n > 0)
      log()->info("Cleared coach_id on {} sessions for user {}", n, user_id);
    if (const int n = run(db, "UPDATE multi_matches SET winner_id = NULL WHERE winner_id = ?", user_id); n > 0)
      log()->info("Cleared winner_id on {} multi-matches for user {}", n, user_id);

    // Loaded while the row still exists, as the log line after the deletion needs the name.
    const auto profile = load(user_id);
    if (!profile) throw std::runtime_error("the profile disappeared during its deletion");
    run(db, "DELETE FROM local_users WHERE id = ?", user_id);
    unit.commit();
    // Logged after the commit, so a deletion that was rolled back is never reported as done.
    log()->info("Deleted user {} ({})", user_id, profile->row.name);
    return true;
  } catch (const std::exception& e) {
    // The unit has rolled everything back on its way out.
    log()->error("Failed to delete user {}: {}", user_id, e.what());
    return false;
  }
}

}  // namespace quelzo::infrastructure::repositories
