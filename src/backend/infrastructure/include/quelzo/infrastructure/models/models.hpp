#pragma once
// The row classes of the seven tables and their conversions to and from the shared kernel's entities. Rows hold the
// stored values as they are (status and type columns as text); a member's default is what a new row stores. Each
// table's columns are described over these members in tables.hpp; the repositories build and read the rows.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quelzo/domain/desktop_enums.hpp"
#include "quelzo/infrastructure/local_db.hpp"
#include "quelzo/domain_kernel/entities/app_session.hpp"
#include "quelzo/domain_kernel/entities/match.hpp"
#include "quelzo/domain_kernel/entities/round.hpp"
#include "quelzo/domain_kernel/entities/shot.hpp"

namespace quelzo::infrastructure::models {

inline constexpr const char* DEFAULT_AVATAR_COLOR = "#3B82F6";
inline constexpr const char* EMPTY_TARGET_CONFIG_JSON = "{}";

// Table local_users: a profile on this device, optionally linked to an online account.
struct LocalUserModel {
  std::string id;
  std::string name;
  std::string avatar_color = DEFAULT_AVATAR_COLOR;
  std::optional<std::string> remote_user_id;
  std::optional<std::string> cloud_email;
  std::optional<std::string> cloud_refresh_token;  // the clear token; the table holds it protected
  Timestamp created_at{};
  bool is_biathlete = false;
  double rifle_offset_x = 0.0;
  double rifle_offset_y = 0.0;
  std::optional<int> laser_cooldown_ms;  // absent: the global default

  bool has_cloud_link() const { return remote_user_id.has_value() && cloud_refresh_token.has_value(); }

  friend bool operator==(const LocalUserModel&, const LocalUserModel&) = default;
};

// Table training_sessions: one sitting of one shooter, holding matches.
struct TrainingSessionModel {
  std::string id;
  std::string shooter_id;
  std::optional<std::string> coach_id;
  Timestamp date_start{};
  std::optional<Timestamp> date_end;
  std::string target_config_json = EMPTY_TARGET_CONFIG_JSON;
  std::string sync_status{to_string(SyncStatus::LOCAL_ONLY)};
  Timestamp created_at{};

  domain_kernel::TrainingSession to_domain() const;
  static TrainingSessionModel from_domain(const domain_kernel::TrainingSession& session,
                                          std::string target_config_json = EMPTY_TARGET_CONFIG_JSON,
                                          SyncStatus sync_status = SyncStatus::LOCAL_ONLY,
                                          std::optional<std::string> coach_id = std::nullopt);

  friend bool operator==(const TrainingSessionModel&, const TrainingSessionModel&) = default;
};

// Table multi_matches: the grouping of the per-player matches of one multi-player game.
struct MultiMatchModel {
  std::string id;
  std::string game_type;
  int nb_rounds = 1;
  std::string player_order_json = "[]";
  std::optional<std::string> winner_id;
  Timestamp created_at{};

  // The parsed player_order_json; empty when it does not hold an array of texts.
  std::vector<std::string> player_order() const;

  friend bool operator==(const MultiMatchModel&, const MultiMatchModel&) = default;
};

// Table matches: one game inside a training session.
struct MatchModel {
  std::string id;
  std::string training_session_id;
  std::string game_type;
  std::string mode = "solo";
  int nb_rounds = 1;
  std::string status{to_string(DesktopMatchStatus::IDLE)};
  std::optional<int> final_score;
  std::optional<int> final_time;  // centiseconds
  bool is_challenge = false;
  std::string sync_status{to_string(SyncStatus::LOCAL_ONLY)};
  Timestamp created_at{};
  std::optional<std::string> multi_match_id;
  std::optional<std::string> player_id;
  std::optional<int> player_position;

  // Throws domain_kernel::ValidationError for a game type or mode that is not a value of its enumeration.
  domain_kernel::Match to_domain() const;
  static MatchModel from_domain(const domain_kernel::Match& match, SyncStatus sync_status = SyncStatus::LOCAL_ONLY,
                                std::optional<DesktopMatchStatus> desktop_status = std::nullopt);

  friend bool operator==(const MatchModel&, const MatchModel&) = default;
};

// Table rounds: one series of shots in a match.
struct RoundModel {
  std::string id;
  std::string match_id;
  int round_number = 1;
  std::string status = "in_progress";
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> ended_at;
  std::string sync_status{to_string(SyncStatus::LOCAL_ONLY)};
  Timestamp created_at{};

  domain_kernel::Round to_domain() const;
  static RoundModel from_domain(const domain_kernel::Round& round, SyncStatus sync_status = SyncStatus::LOCAL_ONLY);

  friend bool operator==(const RoundModel&, const RoundModel&) = default;
};

// Table shot_frames: one frame in which a shot's laser spot was seen.
struct ShotFrameModel {
  std::string id;
  std::string shot_id;
  int frame_index = 0;
  double x = 0.0;
  double y = 0.0;
  double confidence = 0.0;
  int area = 0;

  // {frame_index, x, y, confidence, area}, the frame as the HTTP API shows it.
  nlohmann::ordered_json to_dict() const;

  friend bool operator==(const ShotFrameModel&, const ShotFrameModel&) = default;
};

// Table shots: one detected and scored shot, with its frames in ascending frame_index.
struct ShotModel {
  std::string id;
  std::string round_id;
  std::string shooter_id;
  double coordinates_x = 0.0;
  double coordinates_y = 0.0;
  int points = 0;
  Timestamp timestamp{};
  std::string sync_status{to_string(SyncStatus::LOCAL_ONLY)};
  Timestamp created_at{};
  int best_frame_index = 0;
  // The target it was scored against, in pixels; absent on rows stored before it was kept.
  std::optional<int> target_center_x = std::nullopt;
  std::optional<int> target_center_y = std::nullopt;
  std::optional<int> target_radius = std::nullopt;
  std::vector<ShotFrameModel> frames;

  domain_kernel::Shot to_domain() const;
  // A shot without shooter gets the empty shooter id, which the foreign key refuses at insert.
  static ShotModel from_domain(const domain_kernel::Shot& shot, SyncStatus sync_status = SyncStatus::LOCAL_ONLY);

  friend bool operator==(const ShotModel&, const ShotModel&) = default;
};

// A new random version 4 id in its stored form.
std::string new_id();

}  // namespace quelzo::infrastructure::models
