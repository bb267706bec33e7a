#include "quelzo/infrastructure/repositories/match_repository.hpp"

#include <fmt/format.h>

#include "quelzo/infrastructure/repositories/detail.hpp"

namespace quelzo::infrastructure::repositories {
using detail::Conditions;
using detail::WriteUnit;
using models::MatchModel;

namespace {

const std::string SELECT = fmt::format("SELECT {} FROM matches", detail::MATCH_COLUMNS);
// The matches with their session, for the filters that go through the session's shooter.
const std::string SELECT_WITH_SESSION =
    fmt::format("SELECT {} FROM matches m JOIN training_sessions s ON m.training_session_id = s.id",
                detail::prefixed(detail::MATCH_COLUMNS, "m"));

std::vector<MatchModel> read_all(SQLite::Statement& query) {
  std::vector<MatchModel> rows;
  while (query.executeStep()) rows.push_back(detail::read_match(query));
  return rows;
}

}  // namespace

MatchModel MatchRepository::create(const std::string& training_session_id, const std::string& game_type,
                                   const std::string& mode, int nb_rounds, bool is_challenge,
                                   const std::optional<std::string>& multi_match_id,
                                   const std::optional<std::string>& player_id, std::optional<int> player_position) {
  const std::string id = models::new_id();
  WriteUnit unit(db_);
  SQLite::Statement insert(db_.connection(),
                           "INSERT INTO matches (id, training_session_id, game_type, mode, nb_rounds, status, "
                           "final_score, final_time, is_challenge, sync_status, created_at, multi_match_id, "
                           "player_id, player_position) VALUES (?, ?, ?, ?, ?, ?, NULL, NULL, ?, ?, ?, ?, ?, ?)");
  insert.bind(1, id);
  insert.bind(2, training_session_id);
  insert.bind(3, game_type);
  insert.bind(4, mode);
  insert.bind(5, nb_rounds);
  insert.bind(6, std::string(to_string(DesktopMatchStatus::IDLE)));
  insert.bind(7, is_challenge ? 1 : 0);
  insert.bind(8, std::string(to_string(SyncStatus::LOCAL_ONLY)));
  insert.bind(9, format_db_time(utc_now()));
  detail::bind_text(insert, 10, multi_match_id);
  detail::bind_text(insert, 11, player_id);
  detail::bind_int(insert, 12, player_position);
  insert.exec();
  unit.commit();
  return get_by_id(id).value();
}

std::optional<MatchModel> MatchRepository::get_by_id(const std::string& match_id) {
  SQLite::Statement query(db_.connection(), SELECT + " WHERE id = ?");
  query.bind(1, match_id);
  if (!query.executeStep()) return std::nullopt;
  return detail::read_match(query);
}

std::vector<MatchModel> MatchRepository::get_all(const std::optional<std::string>& training_session_id,
                                                 const std::optional<std::string>& game_type,
                                                 std::optional<bool> is_challenge) {
  Conditions where;
  if (detail::filters(training_session_id)) where.add("training_session_id = ?", *training_session_id);
  if (detail::filters(game_type)) where.add("game_type = ?", *game_type);
  if (is_challenge) where.add("is_challenge = ?", *is_challenge ? 1 : 0);
  SQLite::Statement query(db_.connection(), SELECT + where.sql() + " ORDER BY created_at DESC, rowid DESC");
  where.bind(query);
  return read_all(query);
}

std::vector<MatchModel> MatchRepository::get_by_shooter(const std::string& shooter_id,
                                                        const std::optional<std::string>& game_type,
                                                        std::optional<bool> is_challenge, std::optional<int> limit) {
  Conditions where;
  where.add("s.shooter_id = ?", shooter_id);
  if (detail::filters(game_type)) where.add("m.game_type = ?", *game_type);
  if (is_challenge) where.add("m.is_challenge = ?", *is_challenge ? 1 : 0);
  std::string sql = SELECT_WITH_SESSION + where.sql() + " ORDER BY m.created_at DESC, m.rowid DESC";
  if (detail::limits(limit)) sql += " LIMIT ?";
  SQLite::Statement query(db_.connection(), sql);
  const int next = where.bind(query);
  if (detail::limits(limit)) query.bind(next, *limit);
  return read_all(query);
}

std::optional<MatchModel> MatchRepository::update_status(const std::string& match_id, const std::string& status) {
  WriteUnit unit(db_);
  SQLite::Statement write(db_.connection(), "UPDATE matches SET status = ? WHERE id = ?");
  write.bind(1, status);
  write.bind(2, match_id);
  if (write.exec() == 0) return std::nullopt;
  unit.commit();
  return get_by_id(match_id);
}

std::optional<MatchModel> MatchRepository::finish(const std::string& match_id, int final_score,
                                                  std::optional<int> final_time) {
  WriteUnit unit(db_);
  SQLite::Statement write(db_.connection(),
                          final_time ? "UPDATE matches SET status = ?, final_score = ?, final_time = ? WHERE id = ?"
                                     : "UPDATE matches SET status = ?, final_score = ? WHERE id = ?");
  int index = 1;
  write.bind(index++, std::string(to_string(DesktopMatchStatus::FINISHED)));
  write.bind(index++, final_score);
  if (final_time) write.bind(index++, *final_time);
  write.bind(index, match_id);
  if (write.exec() == 0) return std::nullopt;
  unit.commit();
  return get_by_id(match_id);
}

std::optional<MatchModel> MatchRepository::update_sync_status(const std::string& match_id,
                                                              const std::string& sync_status) {
  WriteUnit unit(db_);
  SQLite::Statement write(db_.connection(), "UPDATE matches SET sync_status = ? WHERE id = ?");
  write.bind(1, sync_status);
  write.bind(2, match_id);
  if (write.exec() == 0) return std::nullopt;
  unit.commit();
  return get_by_id(match_id);
}

std::vector<MatchModel> MatchRepository::get_pending_sync() {
  SQLite::Statement query(db_.connection(), SELECT + " WHERE sync_status = ? ORDER BY created_at ASC, rowid ASC");
  query.bind(1, std::string(to_string(SyncStatus::PENDING_SYNC)));
  return read_all(query);
}

bool MatchRepository::remove(const std::string& match_id) {
  WriteUnit unit(db_);
  auto& db = db_.connection();
  const auto run = [&](const char* sql) {
    SQLite::Statement statement(db, sql);
    statement.bind(1, match_id);
    return statement.exec();
  };
  run("DELETE FROM shot_frames WHERE shot_id IN "
      "(SELECT id FROM shots WHERE round_id IN (SELECT id FROM rounds WHERE match_id = ?1))");
  run("DELETE FROM shots WHERE round_id IN (SELECT id FROM rounds WHERE match_id = ?1)");
  run("DELETE FROM rounds WHERE match_id = ?1");
  if (run("DELETE FROM matches WHERE id = ?1") == 0) return false;
  unit.commit();
  return true;
}

int MatchRepository::count(const std::optional<std::string>& shooter_id, const std::optional<std::string>& game_type,
                           std::optional<bool> is_challenge) {
  // Only the shooter filter needs the sessions; without it every match counts.
  const bool by_shooter = detail::filters(shooter_id);
  Conditions where;
  if (by_shooter) where.add("s.shooter_id = ?", *shooter_id);
  if (detail::filters(game_type)) where.add("m.game_type = ?", *game_type);
  if (is_challenge) where.add("m.is_challenge = ?", *is_challenge ? 1 : 0);
  SQLite::Statement query(db_.connection(),
                          std::string("SELECT COUNT(*) FROM matches m") +
                              (by_shooter ? " JOIN training_sessions s ON m.training_session_id = s.id" : "") +
                              where.sql());
  where.bind(query);
  query.executeStep();
  return query.getColumn(0).getInt();
}

std::optional<int> MatchRepository::get_best_score(const std::string& shooter_id, const std::string& game_type,
                                                   std::optional<bool> is_challenge) {
  Conditions where;
  where.add("s.shooter_id = ?", shooter_id);
  where.add("m.game_type = ?", game_type);
  where.add("m.status = ?", std::string(to_string(DesktopMatchStatus::FINISHED)));
  if (is_challenge) where.add("m.is_challenge = ?", *is_challenge ? 1 : 0);
  SQLite::Statement query(db_.connection(),
                          "SELECT MAX(m.final_score) FROM matches m "
                          "JOIN training_sessions s ON m.training_session_id = s.id" +
                              where.sql() + " AND m.final_score IS NOT NULL");
  where.bind(query);
  query.executeStep();
  return detail::opt_int(query.getColumn(0));
}

std::vector<ShooterBest> MatchRepository::get_best_by_shooter(const std::string& game_type, bool by_time,
                                                             std::optional<int> nb_rounds,
                                                             std::optional<bool> is_challenge) {
  const char* column = by_time ? "m.final_time" : "m.final_score";
  Conditions where;
  where.add("m.game_type = ?", game_type);
  where.add("m.status = ?", std::string(to_string(DesktopMatchStatus::FINISHED)));
  if (nb_rounds) where.add("m.nb_rounds = ?", *nb_rounds);
  if (is_challenge) where.add("m.is_challenge = ?", *is_challenge ? 1 : 0);
  const std::string sql = fmt::format(
      "SELECT s.shooter_id, {aggregate}({column}) AS best FROM matches m "
      "JOIN training_sessions s ON m.training_session_id = s.id{where} AND {column} IS NOT NULL "
      "GROUP BY s.shooter_id ORDER BY best {order}, s.shooter_id ASC",
      fmt::arg("aggregate", by_time ? "MIN" : "MAX"), fmt::arg("column", column), fmt::arg("where", where.sql()),
      fmt::arg("order", by_time ? "ASC" : "DESC"));
  SQLite::Statement query(db_.connection(), sql);
  where.bind(query);
  std::vector<ShooterBest> rows;
  while (query.executeStep()) rows.push_back({query.getColumn(0).getString(), query.getColumn(1).getInt()});
  return rows;
}

}  // namespace quelzo::infrastructure::repositories
