#include "quelzo/infrastructure/repositories/multi_match_repository.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quelzo/infrastructure/repositories/detail.hpp"

namespace quelzo::infrastructure::repositories {
using detail::WriteUnit;
using models::MultiMatchModel;

namespace {
const std::string SELECT = fmt::format("SELECT {} FROM multi_matches", detail::MULTI_MATCH_COLUMNS);
}

MultiMatchModel MultiMatchRepository::create(const std::string& game_type, int nb_rounds,
                                             const std::vector<std::string>& player_ids) {
  const std::string id = models::new_id();
  WriteUnit unit(db_);
  SQLite::Statement insert(db_.connection(),
                           "INSERT INTO multi_matches (id, game_type, nb_rounds, player_order_json, winner_id, "
                           "created_at) VALUES (?, ?, ?, ?, NULL, ?)");
  insert.bind(1, id);
  insert.bind(2, game_type);
  insert.bind(3, nb_rounds);
  insert.bind(4, nlohmann::json(player_ids).dump());
  insert.bind(5, format_db_time(utc_now()));
  insert.exec();
  unit.commit();
  return get_by_id(id).value();
}

std::optional<MultiMatchModel> MultiMatchRepository::get_by_id(const std::string& multi_match_id) {
  SQLite::Statement query(db_.connection(), SELECT + " WHERE id = ?");
  query.bind(1, multi_match_id);
  if (!query.executeStep()) return std::nullopt;
  return detail::read_multi_match(query);
}

std::vector<MultiMatchModel> MultiMatchRepository::get_all(std::optional<int> limit) {
  std::string sql = SELECT + " ORDER BY created_at DESC, rowid DESC";
  if (detail::limits(limit)) sql += " LIMIT ?";
  SQLite::Statement query(db_.connection(), sql);
  if (detail::limits(limit)) query.bind(1, *limit);
  std::vector<MultiMatchModel> rows;
  while (query.executeStep()) rows.push_back(detail::read_multi_match(query));
  return rows;
}

std::vector<std::string> MultiMatchRepository::get_player_order(const std::string& multi_match_id) {
  const auto row = get_by_id(multi_match_id);
  return row ? row->player_order() : std::vector<std::string>{};
}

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
