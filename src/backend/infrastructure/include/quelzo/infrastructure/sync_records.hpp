/*
 * Lets the application's synchronisation read matches, rounds and shots as its own types and write
 * sync marks back by id, so it depends on the SyncRecords interface and not on the database
 * models.
 */
#pragma once
// The rows the synchronisation reads and marks, through the repositories.
#include "quelzo/application/sync_service.hpp"
#include "quelzo/infrastructure/local_db.hpp"

namespace quelzo::infrastructure {

// Keeps its session for its whole life.
class DbSyncRecords final : public application::SyncRecords {
 public:
  // Taken by value and moved in, so this object owns the session; repositories hold only a
  // reference, and one built on db_ must not outlive it.
  explicit DbSyncRecords(DbSession db) : db_(std::move(db)) {}

  std::optional<application::SyncMatchRecord> match(const std::string& match_id) override;
  std::optional<std::string> session_shooter(const std::string& session_id) override;
  std::optional<application::SyncProfile> profile(const std::string& profile_id) override;
  std::vector<std::string> matches_to_sync(const std::string& shooter_id) override;
  std::vector<application::SyncRound> rounds(const std::string& match_id) override;
  // Keyed by round, not match: a match's shots are reached through rounds() first.
  std::vector<application::SyncShot> shots(const std::string& round_id) override;
  void set_match_sync_status(const std::string& match_id, const std::string& sync_status) override;
  void record_upload(const std::string& match_id, const std::string& session_id,
                     const application::UploadMarks& marks) override;
  std::vector<std::string> matches_syncing() override;

 private:
  DbSession db_;
};

}  // namespace quelzo::infrastructure
