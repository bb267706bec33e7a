#pragma once
#include <optional>
#include <string>
#include <vector>

#include "quelzo/infrastructure/local_db.hpp"
#include "quelzo/infrastructure/models/models.hpp"

namespace quelzo::infrastructure::repositories {

// The values of an update; an absent member leaves its column unchanged. laser_cooldown_ms has three states: absent
// (unchanged), present and empty (cleared: the global default applies again), present with a number (set).
struct LocalUserUpdate {
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> avatar_color = std::nullopt;
  std::optional<bool> is_biathlete = std::nullopt;
  std::optional<double> rifle_offset_x = std::nullopt;
  std::optional<double> rifle_offset_y = std::nullopt;
  std::optional<std::optional<int>> laser_cooldown_ms = std::nullopt;
};

// Profiles. Reading gives the clear cloud token; writing stores it protected, and a token still stored in clear by
// an earlier version is rewritten protected at the next update or set_cloud_link of its profile.
class LocalUserRepository {
 public:
  explicit LocalUserRepository(DbSession& db) : db_(db) {}

  models::LocalUserModel create(const std::string& name, const std::string& avatar_color = models::DEFAULT_AVATAR_COLOR,
                                bool is_biathlete = false, double rifle_offset_x = 0.0, double rifle_offset_y = 0.0,
                                std::optional<int> laser_cooldown_ms = std::nullopt);
  std::optional<models::LocalUserModel> get_by_id(const std::string& user_id);
  // Oldest created_at first.
  std::vector<models::LocalUserModel> get_all();
  // Commits even when nothing changes; absent when there is no such profile.
  std::optional<models::LocalUserModel> update(const std::string& user_id, const LocalUserUpdate& values);
  // Deletes the profile with its sessions, matches, rounds, shots and frames, and its shots in other profiles'
  // rounds, and clears its references as player, coach and winner; all or nothing. False when there is no such
  // profile or the deletion failed (logged, everything rolled back).
  bool remove(const std::string& user_id);
  std::optional<models::LocalUserModel> set_cloud_link(const std::string& user_id, const std::string& remote_user_id,
                                                       const std::optional<std::string>& cloud_email,
                                                       const std::optional<std::string>& cloud_refresh_token);
  std::optional<models::LocalUserModel> clear_cloud_link(const std::string& user_id);
  // The profiles whose token is stored (the remote id is not tested).
  std::vector<models::LocalUserModel> get_profiles_with_cloud_link();
  std::optional<models::LocalUserModel> get_by_remote_id(const std::string& remote_user_id);
  int count();

 private:
  struct Stored;
  std::optional<Stored> load(const std::string& user_id);
  models::LocalUserModel reveal(models::LocalUserModel row);
  std::optional<std::string> protect(const std::optional<std::string>& clear);

  DbSession& db_;
};

}  // namespace quelzo::infrastructure::repositories
