#pragma once
#include <optional>
#include <string>
#include <vector>

#include "quelzo/infrastructure/local_db.hpp"
#include "quelzo/infrastructure/models/models.hpp"

namespace quelzo::infrastructure::repositories {

class TrainingSessionRepository {
 public:
  explicit TrainingSessionRepository(DbSession& db) : db_(db) {}

  // Starts now, open, "local_only".
  models::TrainingSessionModel create(const std::string& shooter_id, const std::string& target_config_json,
                                      const std::optional<std::string>& coach_id = std::nullopt);
  std::optional<models::TrainingSessionModel> get_by_id(const std::string& session_id);
  // Newest date_start first; only that shooter's when one is given.
  std::vector<models::TrainingSessionModel> get_all(const std::optional<std::string>& shooter_id = std::nullopt);
  // The shooter's open session with the newest date_start.
  std::optional<models::TrainingSessionModel> get_active(const std::string& shooter_id);
  // Sets date_end to now, also when it was already set.
  std::optional<models::TrainingSessionModel> end_session(const std::string& session_id);
  std::optional<models::TrainingSessionModel> update_target_config(const std::string& session_id,
                                                                   const std::string& target_config_json);
  // Deletes the session with its matches, their rounds, shots and frames.
  bool remove(const std::string& session_id);
  int count(const std::optional<std::string>& shooter_id = std::nullopt);

  std::optional<models::TrainingSessionModel> update_sync_status(const std::string& session_id,
                                                                 const std::string& sync_status);

 private:
  DbSession& db_;
};

}  // namespace quelzo::infrastructure::repositories
