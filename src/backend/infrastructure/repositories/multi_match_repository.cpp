/*
 * Stores multi-player matches, each with its player order and, later, its winner. The order is
 * kept as JSON text in one column, written by create and turned back into a list by
 * get_player_order. The matches of the single players live in their own table and point here
 * through multi_match_id, which is why remove has to touch both tables. Writes commit only after
 * their statement has run, and an unknown id ends an update or delete before the commit.
 */
#include "quelzo/infrastructure/repositories/multi_match_repository.hpp"

#include <nlohmann/json.hpp>

#include "quelzo/infrastructure/repositories/detail.hpp"

namespace quelzo::infrastructure::repositories {
using detail::WriteUnit;
using models::MultiMatchModel;

namespace {
const std::string SELECT = models::select_sql(models::MULTI_MATCHES);
}

MultiMatchModel MultiMatchRepository::create(const std::string& game_type, int nb_rounds,
                                             const std::vector<std::string>& player_ids) {
  MultiMatchModel row;
  row.id = models::new_id();
  row.game_type = game_type;
  row.nb_rounds = nb_rounds;
  // A JSON array keeps the ids in the order given, duplicates included; an empty list is stored as
  // "[]".
  row.player_order_json = nlohmann::json(player_ids).dump();
  row.created_at = utc_now();
  WriteUnit unit(db_);
  detail::RowInsert(db_.connection(), models::MULTI_MATCHES)(row);
  unit.commit();
  return get_by_id(row.id).value();
}

std::optional<MultiMatchModel> MultiMatchRepository::get_by_id(const std::string& multi_match_id) {
  SQLite::Statement query(db_.connection(), SELECT + " WHERE id = ?");
  query.bind(1, multi_match_id);
  return detail::read_first(models::MULTI_MATCHES, query);
}

std::vector<MultiMatchModel> MultiMatchRepository::get_all(std::optional<int> limit) {
  std::string sql = SELECT + " ORDER BY created_at DESC, rowid DESC";
  if (detail::limits(limit)) sql += " LIMIT ?";
  SQLite::Statement query(db_.connection(), sql);
  // The limit is the only placeholder in this query, so it sits at index 1.
  if (detail::limits(limit)) query.bind(1, *limit);
  return detail::read_rows(models::MULTI_MATCHES, query);
}

// An unknown id gives an empty list, the same as a multi-match stored without players; use
// get_by_id to tell them apart.
std::vector<std::string> MultiMatchRepository::get_player_order(const std::string& multi_match_id) {
  const auto row = get_by_id(multi_match_id);
  return row ? row->player_order() : std::vector<std::string>{};
}

// The winner is written as given, without a look at the player order, and a second call replaces
// the first winner.
std::optional<MultiMatchModel> MultiMatchRepository::set_winner(const std::string& multi_match_id,
                                                                const std::string& winner_id) {
  WriteUnit unit(db_);
  SQLite::Statement write(db_.connection(), "UPDATE multi_matches SET winner_id = ? WHERE id = ?");
  write.bind(1, winner_id);
  write.bind(2, multi_match_id);
  if (write.exec() == 0) return std::nullopt;
  unit.commit();
  return get_by_id(multi_match_id);
}

bool MultiMatchRepository::remove(const std::string& multi_match_id) {
  WriteUnit unit(db_);
  // Cleared first: the created table would otherwise cascade the deletion to the players' matches.
  SQLite::Statement release(db_.connection(), "UPDATE matches SET multi_match_id = NULL WHERE multi_match_id = ?");
  release.bind(1, multi_match_id);
  release.exec();
  SQLite::Statement remove(db_.connection(), "DELETE FROM multi_matches WHERE id = ?");
  remove.bind(1, multi_match_id);
  // Zero released matches is no error; only a missing multi-match makes the call return false, and
  // then nothing is committed.
  if (remove.exec() == 0) return false;
  unit.commit();
  return true;
}

int MultiMatchRepository::count() {
  SQLite::Statement query(db_.connection(), "SELECT COUNT(*) FROM multi_matches");
  query.executeStep();
  return query.getColumn(0).getInt();
}

}  // namespace quelzo::infrastructure::repositories
