/*
 * Gives the sync code its view of the local database, translating repository models into the
 * application's own records. Each method builds the repository it needs on the shared db_ handle,
 * so no rows are cached here and each call queries again. Reads come first, from matches through
 * rounds down to shots; record_upload() then writes the outcome back.
 */
#include "quelzo/infrastructure/sync_records.hpp"

#include "quelzo/infrastructure/repositories/local_user_repository.hpp"
#include "quelzo/infrastructure/repositories/match_repository.hpp"
#include "quelzo/infrastructure/repositories/round_repository.hpp"
#include "quelzo/infrastructure/repositories/shot_repository.hpp"
#include "quelzo/infrastructure/repositories/training_session_repository.hpp"

namespace quelzo::infrastructure {
using namespace repositories;

namespace {

// Keeps the order in which the repository returned the matches; no matches give an empty list.
std::vector<std::string> ids_of(const std::vector<models::MatchModel>& matches) {
  std::vector<std::string> ids;
  for (const auto& m : matches) ids.push_back(m.id);
  return ids;
}

}  // namespace

std::optional<application::SyncMatchRecord> DbSyncRecords::match(const std::string& match_id) {
  const auto m = MatchRepository(db_).get_by_id(match_id);
  if (!m) return std::nullopt;
  // The fields are filled by position, so this order must follow the declaration of
  // SyncMatchRecord; swapping two of the same type would still compile.
  return application::SyncMatchRecord{m->id,     m->training_session_id, m->game_type, m->mode,
                                      m->status, m->sync_status,         m->player_id};
}

// Returns nullopt when the session does not exist, so callers must check before using the shooter.
std::optional<std::string> DbSyncRecords::session_shooter(const std::string& session_id) {
  const auto session = TrainingSessionRepository(db_).get_by_id(session_id);
  if (!session) return std::nullopt;
  return session->shooter_id;
}

std::optional<application::SyncProfile> DbSyncRecords::profile(const std::string& profile_id) {
  const auto user = LocalUserRepository(db_).get_by_id(profile_id);
  if (!user) return std::nullopt;
  return application::SyncProfile{user->id, user->name, user->remote_user_id, user->cloud_refresh_token};
}

std::vector<std::string> DbSyncRecords::matches_to_sync(const std::string& shooter_id) {
  return ids_of(MatchRepository(db_).get_to_sync(shooter_id));
}

std::vector<application::SyncRound> DbSyncRecords::rounds(const std::string& match_id) {
  std::vector<application::SyncRound> rounds;
  // Only the id and the number are carried over; shots are fetched separately with the round's id.
  for (const auto& r : RoundRepository(db_).get_all(match_id)) rounds.push_back({r.id, r.round_number});
  return rounds;
}

std::vector<application::SyncShot> DbSyncRecords::shots(const std::string& round_id) {
  std::vector<application::SyncShot> shots;
  for (const auto& s : ShotRepository(db_).get_all(round_id))
    shots.push_back({s.id, s.coordinates_x, s.coordinates_y, s.points});
  return shots;
}

void DbSyncRecords::set_match_sync_status(const std::string& match_id, const std::string& sync_status) {
  MatchRepository(db_).update_sync_status(match_id, sync_status);
}

// Writes from the bottom up: shots, rounds, session, then the match, so its status changes after
// the rows it stands for.
void DbSyncRecords::record_upload(const std::string& match_id, const std::string& session_id,
                                  const application::UploadMarks& marks) {
  const std::string synced{to_string(SyncStatus::SYNCED)};
  ShotRepository(db_).set_sync_status(marks.synced_shots, synced);
  RoundRepository(db_).set_sync_status(marks.synced_rounds, synced);
  // The session's row is left alone unless the marks say it was uploaded.
  if (marks.session_synced) TrainingSessionRepository(db_).update_sync_status(session_id, synced);
  // The match takes the status given in the marks, not a fixed SYNCED, so it can differ from that
  // of its shots and rounds.
  MatchRepository(db_).update_sync_status(match_id, marks.match_status);
}

std::vector<std::string> DbSyncRecords::matches_syncing() {
  // Matches still in the SYNCING state, across all shooters, since no shooter id is passed.
  return ids_of(MatchRepository(db_).get_by_sync_status(std::string(to_string(SyncStatus::SYNCING))));
}

}  // namespace quelzo::infrastructure
