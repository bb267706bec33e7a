#pragma once
#include <optional>
#include <string>
#include <vector>

#include "quelzo/application/match_statistics.hpp"
#include "quelzo/infrastructure/local_db.hpp"
#include "quelzo/infrastructure/models/models.hpp"

namespace quelzo::infrastructure::repositories {

// One shooter's best result in a game type, for the leaderboards.
using application::ShooterBest;

class MatchRepository {
 public:
  explicit MatchRepository(DbSession& db) : db_(db) {}

  // "idle", "local_only".
  models::MatchModel create(const std::string& training_session_id, const std::string& game_type,
                            const std::string& mode = "solo", int nb_rounds = 1, bool is_challenge = false,
                            const std::optional<std::string>& multi_match_id = std::nullopt,
                            const std::optional<std::string>& player_id = std::nullopt,
                            std::optional<int> player_position = std::nullopt);
  std::optional<models::MatchModel> get_by_id(const std::string& match_id);
  // Newest created_at first, with the filters that are given.
  std::vector<models::MatchModel> get_all(const std::optional<std::string>& training_session_id = std::nullopt,
                                          const std::optional<std::string>& game_type = std::nullopt,
                                          std::optional<bool> is_challenge = std::nullopt);
  // The matches of every training session of that shooter (so a multi-player match counts for the player whose
  // session holds it), newest created_at first, then the limit.
  std::vector<models::MatchModel> get_by_shooter(const std::string& shooter_id,
                                                 const std::optional<std::string>& game_type = std::nullopt,
                                                 std::optional<bool> is_challenge = std::nullopt,
                                                 std::optional<int> limit = std::nullopt);
  std::optional<models::MatchModel> update_status(const std::string& match_id, const std::string& status);
  // "finished" with the given score (0 included); final_time written only when given.
  std::optional<models::MatchModel> finish(const std::string& match_id, int final_score,
                                           std::optional<int> final_time = std::nullopt);
  std::optional<models::MatchModel> update_sync_status(const std::string& match_id, const std::string& sync_status);
  // "pending_sync" matches, oldest created_at first.
  std::vector<models::MatchModel> get_pending_sync();
  // Deletes the match with its rounds, shots and frames.
  bool remove(const std::string& match_id);
  // shooter_id counts through the sessions, as get_by_shooter.
  int count(const std::optional<std::string>& shooter_id = std::nullopt,
            const std::optional<std::string>& game_type = std::nullopt,
            std::optional<bool> is_challenge = std::nullopt);
  // The highest final_score of the shooter's finished matches of that game type; absent when there is none.
  std::optional<int> get_best_score(const std::string& shooter_id, const std::string& game_type,
                                    std::optional<bool> is_challenge = std::nullopt);
  // Per shooter (through the sessions), the best finished result of the game type among matches whose ranking
  // column (final_time when by_time, else final_score) is set; best first (ascending times, descending scores),
  // equal values in ascending shooter id; then the limit.
  std::vector<ShooterBest> get_best_by_shooter(const std::string& game_type, bool by_time,
                                               std::optional<int> nb_rounds = std::nullopt,
                                               std::optional<bool> is_challenge = std::nullopt,
                                               std::optional<int> limit = std::nullopt);

  // The finished matches of the shooter's sessions whose sync status is "pending_sync" or "sync_error", oldest
  // created_at first.
  std::vector<models::MatchModel> get_to_sync(const std::string& shooter_id);
  // The matches with that sync status, oldest created_at first.
  std::vector<models::MatchModel> get_by_sync_status(const std::string& sync_status);

 private:
  DbSession& db_;
};

}  // namespace quelzo::infrastructure::repositories
