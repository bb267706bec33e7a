/*
 * Pins the stored text of two enums in both directions: a listed member must print as its string
 * and that string must read back as the member, while near misses must give an empty optional.
 */
#include "quelzo/domain/desktop_enums.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelzo {
namespace {

TEST(DesktopEnumText, EveryMemberRoundTripsThroughItsStoredValue) {
  const std::vector<std::pair<DesktopMatchStatus, std::string>> statuses{
      {DesktopMatchStatus::IDLE, "idle"},
      {DesktopMatchStatus::CONFIGURING, "configuring"},
      {DesktopMatchStatus::PLAYING, "playing"},
      {DesktopMatchStatus::AWAITING_NEXT_PLAYER, "awaiting_next_player"},
      {DesktopMatchStatus::FINISHED, "finished"},
  };
  // A literal text on one side catches a spelling changed in both converters at once, which a bare
  // round trip would let through.
  for (const auto& [member, text] : statuses) {
    EXPECT_EQ(to_string(member), text);
    EXPECT_EQ(desktop_match_status_from_string(text), member) << text;
  }
  const std::vector<std::pair<SyncStatus, std::string>> syncs{
      {SyncStatus::LOCAL_ONLY, "local_only"}, {SyncStatus::PENDING_SYNC, "pending_sync"},
      {SyncStatus::SYNCING, "syncing"},       {SyncStatus::SYNCED, "synced"},
      {SyncStatus::SYNC_ERROR, "sync_error"},
  };
  for (const auto& [member, text] : syncs) {
    EXPECT_EQ(to_string(member), text);
    EXPECT_EQ(sync_status_from_string(text), member) << text;
  }
}

TEST(DesktopEnumText, OnlyExactValuesAreRead) {
  for (const std::string text : {"", "IDLE", "idle ", "Playing", "in_progress"})
    EXPECT_EQ(desktop_match_status_from_string(text), std::nullopt) << text;
  // Case, stray blanks and a mere prefix such as "sync" all count as a mismatch, so reading
  // neither trims nor folds nor completes.
  for (const std::string text : {"", "SYNCED", " synced", "sync"})
    EXPECT_EQ(sync_status_from_string(text), std::nullopt) << text;
}

}  // namespace
}  // namespace quelzo
