#pragma once
#include <optional>
#include <string>
#include <vector>

#include "quelzo/infrastructure/local_db.hpp"
#include "quelzo/infrastructure/models/models.hpp"

namespace quelzo::infrastructure::repositories {

class MultiMatchRepository {
 public:
  explicit MultiMatchRepository(DbSession& db) : db_(db) {}

  // player_ids in turn order, stored as a JSON array of texts.
  models::MultiMatchModel create(const std::string& game_type, int nb_rounds,
                                 const std::vector<std::string>& player_ids);
  std::optional<models::MultiMatchModel> get_by_id(const std::string& multi_match_id);
  // Newest created_at first.
  std::vector<models::MultiMatchModel> get_all(std::optional<int> limit = std::nullopt);
  // Empty when there is no such multi-match.
  std::vector<std::string> get_player_order(const std::string& multi_match_id);
  std::optional<models::MultiMatchModel> set_winner(const std::string& multi_match_id, const std::string& winner_id);
  // Deletes the grouping only: its matches stay, with multi_match_id cleared.
  bool remove(const std::string& multi_match_id);
  int count();

 private:
  DbSession& db_;
};

}  // namespace quelzo::infrastructure::repositories
