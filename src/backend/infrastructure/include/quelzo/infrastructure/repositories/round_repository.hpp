#pragma once
#include <optional>
#include <string>
#include <vector>

#include "quelzo/infrastructure/local_db.hpp"
#include "quelzo/infrastructure/models/models.hpp"

namespace quelzo::infrastructure::repositories {

class RoundRepository {
 public:
  explicit RoundRepository(DbSession& db) : db_(db) {}

  // "in_progress", started now. A number the match already has fails with the unique constraint's error.
  models::RoundModel create(const std::string& match_id, int round_number = 1);
  std::optional<models::RoundModel> get_by_id(const std::string& round_id);
  // Ascending round_number.
  std::vector<models::RoundModel> get_all(const std::string& match_id);
  // The match's "in_progress" round with the highest number.
  std::optional<models::RoundModel> get_current(const std::string& match_id);
  // The match's round with the highest number, whatever its status.
  std::optional<models::RoundModel> get_latest(const std::string& match_id);
  // "completed", ended now (also when it was already completed).
  std::optional<models::RoundModel> complete(const std::string& round_id);
  // Deletes the round with its shots and frames.
  bool remove(const std::string& round_id);
  int count(const std::string& match_id);

  // Sets the sync status of every listed row with one commit; unknown ids are passed over.
  void set_sync_status(const std::vector<std::string>& ids, const std::string& sync_status);

 private:
  DbSession& db_;
};

}  // namespace quelzo::infrastructure::repositories
