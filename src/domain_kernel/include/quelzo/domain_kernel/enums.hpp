#pragma once
// Enumerations shared with the online service. Each member's text value is what is stored and sent over the wire.
#include <array>
#include <iosfwd>
#include <optional>
#include <string_view>

namespace quelzo::domain_kernel {

enum class UserRole { USER, SHOOTER, COACH, ADMIN };
enum class GameType { WARM_UP, FIRST_TO_50, MAX_POINTS_TIME, MAX_POINTS_SHOTS };
enum class MatchMode { SOLO, MULTIPLAYER_LOCAL };
enum class MatchStatus { IN_PROGRESS, COMPLETED };
enum class RoundStatus { IN_PROGRESS, COMPLETED };

inline constexpr std::array ALL_USER_ROLES{UserRole::USER, UserRole::SHOOTER, UserRole::COACH, UserRole::ADMIN};
inline constexpr std::array ALL_GAME_TYPES{GameType::WARM_UP, GameType::FIRST_TO_50, GameType::MAX_POINTS_TIME,
                                           GameType::MAX_POINTS_SHOTS};
inline constexpr std::array ALL_MATCH_MODES{MatchMode::SOLO, MatchMode::MULTIPLAYER_LOCAL};
inline constexpr std::array ALL_MATCH_STATUSES{MatchStatus::IN_PROGRESS, MatchStatus::COMPLETED};
inline constexpr std::array ALL_ROUND_STATUSES{RoundStatus::IN_PROGRESS, RoundStatus::COMPLETED};

std::string_view to_string(UserRole role);
std::string_view to_string(GameType type);
std::string_view to_string(MatchMode mode);
std::string_view to_string(MatchStatus status);
std::string_view to_string(RoundStatus status);

// Absent for a text that is not exactly one of the values.
std::optional<UserRole> user_role_from_string(std::string_view text);
std::optional<GameType> game_type_from_string(std::string_view text);
std::optional<MatchMode> match_mode_from_string(std::string_view text);
std::optional<MatchStatus> match_status_from_string(std::string_view text);
std::optional<RoundStatus> round_status_from_string(std::string_view text);

// Same, but a text that is not a value throws ValidationError ("'<text>' is not a valid GameType").
UserRole parse_user_role(std::string_view text);
GameType parse_game_type(std::string_view text);
MatchMode parse_match_mode(std::string_view text);
MatchStatus parse_match_status(std::string_view text);
RoundStatus parse_round_status(std::string_view text);

// USER 0, SHOOTER 1, COACH 2, ADMIN 3.
int level(UserRole role);
bool has_at_least(UserRole role, UserRole required);

// FIRST_TO_50 is the only game whose result is a time (centiseconds, lower is better); the others rank by score.
bool is_time_based(GameType type);

std::ostream& operator<<(std::ostream& out, UserRole role);
std::ostream& operator<<(std::ostream& out, GameType type);
std::ostream& operator<<(std::ostream& out, MatchMode mode);
std::ostream& operator<<(std::ostream& out, MatchStatus status);
std::ostream& operator<<(std::ostream& out, RoundStatus status);

}  // namespace quelzo::domain_kernel
