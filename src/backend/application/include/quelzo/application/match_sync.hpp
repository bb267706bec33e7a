#pragma once
// The port a finished match is uploaded through. The match service calls it after its lock is released; until the
// online service is configured the default does nothing.
#include <memory>
#include <string>

namespace quelzo::application {

struct SyncCounts {
  int synced = 0;
  int failed = 0;
  int skipped = 0;

  bool operator==(const SyncCounts&) const = default;
};

// Implementations never throw for a cloud failure; a throw is a fault the caller logs and swallows.
class MatchSync {
 public:
  virtual ~MatchSync() = default;
  // Queues the match when its shooter has a cloud link; otherwise nothing.
  virtual void mark_for_sync(const std::string& match_id) = 0;
  // Uploads every finished, queued or failed match of the shooter.
  virtual SyncCounts sync_all_pending(const std::string& shooter_id) = 0;
};

class NoMatchSync final : public MatchSync {
 public:
  void mark_for_sync(const std::string&) override {}
  SyncCounts sync_all_pending(const std::string&) override { return {}; }
};

}  // namespace quelzo::application
