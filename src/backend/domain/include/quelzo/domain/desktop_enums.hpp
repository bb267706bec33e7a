#pragma once
// Enumerations only the desktop uses, stored as their text values.
#include <optional>
#include <string_view>

namespace quelzo {

enum class DesktopMatchStatus { IDLE, CONFIGURING, PLAYING, AWAITING_NEXT_PLAYER, FINISHED };
enum class SyncStatus { LOCAL_ONLY, PENDING_SYNC, SYNCING, SYNCED, SYNC_ERROR };

std::string_view to_string(DesktopMatchStatus status);
std::string_view to_string(SyncStatus status);
std::optional<DesktopMatchStatus> desktop_match_status_from_string(std::string_view text);
std::optional<SyncStatus> sync_status_from_string(std::string_view text);

}  // namespace quelzo
