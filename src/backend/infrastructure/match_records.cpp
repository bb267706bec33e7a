/*
 * Answers the application's questions about matches, rounds and shots by asking the repositories
 * and turning their rows into plain records. The conversions are free functions, which the match
 * store uses as well for the rows its writes return. Each query builds a repository on the same
 * session and drops it afterwards, so nothing is cached, and a read sees what that session has
 * written but not yet committed.
 */
#include "quelzo/infrastructure/match_records.hpp"

#include "quelzo/infrastructure/repositories/match_repository.hpp"
#include "quelzo/infrastructure/repositories/round_repository.hpp"
#include "quelzo/infrastructure/repositories/shot_repository.hpp"

namespace quelzo::infrastructure {
using application::MatchRecord;
using application::RoundRecord;
using application::ShotRecord;

// Fields are named, so reordering the record's members breaks the build instead of swapping
// values.
MatchRecord match_record(const models::MatchModel& m) {
  return {.id = m.id,
          .game_type = m.game_type,
          .mode = m.mode,
          .nb_rounds = m.nb_rounds,
          .status = m.status,
          .final_score = m.final_score,
          .is_challenge = m.is_challenge,
          .created_at = m.created_at,
          .training_session_id = m.training_session_id,
          .final_time = m.final_time,
          .multi_match_id = m.multi_match_id,
          .player_id = m.player_id,
          .player_position = m.player_position};
}

RoundRecord round_record(const models::RoundModel& r) {
  return {.id = r.id,
          .round_number = r.round_number,
          .status = r.status,
          .started_at = r.started_at,
          .ended_at = r.ended_at,
          .match_id = r.match_id};
}

// Carries only the number of candidate frames, not the frames. The count is that of the row as
// loaded, so a row read without its frames would show 0.
ShotRecord shot_record(const models::ShotModel& s) {
  return {.id = s.id,
          .x = s.coordinates_x,
          .y = s.coordinates_y,
          .points = s.points,
          .timestamp = s.timestamp,
          .round_id = s.round_id,
          .shooter_id = s.shooter_id,
          .best_frame_index = s.best_frame_index,
          .frame_count = static_cast<int>(s.frames.size())};
}

application::RoundStats DbMatchRecords::round_stats(const std::string& round_id) {
  return repositories::ShotRepository(db_).get_round_stats(round_id);
}

int DbMatchRecords::match_score(const std::string& match_id) {
  return repositories::ShotRepository(db_).get_match_score(match_id);
}

std::optional<MatchRecord> DbMatchRecords::match(const std::string& match_id) {
  const auto row = repositories::MatchRepository(db_).get_by_id(match_id);
  // An unknown id gives an absent record, not an error.
  if (!row) return std::nullopt;
  return match_record(*row);
}

std::vector<RoundRecord> DbMatchRecords::rounds(const std::string& match_id) {
  std::vector<RoundRecord> records;
  // Only the result of get_all lives through the loop; the repository is gone before the first
  // pass, so the result must not refer back to it.
  for (const auto& r : repositories::RoundRepository(db_).get_all(match_id))
    records.push_back(round_record(r));
  return records;
}

std::vector<ShotRecord> DbMatchRecords::shots(const std::string& round_id) {
  std::vector<ShotRecord> records;
  for (const auto& s : repositories::ShotRepository(db_).get_all(round_id))
    records.push_back(shot_record(s));
  return records;
}

std::vector<MatchRecord> DbMatchRecords::matches_by_shooter(const std::string& shooter_id,
                                                            const std::optional<std::string>& game_type,
                                                            std::optional<int> limit) {
  std::vector<MatchRecord> records;
  // The third argument is an optional filter left unset here; limit goes through as given, and how
  // an absent one is treated is the repository's affair.
  for (const auto& m : repositories::MatchRepository(db_).get_by_shooter(shooter_id, game_type, std::nullopt, limit))
    records.push_back(match_record(m));
  return records;
}

std::vector<application::ShooterBest> DbMatchRecords::best_by_shooter(const std::string& game_type, bool by_time,
                                                                      std::optional<int> nb_rounds,
                                                                      std::optional<bool> is_challenge,
                                                                      std::optional<int> limit) {
  // The repository already returns the application's type, so no conversion is needed.
  return repositories::MatchRepository(db_).get_best_by_shooter(game_type, by_time, nb_rounds, is_challenge, limit);
}

}  // namespace quelzo::infrastructure
