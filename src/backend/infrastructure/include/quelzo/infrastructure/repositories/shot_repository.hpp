#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quelzo/application/match_statistics.hpp"
#include "quelzo/application/shot_store.hpp"
#include "quelzo/infrastructure/local_db.hpp"
#include "quelzo/infrastructure/models/models.hpp"

namespace quelzo::infrastructure::repositories {

// One frame in which the shot's spot was seen, as the processing thread hands it over.
struct FrameCandidate {
  double x = 0.0;
  double y = 0.0;
  double confidence = 0.0;
  int area = 0;
};

// Frame candidates from their map form ({"x", "y", "confidence"?, "area"?}); a missing "confidence" is 0.0 and a
// missing "area" 0. Throws std::invalid_argument for an entry without a numeric "x" or "y", before anything is stored.
std::vector<FrameCandidate> parse_frame_candidates(const nlohmann::json& candidates);

// One shot of create_bulk; stored without frames.
struct NewShot {
  std::string round_id;
  std::string shooter_id;
  double coordinates_x = 0.0;
  double coordinates_y = 0.0;
  int points = 0;
  std::optional<Timestamp> timestamp = std::nullopt;  // absent: now
};

// {count, total_score, average_score, best_shot, worst_shot}, as the statistics read them.
using application::RoundStats;

// Every shot it returns carries its frames in ascending frame_index.
class ShotRepository {
 public:
  explicit ShotRepository(DbSession& db) : db_(db) {}

  // The shot and its frames in one transaction: stored together or not at all. best_frame_index is not compared
  // with the number of frames.
  models::ShotModel create(const std::string& round_id, const std::string& shooter_id, double coordinates_x,
                           double coordinates_y, int points, std::optional<Timestamp> timestamp = std::nullopt,
                           const std::vector<FrameCandidate>& frame_candidates = {}, int best_frame_index = 0,
                           const std::optional<application::ShotTarget>& target = std::nullopt);
  // All inserted with one commit; no frames.
  std::vector<models::ShotModel> create_bulk(const std::vector<NewShot>& shots);
  std::optional<models::ShotModel> get_by_id(const std::string& shot_id);
  // Ascending timestamp.
  std::vector<models::ShotModel> get_all(const std::string& round_id);
  // Newest timestamp first, then the limit.
  std::vector<models::ShotModel> get_by_shooter(const std::string& shooter_id, std::optional<int> limit = std::nullopt);
  // A shot's frames in ascending frame_index.
  std::vector<models::ShotFrameModel> get_frames(const std::string& shot_id);
  // Sum of the round's points; 0 without shots.
  int get_round_score(const std::string& round_id);
  RoundStats get_round_stats(const std::string& round_id);
  // Sum of the points of every shot in the match's rounds; 0 without any.
  int get_match_score(const std::string& match_id);
  int count(const std::optional<std::string>& round_id = std::nullopt,
            const std::optional<std::string>& shooter_id = std::nullopt);
  // Deletes the shot with its frames.
  bool remove(const std::string& shot_id);
  // Deletes every shot of the round with their frames; returns how many shots went.
  int delete_by_round(const std::string& round_id);

  // Sets the sync status of every listed row with one commit; unknown ids are passed over.
  void set_sync_status(const std::vector<std::string>& ids, const std::string& sync_status);

 private:
  std::vector<models::ShotModel> with_frames(std::vector<models::ShotModel> shots);

  DbSession& db_;
};

}  // namespace quelzo::infrastructure::repositories
