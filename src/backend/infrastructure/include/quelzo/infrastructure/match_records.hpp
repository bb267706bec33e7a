#pragma once
// The stored matches read through the repositories, for the statistics.
#include "quelzo/application/match_statistics.hpp"
#include "quelzo/infrastructure/local_db.hpp"
#include "quelzo/infrastructure/models/models.hpp"

namespace quelzo::infrastructure {

// The stored rows as the application reads them.
application::MatchRecord match_record(const models::MatchModel& row);
application::RoundRecord round_record(const models::RoundModel& row);
application::ShotRecord shot_record(const models::ShotModel& row);

// On a session the caller opened and will close; keeps no other state.
class DbMatchRecords : public application::MatchRecords {
 public:
  explicit DbMatchRecords(DbSession& db) : db_(db) {}

  application::RoundStats round_stats(const std::string& round_id) override;
  int match_score(const std::string& match_id) override;
  std::optional<application::MatchRecord> match(const std::string& match_id) override;
  std::vector<application::RoundRecord> rounds(const std::string& match_id) override;
  std::vector<application::ShotRecord> shots(const std::string& round_id) override;
  std::vector<application::MatchRecord> matches_by_shooter(const std::string& shooter_id,
                                                           const std::optional<std::string>& game_type,
                                                           std::optional<int> limit) override;
  std::vector<application::ShooterBest> best_by_shooter(const std::string& game_type, bool by_time,
                                                        std::optional<int> nb_rounds, std::optional<bool> is_challenge,
                                                        std::optional<int> limit) override;

 private:
  DbSession& db_;
};

}  // namespace quelzo::infrastructure
