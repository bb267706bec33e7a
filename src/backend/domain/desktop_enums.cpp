/*
 * Holds one table per enum, pairing each value with its text, and runs both directions of
 * conversion through that table. Because writing and reading share the rows, a spelling cannot
 * differ between them. Changing a text here therefore also changes which strings are read back.
 */
#include "quelzo/domain/desktop_enums.hpp"

#include "quelzo/domain_kernel/enum_names.hpp"

namespace quelzo {
namespace {

using domain_kernel::name_of;
using domain_kernel::value_of;

// The row count is part of the type, so a new status needs both its row and a higher count.
constexpr domain_kernel::EnumNames<DesktopMatchStatus, 5> MATCH_STATUS_NAMES{{
    {DesktopMatchStatus::IDLE, "idle"},
    {DesktopMatchStatus::CONFIGURING, "configuring"},
    {DesktopMatchStatus::PLAYING, "playing"},
    {DesktopMatchStatus::AWAITING_NEXT_PLAYER, "awaiting_next_player"},
    {DesktopMatchStatus::FINISHED, "finished"},
}};

constexpr domain_kernel::EnumNames<SyncStatus, 5> SYNC_STATUS_NAMES{{
    {SyncStatus::LOCAL_ONLY, "local_only"},
    {SyncStatus::PENDING_SYNC, "pending_sync"},
    {SyncStatus::SYNCING, "syncing"},
    {SyncStatus::SYNCED, "synced"},
    {SyncStatus::SYNC_ERROR, "sync_error"},
}};

}  // namespace

std::string_view to_string(DesktopMatchStatus status) { return name_of(MATCH_STATUS_NAMES, status); }
std::string_view to_string(SyncStatus status) { return name_of(SYNC_STATUS_NAMES, status); }
// The result is optional because the text comes from outside the enum; check it before use.
std::optional<DesktopMatchStatus> desktop_match_status_from_string(std::string_view text) {
  return value_of(MATCH_STATUS_NAMES, text);
}
std::optional<SyncStatus> sync_status_from_string(std::string_view text) { return value_of(SYNC_STATUS_NAMES, text); }

}  // namespace quelzo
