/*
 * Converts the domain enums to and from their text names and ranks the user roles. Each enum has
 * one table that is read in both directions, so the name written is also the name accepted. For an
 * unknown name the from_string functions return an empty optional, while the parse functions throw
 * ValidationError. Role comparisons rest on level alone, not on the order of the enumerators or of
 * the table.
 */
#include "quelzo/domain_kernel/enums.hpp"

#include <ostream>
#include <string>
#include <utility>

#include "quelzo/domain_kernel/enum_names.hpp"
#include "quelzo/domain_kernel/errors.hpp"

namespace quelzo::domain_kernel {
namespace {

// A new role needs an entry here, a higher count and a case in level, which would otherwise rank
// it 0 like USER.
constexpr EnumNames<UserRole, 4> USER_ROLE_NAMES{{
    {UserRole::USER, "user"},
    {UserRole::SHOOTER, "shooter"},
    {UserRole::COACH, "coach"},
    {UserRole::ADMIN, "admin"},
}};

constexpr EnumNames<GameType, 4> GAME_TYPE_NAMES{{
    {GameType::WARM_UP, "warm_up"},
    {GameType::FIRST_TO_50, "first_to_50"},
    {GameType::MAX_POINTS_TIME, "max_points_time"},
    {GameType::MAX_POINTS_SHOTS, "max_points_shots"},
}};

constexpr EnumNames<MatchMode, 2> MATCH_MODE_NAMES{{
    {MatchMode::SOLO, "solo"},
    {MatchMode::MULTIPLAYER_LOCAL, "multiplayer_local"},
}};

constexpr EnumNames<MatchStatus, 2> MATCH_STATUS_NAMES{{
    {MatchStatus::IN_PROGRESS, "in_progress"},
    {MatchStatus::COMPLETED, "completed"},
}};

constexpr EnumNames<RoundStatus, 2> ROUND_STATUS_NAMES{{
    {RoundStatus::IN_PROGRESS, "in_progress"},
    {RoundStatus::COMPLETED, "completed"},
}};

// Turns a failed lookup into an exception. enum_name serves only the message: parse_user_role on
// boss reports that 'boss' is not a valid UserRole.
template <typename Enum, std::size_t N>
Enum parse_value(const EnumNames<Enum, N>& names, std::string_view text, std::string_view enum_name) {
  if (auto value = value_of(names, text)) return *value;
  // Quotes at most 64 bytes, so a huge input cannot swell the message; a shorter or empty text is
  // quoted whole.
  throw ValidationError("'" + std::string(text.substr(0, 64)) + "' is not a valid " + std::string(enum_name));
}

}  // namespace

std::string_view to_string(UserRole role) { return name_of(USER_ROLE_NAMES, role); }
std::string_view to_string(GameType type) { return name_of(GAME_TYPE_NAMES, type); }
std::string_view to_string(MatchMode mode) { return name_of(MATCH_MODE_NAMES, mode); }
std::string_view to_string(MatchStatus status) { return name_of(MATCH_STATUS_NAMES, status); }
std::string_view to_string(RoundStatus status) { return name_of(ROUND_STATUS_NAMES, status); }

std::optional<UserRole> user_role_from_string(std::string_view text) { return value_of(USER_ROLE_NAMES, text); }
std::optional<GameType> game_type_from_string(std::string_view text) { return value_of(GAME_TYPE_NAMES, text); }
std::optional<MatchMode> match_mode_from_string(std::string_view text) { return value_of(MATCH_MODE_NAMES, text); }
std::optional<MatchStatus> match_status_from_string(std::string_view text) {
  return value_of(MATCH_STATUS_NAMES, text);
}
std::optional<RoundStatus> round_status_from_string(std::string_view text) {
  return value_of(ROUND_STATUS_NAMES, text);
}

UserRole parse_user_role(std::string_view text) { return parse_value(USER_ROLE_NAMES, text, "UserRole"); }
GameType parse_game_type(std::string_view text) { return parse_value(GAME_TYPE_NAMES, text, "GameType"); }
MatchMode parse_match_mode(std::string_view text) { return parse_value(MATCH_MODE_NAMES, text, "MatchMode"); }
MatchStatus parse_match_status(std::string_view text) {
  return parse_value(MATCH_STATUS_NAMES, text, "MatchStatus");
}
RoundStatus parse_round_status(std::string_view text) {
  return parse_value(ROUND_STATUS_NAMES, text, "RoundStatus");
}

// The ranks are written out, so reordering the enumerators does not change what a role may do.
int level(UserRole role) {
  switch (role) {
    case UserRole::USER: return 0;
    case UserRole::SHOOTER: return 1;
    case UserRole::COACH: return 2;
    case UserRole::ADMIN: return 3;
  }
  // Reached only by a value that is none of the enumerators, such as one made by a cast; it gets
  // the lowest rank.
  return 0;
}

// A role meets its own requirement and those below it: ADMIN passes for COACH (3 >= 2), SHOOTER
// does not (1 < 2).
bool has_at_least(UserRole role, UserRole required) { return level(role) >= level(required); }

bool is_time_based(GameType type) { return type == GameType::FIRST_TO_50; }

// Streaming goes through to_string, so the printed name is one that the matching parse function
// reads back.
std::ostream& operator<<(std::ostream& out, UserRole role) { return out << to_string(role); }
std::ostream& operator<<(std::ostream& out, GameType type) { return out << to_string(type); }
std::ostream& operator<<(std::ostream& out, MatchMode mode) { return out << to_string(mode); }
std::ostream& operator<<(std::ostream& out, MatchStatus status) { return out << to_string(status); }
std::ostream& operator<<(std::ostream& out, RoundStatus status) { return out << to_string(status); }

}  // namespace quelzo::domain_kernel
