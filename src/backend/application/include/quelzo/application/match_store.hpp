#pragma once
// The port the match service keeps its records through: one long-lived session on the database, opened when the
// service first needs it and closed when a training session ends. The database implements it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quelzo/application/match_statistics.hpp"
#include "quelzo/application/shot_store.hpp"

namespace quelzo::application {

struct SessionRecord {
  std::string id;
  std::string shooter_id;
  std::optional<std::string> coach_id;
  DateTime date_start{};
  std::optional<DateTime> date_end;
  std::string target_config_json;
};

struct MultiMatchRecord {
  std::string id;
  std::string game_type;
  int nb_rounds = 1;
  std::vector<std::string> player_order;
  std::optional<std::string> winner_id;
};

struct NewMatch {
  std::string training_session_id;
  std::string game_type;
  std::string mode = "solo";
  int nb_rounds = 1;
  bool is_challenge = false;
  std::optional<std::string> multi_match_id = std::nullopt;
  std::optional<std::string> player_id = std::nullopt;
  std::optional<int> player_position = std::nullopt;
};

struct NewShot {
  std::string round_id;
  std::string shooter_id;
  double x = 0.0;
  double y = 0.0;
  int points = 0;
  DateTime timestamp{};
  std::vector<FrameCandidate> frames;  // in frame order
  int best_frame_index = 0;
  std::optional<ShotTarget> target = std::nullopt;
};

// Each write is one transaction, committed before it returns the stored row; a write that finds no row returns
// absent. Database errors are thrown; the caller rolls back before it goes on.
class MatchStoreSession {
 public:
  virtual ~MatchStoreSession() = default;

  // The statistics' reads, on this same session.
  virtual MatchRecords& records() = 0;

  virtual SessionRecord create_training_session(const std::string& shooter_id, const std::string& target_config_json,
                                                const std::optional<std::string>& coach_id) = 0;
  // Ends it now.
  virtual std::optional<SessionRecord> end_training_session(const std::string& session_id) = 0;
  // "idle".
  virtual MatchRecord create_match(const NewMatch& match) = 0;
  virtual std::optional<MatchRecord> update_match_status(const std::string& match_id, const std::string& status) = 0;
  // "finished" with that score; the time is written only when given.
  virtual std::optional<MatchRecord> finish_match(const std::string& match_id, int final_score,
                                                  std::optional<int> final_time) = 0;
  // "in_progress", started now.
  virtual RoundRecord create_round(const std::string& match_id, int round_number) = 0;
  // "completed", ended now.
  virtual std::optional<RoundRecord> complete_round(const std::string& round_id) = 0;
  // The shot and its frames, stored together or not at all.
  virtual ShotRecord create_shot(const NewShot& shot) = 0;
  virtual MultiMatchRecord create_multi_match(const std::string& game_type, int nb_rounds,
                                              const std::vector<std::string>& player_ids) = 0;
  virtual std::optional<MultiMatchRecord> set_winner(const std::string& multi_match_id,
                                                     const std::string& winner_id) = 0;

  // Drops whatever is not committed; nothing when nothing is open.
  virtual void rollback() = 0;
};

class MatchStore {
 public:
  virtual ~MatchStore() = default;
  // A new session, closed when it is destroyed.
  virtual std::unique_ptr<MatchStoreSession> open_session() = 0;
};

}  // namespace quelzo::application
