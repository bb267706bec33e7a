#pragma once
// The match service's records kept in the local database, through the repositories.
#include <functional>
#include <memory>

#include "quelzo/application/match_store.hpp"
#include "quelzo/infrastructure/local_db.hpp"

namespace quelzo::infrastructure {

struct DbMatchStoreOptions {
  // Runs inside every commit of the store's sessions, before it completes: tests make the disk slow with it.
  std::function<void()> before_commit;
};

class DbMatchStore final : public application::MatchStore {
 public:
  explicit DbMatchStore(SessionSource sessions, DbMatchStoreOptions options = {});
  explicit DbMatchStore(std::shared_ptr<LocalDatabase> database, DbMatchStoreOptions options = {});

  std::unique_ptr<application::MatchStoreSession> open_session() override;

 private:
  SessionSource sessions_;
  DbMatchStoreOptions options_;
};

// What a process that stopped without ending its games left open: every "playing" match is finished with the points
// of its stored shots (its open round completed), and every open training session ended. Only for the one process
// that holds the data folder (DataFolderLock). Returns how many matches were closed.
int close_interrupted_matches(const SessionSource& sessions);

}  // namespace quelzo::infrastructure
