/*
 * Adapts two application interfaces, one for profiles and one for history, to the local database.
 * Each class holds only a callable that opens a DbSession, so no connection or cached row is kept
 * between calls. A session rolls back whatever is uncommitted when it is destroyed, so a change
 * lasts only if it is committed within the call that makes it.
 */
#pragma once
// The profiles and the history pages read and written through the repositories, one database session per call.
#include <functional>

#include "quelzo/application/history_records.hpp"
#include "quelzo/application/profile_store.hpp"
#include "quelzo/infrastructure/local_db.hpp"

namespace quelzo::infrastructure {

// Successive calls share no transaction: a failure in set_cloud_link cannot undo a profile that an
// earlier create committed.
class DbProfileStore final : public application::ProfileStore {
 public:
  explicit DbProfileStore(SessionSource sessions) : sessions_(std::move(sessions)) {}

  std::vector<application::Profile> all() override;
  std::optional<application::Profile> get(const std::string& user_id) override;
  application::Profile create(const std::string& name, const std::string& avatar_color, bool is_biathlete) override;
  std::optional<application::Profile> update(const std::string& user_id,
                                             const application::ProfileUpdate& values) override;
  bool remove(const std::string& user_id) override;
  std::optional<application::Profile> set_cloud_link(const std::string& user_id, const std::string& remote_user_id,
                                                     const std::string& cloud_email, const std::string& token) override;
  std::optional<application::Profile> clear_cloud_link(const std::string& user_id) override;
  std::optional<application::Profile> get_by_remote_id(const std::string& remote_user_id) override;

 private:
  // Anything this callable refers to must outlive the store, since it is invoked long after
  // construction.
  SessionSource sessions_;
};

// Ids lead down the levels: a session's id selects its matches, a match's id its rounds, a round's
// id its shots.
class DbHistoryRecords final : public application::HistoryRecords {
 public:
  explicit DbHistoryRecords(SessionSource sessions) : sessions_(std::move(sessions)) {}

  std::vector<application::SessionSummary> sessions(const std::optional<std::string>& shooter_id, int limit,
                                                    int offset) override;
  std::vector<application::MatchRecord> matches(const std::string& session_id) override;
  std::vector<application::HistoryRound> rounds(const std::string& match_id) override;
  std::vector<application::HistoryShot> shots(const std::string& round_id, bool with_frames) override;
  std::optional<application::HistoryShot> shot(const std::string& shot_id) override;
  std::vector<application::MatchRecord> shooter_matches(const std::string& shooter_id, int limit) override;

 private:
  // Opens database sessions, unlike the sessions method above, which returns summaries of stored
  // shooting sessions.
  SessionSource sessions_;
};

}  // namespace quelzo::infrastructure
