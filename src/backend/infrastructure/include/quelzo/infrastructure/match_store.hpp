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
  // Sessions on that database; on the process-wide one (get_db) when null.
  explicit DbMatchStore(std::shared_ptr<LocalDatabase> database = nullptr, DbMatchStoreOptions options = {});

  std::unique_ptr<application::MatchStoreSession> open_session() override;

 private:
  std::shared_ptr<LocalDatabase> database_;
  DbMatchStoreOptions options_;
};

}  // namespace quelzo::infrastructure
