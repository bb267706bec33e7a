#pragma once
// Uploads finished matches of linked profiles to the online service with their rounds and shots, each with its
// shooter's own token, and retries the failed ones at the shooter's next match end. Runs on the caller's thread.
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quelzo/application/match_sync.hpp"
#include "quelzo/application/online_service.hpp"
#include "quelzo/application/remote_auth.hpp"

namespace quelzo::application {

struct SyncMatchRecord {
  std::string id;
  std::string training_session_id;
  std::string game_type;
  std::string mode;
  std::string status;
  std::string sync_status;
  std::optional<std::string> player_id;
};

struct SyncProfile {
  std::string id;
  std::string name;
  std::optional<std::string> remote_user_id;
  std::optional<std::string> token;  // clear

  bool has_cloud_link() const { return token.has_value(); }
};

struct SyncRound {
  std::string id;
  int round_number = 1;
};

struct SyncShot {
  std::string id;
  double x = 0.0;
  double y = 0.0;
  int points = 0;
};

// What an upload leaves behind: the match's status, and the rows that were sent.
struct UploadMarks {
  std::string match_status;
  bool session_synced = false;
  std::vector<std::string> synced_rounds;
  std::vector<std::string> synced_shots;
};

// The stored rows the synchronisation reads and marks, on the one session it keeps. Each write commits.
class SyncRecords {
 public:
  virtual ~SyncRecords() = default;
  virtual std::optional<SyncMatchRecord> match(const std::string& match_id) = 0;
  // The shooter of the training session; absent when there is no such session.
  virtual std::optional<std::string> session_shooter(const std::string& session_id) = 0;
  virtual std::optional<SyncProfile> profile(const std::string& profile_id) = 0;
  // The finished matches of the shooter's sessions that are "pending_sync" or "sync_error", oldest first.
  virtual std::vector<std::string> matches_to_sync(const std::string& shooter_id) = 0;
  // Ascending round_number.
  virtual std::vector<SyncRound> rounds(const std::string& match_id) = 0;
  // Ascending shot time.
  virtual std::vector<SyncShot> shots(const std::string& round_id) = 0;
  virtual void set_match_sync_status(const std::string& match_id, const std::string& sync_status) = 0;
  // The marks of the rows first, the match's status last.
  virtual void record_upload(const std::string& match_id, const std::string& session_id, const UploadMarks& marks) = 0;
  // The matches left "syncing", which only an upload of a process that ended during it can leave.
  virtual std::vector<std::string> matches_syncing() = 0;
};

class SyncService final : public MatchSync {
 public:
  // The records are opened at the first call and kept for the service's life.
  using RecordsFactory = std::function<std::unique_ptr<SyncRecords>()>;

  SyncService(RecordsFactory records, std::shared_ptr<RemoteAuthManager> auth, std::shared_ptr<OnlineService> service);

  void mark_for_sync(const std::string& match_id) override;
  SyncCounts sync_all_pending(const std::string& shooter_id) override;
  bool sync_match(const std::string& match_id);

 private:
  struct Shooter {
    SyncProfile profile;
    std::string session_id;
  };
  // What one catch-up has already seen fail: a service that did not answer, or a token it refused, is not asked
  // again for every queued match, so a match end waits for one time-out, not one per match.
  struct KnownFailures {
    bool unreachable = false;
    std::set<std::string> refused_tokens;
  };

  SyncRecords& records();
  std::optional<Shooter> find_shooter(const SyncMatchRecord& match, bool log_missing);
  bool token_accepted(const std::string& token);
  bool sync_locked(const std::string& match_id, KnownFailures& known);
  void upload(const SyncMatchRecord& match, const Shooter& shooter, UploadMarks& marks);

  RecordsFactory factory_;
  std::shared_ptr<RemoteAuthManager> auth_;
  std::shared_ptr<OnlineService> service_;
  std::mutex mutex_;  // one call at a time on the records
  std::unique_ptr<SyncRecords> records_;
};

}  // namespace quelzo::application
