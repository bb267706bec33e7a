/*
 * Pins the text form of each enumeration and the order of the user roles. Each enumeration has one
 * exact text per member and two ways back from it: the from_string functions return an empty
 * optional for unknown text, and the parse functions throw ValidationError. The shared helper
 * expect_round_trips sends every member through both. The texts are a contract with whatever
 * stores or sends them, so renaming one has to fail here.
 */
#include "quelzo/domain_kernel/enums.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "quelzo/domain_kernel/errors.hpp"

namespace quelzo::domain_kernel {
namespace {

// Works for any enumeration that has a member array and a to_string overload. Each member goes to
// text and back through both readers, and the texts are collected on the way.
template <typename Enum, std::size_t N, typename FromString, typename Parse>
void expect_round_trips(const std::array<Enum, N>& members, const std::set<std::string>& expected_values,
                        FromString from_string, Parse parse) {
  std::set<std::string> values;
  for (Enum member : members) {
    const std::string text(to_string(member));
    SCOPED_TRACE(text);
    values.insert(text);
    EXPECT_EQ(from_string(text), member);
    EXPECT_EQ(parse(text), member);
  }
  // Comparing the whole set catches a changed or missing text, and also two members that share
  // one, since the set would then be too small.
  EXPECT_EQ(values, expected_values);
}

TEST(EnumText, EveryMemberRoundTripsThroughItsValue) {
  expect_round_trips(ALL_USER_ROLES, {"user", "shooter", "coach", "admin"}, user_role_from_string, parse_user_role);
  expect_round_trips(ALL_GAME_TYPES, {"warm_up", "first_to_50", "max_points_time", "max_points_shots"},
                     game_type_from_string, parse_game_type);
  expect_round_trips(ALL_MATCH_MODES, {"solo", "multiplayer_local"}, match_mode_from_string, parse_match_mode);
  expect_round_trips(ALL_MATCH_STATUSES, {"in_progress", "completed"}, match_status_from_string, parse_match_status);
  expect_round_trips(ALL_ROUND_STATUSES, {"in_progress", "completed"}, round_status_from_string, parse_round_status);
}

TEST(EnumText, ValuesMatchTheirMembers) {
  EXPECT_EQ(to_string(GameType::FIRST_TO_50), "first_to_50");
  EXPECT_EQ(to_string(MatchMode::MULTIPLAYER_LOCAL), "multiplayer_local");
  EXPECT_EQ(to_string(UserRole::COACH), "coach");
  EXPECT_EQ(to_string(MatchStatus::COMPLETED), "completed");
  EXPECT_EQ(to_string(RoundStatus::IN_PROGRESS), "in_progress");
}

TEST(EnumText, UnknownTextIsRefused) {
  // Member names, other cases and padded text are not values.
  for (const char* text : {"", "WARM_UP", "Warm_up", " warm_up", "warm_up ", "first_to_100", "finished"}) {
    SCOPED_TRACE(text);
    // Both readers must agree on what is unknown: one reports it as an empty optional, the other
    // by throwing.
    EXPECT_FALSE(game_type_from_string(text).has_value());
    EXPECT_THROW(parse_game_type(text), ValidationError);
  }
  EXPECT_FALSE(match_status_from_string("finished").has_value());
  EXPECT_FALSE(user_role_from_string("superuser").has_value());
  EXPECT_FALSE(match_mode_from_string("multiplayer").has_value());
  EXPECT_FALSE(round_status_from_string("done").has_value());
}

TEST(EnumText, ParseFailureNamesTextAndEnumeration) {
  try {
    parse_game_type("first_to_100");
    FAIL() << "parse accepted an unknown game type";
  } catch (const ValidationError& error) {
    // The message quotes the refused text and gives the C++ name of the enumeration, so a reader
    // of the error can tell which field was wrong.
    EXPECT_STREQ(error.what(), "'first_to_100' is not a valid GameType");
  }
  EXPECT_THROW(parse_match_mode("duel"), ValidationError);
  EXPECT_THROW(parse_match_status("finished"), ValidationError);
  EXPECT_THROW(parse_round_status(""), ValidationError);
  EXPECT_THROW(parse_user_role("root"), ValidationError);
}

TEST(UserRoles, LevelsAndAtLeast) {
  const std::pair<UserRole, int> levels[] = {
      {UserRole::USER, 0}, {UserRole::SHOOTER, 1}, {UserRole::COACH, 2}, {UserRole::ADMIN, 3}};
  for (const auto& [role, expected] : levels) EXPECT_EQ(level(role), expected) << role;
  // All 16 pairs are compared with the plain order of the levels, including each role against
  // itself, which must hold.
  for (const auto& [role, role_level] : levels)
    for (const auto& [required, required_level] : levels)
      EXPECT_EQ(has_at_least(role, required), role_level >= required_level) << role << " vs " << required;
  EXPECT_TRUE(has_at_least(UserRole::COACH, UserRole::SHOOTER));
  EXPECT_FALSE(has_at_least(UserRole::SHOOTER, UserRole::COACH));
}

TEST(GameTypes, OnlyFirstTo50IsDecidedByTime) {
  // The expectation comes from the member itself, so a game type added later counts as not
  // time-based until this line is changed.
  for (GameType type : ALL_GAME_TYPES) EXPECT_EQ(is_time_based(type), type == GameType::FIRST_TO_50) << type;
}

}  // namespace
}  // namespace quelzo::domain_kernel
