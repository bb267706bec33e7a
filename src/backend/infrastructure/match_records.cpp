#include "quelzo/infrastructure/match_records.hpp"

#include "quelzo/infrastructure/repositories/match_repository.hpp"
#include "quelzo/infrastructure/repositories/round_repository.hpp"
#include "quelzo/infrastructure/repositories/shot_repository.hpp"

namespace quelzo::infrastructure {
using application::MatchRecord;
using application::RoundRecord;
using application::ShotRecord;

namespace {

MatchRecord record_of(const models::MatchModel& m) {
  return {m.id, m.game_type, m.mode, m.nb_rounds, m.status, m.final_score, m.is_challenge, m.created_at};
}

}  // namespace

application::RoundStats DbMatchRecords::round_stats(const std::string& round_id) {
  return repositories::ShotRepository(db_).get_round_stats(round_id);
}

int DbMatchRecords::match_score(const std::string& match_id) {
  return repositories::ShotRepository(db_).get_match_score(match_id);
}

std::optional<MatchRecord> DbMatchRecords::match(const std::string& match_id) {
  const auto row = repositories::MatchRepository(db_).get_by_id(match_id);
  if (!row) return std::nullopt;
  return record_of(*row);
}

std::vector<RoundRecord> DbMatchRecords::rounds(const std::string& match_id) {
  std::vector<RoundRecord> records;
  for (const auto& r : repositories::RoundRepository(db_).get_all(match_id))
    records.push_back({r.id, r.round_number, r.status, r.started_at, r.ended_at});
  return records;
}

std::vector<ShotRecord> DbMatchRecords::shots(const std::string& round_id) {
  std::vector<ShotRecord> records;
  for (const auto& s : repositories::ShotRepository(db_).get_all(round_id))
    records.push_back({s.id, s.coordinates_x, s.coordinates_y, s.points, s.timestamp});
  return records;
}

std::vector<MatchRecord> DbMatchRecords::matches_by_shooter(const std::string& shooter_id,
                                                            const std::optional<std::string>& game_type,
                                                            std::optional<int> limit) {
  std::vector<MatchRecord> records;
  for (const auto& m : repositories::MatchRepository(db_).get_by_shooter(shooter_id, game_type, std::nullopt, limit))
    records.push_back(record_of(m));
  return records;
}

std::vector<application::ShooterBest> DbMatchRecords::best_by_shooter(const std::string& game_type, bool by_time,
                                                                      std::optional<int> nb_rounds,
                                                                      std::optional<bool> is_challenge,
                                                                      std::optional<int> limit) {
  return repositories::MatchRepository(db_).get_best_by_shooter(game_type, by_time, nb_rounds, is_challenge, limit);
}

}  // namespace quelzo::infrastructure
