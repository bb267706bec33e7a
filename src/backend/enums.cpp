/*
 * Converts match and sync statuses to text and back. One table per enum serves both directions
 * through two shared lookup templates, so the spelling written and the spelling accepted cannot
 * drift apart.
 */
#include "backend/enums.hpp"

#include <array>
#include <utility>

namespace quelzo {
namespace {

// The array size must equal the number of rows. Too large a size would compile and leave a
// value-initialized pair with an empty name, which value_of would then match for empty text.
constexpr std::array<std::pair<DesktopMatchStatus, std::string_view>, 5> MATCH_STATUS_NAMES{{
    {DesktopMatchStatus::IDLE, "idle"},
    {DesktopMatchStatus::CONFIGURING, "configuring"},
    {DesktopMatchStatus::PLAYING, "playing"},
    {DesktopMatchStatus::AWAITING_NEXT_PLAYER, "awaiting_next_player"},
    {DesktopMatchStatus::FINISHED, "finished"},
}};

constexpr std::array<std::pair<SyncStatus, std::string_view>, 5> SYNC_STATUS_NAMES{{
    {SyncStatus::LOCAL_ONLY, "local_only"},
    {SyncStatus::PENDING_SYNC, "pending_sync"},
    {SyncStatus::SYNCING, "syncing"},
    {SyncStatus::SYNCED, "synced"},
    {SyncStatus::SYNC_ERROR, "sync_error"},
}};

// Linear search over a handful of rows. A value absent from the table gives an empty view, not an
// error, so a new enumerator needs its own row.
template <typename Enum, std::size_t N>
std::string_view name_of(const std::array<std::pair<Enum, std::string_view>, N>& names, Enum value) {
  for (const auto& [member, name] : names)
    if (member == value) return name;
  return {};
}

// Exact, case-sensitive match: "idle" is found, "IDLE" gives nullopt.
template <typename Enum, std::size_t N>
std::optional<Enum> value_of(const std::array<std::pair<Enum, std::string_view>, N>& names, std::string_view text) {
  for (const auto& [member, name] : names)
    if (name == text) return member;
  return std::nullopt;
}

}  // namespace

std::string_view to_string(DesktopMatchStatus status) { return name_of(MATCH_STATUS_NAMES, status); }
std::string_view to_string(SyncStatus status) { return name_of(SYNC_STATUS_NAMES, status); }
std::optional<DesktopMatchStatus> desktop_match_status_from_string(std::string_view text) {
  return value_of(MATCH_STATUS_NAMES, text);
}
std::optional<SyncStatus> sync_status_from_string(std::string_view text) { return value_of(SYNC_STATUS_NAMES, text); }

}  // namespace quelzo
