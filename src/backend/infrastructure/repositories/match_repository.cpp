/*
 * Stores matches in SQLite and answers the queries made on them: lists, counts, best results and
 * what is left to sync. Reads start from a plain SELECT or from one joined to training_sessions
 * when the shooter matters, and the detail helpers turn the rows into models. Values given by
 * callers are bound as parameters, while the SQL text is put together from fixed pieces. Writes
 * run inside a WriteUnit; an update or delete that hits no match returns before the commit, and
 * the methods that return a single written match read it back with get_by_id.
 */
#include "quelzo/infrastructure/repositories/match_repository.hpp"

#include <fmt/format.h>

#include "quelzo/infrastructure/repositories/detail.hpp"

namespace quelzo::infrastructure::repositories {
using detail::Conditions;
using detail::WriteUnit;
using models::MatchModel;

namespace {

// The columns carry no alias here, so conditions appended to this text use bare names, while those
// for SELECT_WITH_SESSION need the "m." or "s." prefix.
const std::string SELECT = models::select_sql(models::MATCHES);
// The matches with their session, for the filters that go through the session's shooter.
const std::string SELECT_WITH_SESSION = "SELECT " + models::column_list(models::MATCHES, "m") +
                                        " FROM matches m JOIN training_sessions s ON m.training_session_id = s.id";

}  // namespace

// The id and the creation time are made here, not by the caller. Fields that are not assigned keep
// the defaults of MatchModel until finish or one of the update methods writes them.
MatchModel MatchRepository::create(const std::string& training_session_id, const std::string& game_type,
                                   const std::string& mode, int nb_rounds, bool is_challenge,
                                   const std::optional<std::string>& multi_match_id,
                                   const std::optional<std::string>& player_id, std::optional<int> player_position) {
  MatchModel row;
  row.id = models::new_id();
  row.training_session_id = training_session_id;
  row.game_type = game_type;
  row.mode = mode;
  row.nb_rounds = nb_rounds;
  row.is_challenge = is_challenge;
  row.created_at = utc_now();
  row.multi_match_id = multi_match_id;
  row.player_id = player_id;
  row.player_position = player_position;
  WriteUnit unit(db_);
  detail::RowInsert(db_.connection(), models::MATCHES)(row);
  unit.commit();
  // Read back instead of returning the local row, so the caller sees the values as the database
  // holds them; value() throws if the row is not found.
  return get_by_id(row.id).value();
}

std::optional<MatchModel> MatchRepository::get_by_id(const std::string& match_id) {
  SQLite::Statement query(db_.connection(), SELECT + " WHERE id = ?");
  query.bind(1, match_id);
  return detail::read_first(models::MATCHES, query);
}

std::vector<MatchModel> MatchRepository::get_all(const std::optional<std::string>& training_session_id,
                                                 const std::optional<std::string>& game_type,
                                                 std::optional<bool> is_challenge) {
  Conditions where;
  if (detail::filters(training_session_id)) where.add("training_session_id = ?", *training_session_id);
  if (detail::filters(game_type)) where.add("game_type = ?", *game_type);
  // This tests whether a value is present, not what it is: an optional holding false keeps only
  // the matches with is_challenge = 0, an empty one keeps both kinds.
  if (is_challenge) where.add("is_challenge = ?", *is_challenge ? 1 : 0);
  // rowid settles the order of matches created at the same moment, which would otherwise be left
  // open.
  SQLite::Statement query(db_.connection(), SELECT + where.sql() + " ORDER BY created_at DESC, rowid DESC");
  where.bind(query);
  return detail::read_rows(models::MATCHES, query);
}

// The shooter is the one of the training session, not the player_id stored on the match itself.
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
  // bind returns the index of the first placeholder after the conditions. With a shooter and a
  // game type but no challenge filter, these take 1 and 2 and the limit goes to 3.
  const int next = where.bind(query);
  // Must repeat the test that appended LIMIT, since the bind needs a placeholder that is really in
  // the text.
  if (detail::limits(limit)) query.bind(next, *limit);
  return detail::read_rows(models::MATCHES, query);
}

std::optional<MatchModel> MatchRepository::update_status(const std::string& match_id, const std::string& status) {
  WriteUnit unit(db_);
  SQLite::Statement write(db_.connection(), "UPDATE matches SET status = ? WHERE id = ?");
  write.bind(1, status);
  write.bind(2, match_id);
  // SQLite counts the rows that the WHERE clause matched, even when the new value equals the old
  // one, so 0 means that no match has this id.
  if (write.exec() == 0) return std::nullopt;
  unit.commit();
  return get_by_id(match_id);
}

// Sets the status and the score in one statement, so a finished match is not seen without its
// score. Without a final_time the column is left out of the UPDATE and keeps what it held, rather
// than being set to NULL.
std::optional<MatchModel> MatchRepository::finish(const std::string& match_id, int final_score,
                                                  std::optional<int> final_time) {
  WriteUnit unit(db_);
  SQLite::Statement write(db_.connection(),
                          final_time ? "UPDATE matches SET status = ?, final_score = ?, final_time = ? WHERE id = ?"
                                     : "UPDATE matches SET status = ?, final_score = ? WHERE id = ?");
  // The index moves with the chosen statement: the id is bound at 4 when there is a time and at 3
  // when there is none.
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

// Goes by the sync status alone, for all shooters and whether or not the match is finished;
// get_to_sync is the narrower query. Oldest first.
std::vector<MatchModel> MatchRepository::get_pending_sync() {
  SQLite::Statement query(db_.connection(), SELECT + " WHERE sync_status = ? ORDER BY created_at ASC, rowid ASC");
  query.bind(1, std::string(to_string(SyncStatus::PENDING_SYNC)));
  return detail::read_rows(models::MATCHES, query);
}

bool MatchRepository::remove(const std::string& match_id) {
  WriteUnit unit(db_);
  auto& db = db_.connection();
  const auto run = [&](const char* sql) {
    SQLite::Statement statement(db, sql);
    statement.bind(1, match_id);
    return statement.exec();
  };
  // Children go before their parents because each subquery finds its rows through the parent
  // tables. Were the rounds deleted first, the shots and frames below them could no longer be
  // found from the match id.
  run("DELETE FROM shot_frames WHERE shot_id IN "
      "(SELECT id FROM shots WHERE round_id IN (SELECT id FROM rounds WHERE match_id = ?1))");
  run("DELETE FROM shots WHERE round_id IN (SELECT id FROM rounds WHERE match_id = ?1)");
  run("DELETE FROM rounds WHERE match_id = ?1");
  // Only this last count decides the result: a match without rounds is still removed, and an
  // unknown id returns false before the commit.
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
  // The alias m stays even without the join, so the same condition texts fit both forms of the
  // query.
  SQLite::Statement query(db_.connection(),
                          std::string("SELECT COUNT(*) FROM matches m") +
                              (by_shooter ? " JOIN training_sessions s ON m.training_session_id = s.id" : "") +
                              where.sql());
  where.bind(query);
  query.executeStep();
  return query.getColumn(0).getInt();
}

// Looks at finished matches only and returns no value when none of them has a score, which keeps
// that case apart from a best score of 0.
std::optional<int> MatchRepository::get_best_score(const std::string& shooter_id, const std::string& game_type,
                                                   std::optional<bool> is_challenge) {
  Conditions where;
  where.add("s.shooter_id = ?", shooter_id);
  where.add("m.game_type = ?", game_type);
  where.add("m.status = ?", std::string(to_string(DesktopMatchStatus::FINISHED)));
  if (is_challenge) where.add("m.is_challenge = ?", *is_challenge ? 1 : 0);
  // The extra AND can follow directly because the conditions are never empty here: three of them
  // are added unconditionally.
  SQLite::Statement query(db_.connection(),
                          "SELECT MAX(m.final_score) FROM matches m "
                          "JOIN training_sessions s ON m.training_session_id = s.id" +
                              where.sql() + " AND m.final_score IS NOT NULL");
  where.bind(query);
  query.executeStep();
  // MAX without GROUP BY yields one row even when nothing matched, holding NULL, so the column has
  // to be tested and not the presence of a row.
  if (query.getColumn(0).isNull()) return std::nullopt;
  return query.getColumn(0).getInt();
}

// Gives one row per shooter, best first. With scores 88 and 95 for one shooter and 91 for another,
// the list is 95, 91; by time the lowest value of each shooter counts and the shortest comes
// first. Equal results are ordered by shooter id.
std::vector<ShooterBest> MatchRepository::get_best_by_shooter(const std::string& game_type, bool by_time,
                                                             std::optional<int> nb_rounds,
                                                             std::optional<bool> is_challenge,
                                                             std::optional<int> limit) {
  const char* column = by_time ? "m.final_time" : "m.final_score";
  Conditions where;
  where.add("m.game_type = ?", game_type);
  where.add("m.status = ?", std::string(to_string(DesktopMatchStatus::FINISHED)));
  if (nb_rounds) where.add("m.nb_rounds = ?", *nb_rounds);
  if (is_challenge) where.add("m.is_challenge = ?", *is_challenge ? 1 : 0);
  // Only fixed words chosen above or here are formatted into the text; the values stay bound. The
  // NULL test drops matches without the measured value, so a shooter who has none is left out
  // instead of being read as 0.
  std::string sql = fmt::format(
      "SELECT s.shooter_id, {aggregate}({column}) AS best FROM matches m "
      "JOIN training_sessions s ON m.training_session_id = s.id{where} AND {column} IS NOT NULL "
      "GROUP BY s.shooter_id ORDER BY best {order}, s.shooter_id ASC",
      fmt::arg("aggregate", by_time ? "MIN" : "MAX"), fmt::arg("column", column), fmt::arg("where", where.sql()),
      fmt::arg("order", by_time ? "ASC" : "DESC"));
  if (detail::limits(limit)) sql += " LIMIT ?";
  SQLite::Statement query(db_.connection(), sql);
  const int next = where.bind(query);
  if (detail::limits(limit)) query.bind(next, *limit);
  std::vector<ShooterBest> rows;
  while (query.executeStep()) rows.push_back({query.getColumn(0).getString(), query.getColumn(1).getInt()});
  return rows;
}

// Takes failed matches along with pending ones, so an earlier sync error leads to another try.
// Unfinished matches are held back whatever their sync status.
std::vector<MatchModel> MatchRepository::get_to_sync(const std::string& shooter_id) {
  SQLite::Statement query(db_.connection(), SELECT_WITH_SESSION +
                                                " WHERE s.shooter_id = ? AND m.status = ? AND m.sync_status IN (?, ?)"
                                                " ORDER BY m.created_at ASC, m.rowid ASC");
  query.bind(1, shooter_id);
  query.bind(2, std::string(to_string(DesktopMatchStatus::FINISHED)));
  query.bind(3, std::string(to_string(SyncStatus::PENDING_SYNC)));
  query.bind(4, std::string(to_string(SyncStatus::SYNC_ERROR)));
  return detail::read_rows(models::MATCHES, query);
}

std::vector<MatchModel> MatchRepository::get_by_sync_status(const std::string& sync_status) {
  SQLite::Statement query(db_.connection(), SELECT + " WHERE sync_status = ? ORDER BY created_at ASC, rowid ASC");
  query.bind(1, sync_status);
  return detail::read_rows(models::MATCHES, query);
}

}  // namespace quelzo::infrastructure::repositories
