#pragma once
// The local shooter profiles as the routes see them. The database implements the port; each call is one session of
// its own, opened and closed inside the call.
#include <optional>
#include <string>
#include <vector>

#include "quelzo/domain_kernel/time.hpp"

namespace quelzo::application {

inline constexpr const char* DEFAULT_PROFILE_COLOR = "#3B82F6";

struct Profile {
  std::string id;
  std::string name;
  std::string avatar_color = DEFAULT_PROFILE_COLOR;
  std::optional<std::string> remote_user_id;
  std::optional<std::string> cloud_email;
  std::optional<std::string> cloud_refresh_token;  // clear; never sent to clients
  domain_kernel::DateTime created_at{};
  bool is_biathlete = false;
  double rifle_offset_x = 0.0;
  double rifle_offset_y = 0.0;
  std::optional<int> laser_cooldown_ms;  // absent: the global default

  bool has_cloud_link() const { return remote_user_id.has_value() && cloud_refresh_token.has_value(); }
  friend bool operator==(const Profile&, const Profile&) = default;
};

// An absent member leaves its value unchanged; laser_cooldown_ms present and empty clears the cooldown.
struct ProfileUpdate {
  std::optional<std::string> name;
  std::optional<std::string> avatar_color;
  std::optional<bool> is_biathlete;
  std::optional<double> rifle_offset_x;
  std::optional<double> rifle_offset_y;
  std::optional<std::optional<int>> laser_cooldown_ms;
};

class ProfileStore {
 public:
  virtual ~ProfileStore() = default;
  // Oldest first.
  virtual std::vector<Profile> all() = 0;
  virtual std::optional<Profile> get(const std::string& user_id) = 0;
  virtual Profile create(const std::string& name, const std::string& avatar_color, bool is_biathlete) = 0;
  // Absent when there is no such profile.
  virtual std::optional<Profile> update(const std::string& user_id, const ProfileUpdate& values) = 0;
  // The profile with all its data, all or nothing; false when there is none or the deletion failed.
  virtual bool remove(const std::string& user_id) = 0;
  virtual std::optional<Profile> set_cloud_link(const std::string& user_id, const std::string& remote_user_id,
                                                const std::string& cloud_email, const std::string& token) = 0;
  virtual std::optional<Profile> clear_cloud_link(const std::string& user_id) = 0;
  virtual std::optional<Profile> get_by_remote_id(const std::string& remote_user_id) = 0;
};

}  // namespace quelzo::application
