/*
 * Stores training sessions, which sit above matches, rounds and shots in the data. A session
 * counts as active while its date_end is NULL, and end_session closes it by writing the time.
 * Updates return the row as read back after the commit, or no value when the id is unknown.
 * Removing a session takes everything recorded under it along.
 */
#include "quelzo/infrastructure/repositories/training_session_repository.hpp"

#include <fmt/format.h>

#include "quelzo/infrastructure/repositories/detail.hpp"

namespace quelzo::infrastructure::repositories {
using detail::WriteUnit;
using models::TrainingSessionModel;

namespace {
const std::string SELECT = models::select_sql(models::TRAINING_SESSIONS);
}

TrainingSessionModel TrainingSessionRepository::create(const std::string& shooter_id,
                                                       const std::string& target_config_json,
                                                       const std::optional<std::string>& coach_id) {
  // One reading of the clock serves both date_start and created_at, so the two are equal for a new
  // session.
  const Timestamp now = utc_now();
  TrainingSessionModel row;
  row.id = models::new_id();
  row.shooter_id = shooter_id;
  row.coach_id = coach_id;
  row.date_start = now;
  row.target_config_json = target_config_json;
  row.created_at = now;
  WriteUnit unit(db_);
  detail::RowInsert(db_.connection(), models::TRAINING_SESSIONS)(row);
  unit.commit();
  return get_by_id(row.id).value();
}

std::optional<TrainingSessionModel> TrainingSessionRepository::get_by_id(const std::string& session_id) {
  SQLite::Statement query(db_.connection(), SELECT + " WHERE id = ?");
  query.bind(1, session_id);
  return detail::read_first(models::TRAINING_SESSIONS, query);
}

// Without a shooter filter all sessions are returned, the latest start first; rowid orders those
// that started at the same moment.
std::vector<TrainingSessionModel> TrainingSessionRepository::get_all(const std::optional<std::string>& shooter_id) {
  detail::Conditions where;
  if (detail::filters(shooter_id)) where.add("shooter_id = ?", *shooter_id);
  SQLite::Statement query(db_.connection(), SELECT + where.sql() + " ORDER BY date_start DESC, rowid DESC");
  where.bind(query);
  return detail::read_rows(models::TRAINING_SESSIONS, query);
}

// Nothing in create closes an earlier session, so a shooter can have several open ones; the one
// started last is returned. No value means that all are ended or none exists.
std::optional<TrainingSessionModel> TrainingSessionRepository::get_active(const std::string& shooter_id) {
  SQLite::Statement query(db_.connection(), SELECT + " WHERE shooter_id = ? AND date_end IS NULL "
                                                     "ORDER BY date_start DESC, rowid DESC LIMIT 1");
  query.bind(1, shooter_id);
  return detail::read_first(models::TRAINING_SESSIONS, query);
}

// An already ended session is not refused: its date_end is overwritten with the present time.
std::optional<TrainingSessionModel> TrainingSessionRepository::end_session(const std::string& session_id) {
  WriteUnit unit(db_);
  SQLite::Statement write(db_.connection(), "UPDATE training_sessions SET date_end = ? WHERE id = ?");
  write.bind(1, format_db_time(utc_now()));
  write.bind(2, session_id);
  if (write.exec() == 0) return std::nullopt;
  unit.commit();
  return get_by_id(session_id);
}

// The text replaces the whole stored configuration and is neither parsed nor merged here.
std::optional<TrainingSessionModel> TrainingSessionRepository::update_target_config(
    const std::string& session_id, const std::string& target_config_json) {
  WriteUnit unit(db_);
  SQLite::Statement write(db_.connection(), "UPDATE training_sessions SET target_config_json = ? WHERE id = ?");
  write.bind(1, target_config_json);
  write.bind(2, session_id);
  if (write.exec() == 0) return std::nullopt;
  unit.commit();
  return get_by_id(session_id);
}

bool TrainingSessionRepository::remove(const std::string& session_id) {
  WriteUnit unit(db_);
  auto& db = db_.connection();
  // From the leaves up, so that a table of an earlier version without the cascade rules loses nothing half-way.
  constexpr const char* MATCHES = "SELECT id FROM matches WHERE training_session_id = ?1";
  // Goes through the matches because a round knows only its match, not the session. This text is
  // set into three of the deletes below, and as it uses the numbered ?1, run still binds a single
  // value.
  constexpr const char* ROUNDS = "SELECT r.id FROM rounds r JOIN matches m ON r.match_id = m.id "
                                 "WHERE m.training_session_id = ?1";
  const auto run = [&](const std::string& sql) {
    SQLite::Statement statement(db, sql);
    statement.bind(1, session_id);
    return statement.exec();
  };
  // These subqueries need the matches and rounds to be still in place, so the order of the calls
  // matters. With the matches gone first, the ROUNDS query would return nothing and the rounds,
  // shots and frames would be left behind.
  run(fmt::format("DELETE FROM shot_frames WHERE shot_id IN (SELECT id FROM shots WHERE round_id IN ({}))", ROUNDS));
  run(fmt::format("DELETE FROM shots WHERE round_id IN ({})", ROUNDS));
  run(fmt::format("DELETE FROM rounds WHERE id IN ({})", ROUNDS));
  run(fmt::format("DELETE FROM matches WHERE id IN ({})", MATCHES));
  // A session without any matches is still removed; false means that the session id itself was not
  // found, and the commit is then skipped.
  if (run("DELETE FROM training_sessions WHERE id = ?1") == 0) return false;
  unit.commit();
  return true;
}

int TrainingSessionRepository::count(const std::optional<std::string>& shooter_id) {
  detail::Conditions where;
  if (detail::filters(shooter_id)) where.add("shooter_id = ?", *shooter_id);
  // Without a filter no condition is added, and the count covers the sessions of all shooters,
  // ended or not.
  SQLite::Statement query(db_.connection(), "SELECT COUNT(*) FROM training_sessions" + where.sql());
  where.bind(query);
  query.executeStep();
  return query.getColumn(0).getInt();
}

// Changes the session row only; the sync status of its matches, rounds and shots is kept
// separately and stays as it was.
std::optional<models::TrainingSessionModel> TrainingSessionRepository::update_sync_status(
    const std::string& session_id, const std::string& sync_status) {
  WriteUnit unit(db_);
  SQLite::Statement write(db_.connection(), "UPDATE training_sessions SET sync_status = ? WHERE id = ?");
  write.bind(1, sync_status);
  write.bind(2, session_id);
  if (write.exec() == 0) return std::nullopt;
  unit.commit();
  return get_by_id(session_id);
}

}  // namespace quelzo::infrastructure::repositories
