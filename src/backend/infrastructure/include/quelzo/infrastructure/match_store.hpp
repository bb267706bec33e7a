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

}  // namespace quelzo::infrastructure
