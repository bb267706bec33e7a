/*
 * Stores the rounds of a match, from their start through completion to removal. A round is created
 * already in progress and stays so until complete stamps its end. Round numbers come from the
 * caller, and the queries for the current and the latest round rely on them for their order.
 * Changes to a single round are committed only if the row was found.
 */
#include "quelzo/infrastructure/repositories/round_repository.hpp"

#include "quelzo/infrastructure/repositories/detail.hpp"
#include "quelzo/domain_kernel/enums.hpp"

namespace quelzo::infrastructure::repositories {
using detail::WriteUnit;
using models::RoundModel;

namespace {

const std::string SELECT = models::select_sql(models::ROUNDS);

}  // namespace

RoundModel RoundRepository::create(const std::string& match_id, int round_number) {
  // Taken once, so that started_at and created_at are exactly equal.
  const Timestamp now = utc_now();
  RoundModel row;
  row.id = models::new_id();
  row.match_id = match_id;
  row.round_number = round_number;
  row.status = std::string(domain_kernel::to_string(domain_kernel::RoundStatus::IN_PROGRESS));
  row.started_at = now;
  row.created_at = now;
  WriteUnit unit(db_);
  detail::RowInsert(db_.connection(), models::ROUNDS)(row);
  unit.commit();
  return get_by_id(row.id).value();
}

std::optional<RoundModel> RoundRepository::get_by_id(const std::string& round_id) {
  SQLite::Statement query(db_.connection(), SELECT + " WHERE id = ?");
  query.bind(1, round_id);
  return detail::read_first(models::ROUNDS, query);
}

std::vector<RoundModel> RoundRepository::get_all(const std::string& match_id) {
  SQLite::Statement query(db_.connection(), SELECT + " WHERE match_id = ? ORDER BY round_number ASC");
  query.bind(1, match_id);
  return detail::read_rows(models::ROUNDS, query);
}

// Considers only rounds still in progress and takes the highest number if several are open. With
// rounds 1 and 2 completed there is no current round, while get_latest returns round 2.
std::optional<RoundModel> RoundRepository::get_current(const std::string& match_id) {
  SQLite::Statement query(db_.connection(),
                          SELECT + " WHERE match_id = ? AND status = ? ORDER BY round_number DESC LIMIT 1");
  query.bind(1, match_id);
  query.bind(2, std::string(domain_kernel::to_string(domain_kernel::RoundStatus::IN_PROGRESS)));
  return detail::read_first(models::ROUNDS, query);
}

// Ignores the status, so the result may be a completed round.
std::optional<RoundModel> RoundRepository::get_latest(const std::string& match_id) {
  SQLite::Statement query(db_.connection(), SELECT + " WHERE match_id = ? ORDER BY round_number DESC LIMIT 1");
  query.bind(1, match_id);
  return detail::read_first(models::ROUNDS, query);
}

// The present status is not looked at: completing a round again succeeds and moves ended_at to the
// new time.
std::optional<RoundModel> RoundRepository::complete(const std::string& round_id) {
  WriteUnit unit(db_);
  SQLite::Statement write(db_.connection(), "UPDATE rounds SET status = ?, ended_at = ? WHERE id = ?");
  write.bind(1, std::string(domain_kernel::to_string(domain_kernel::RoundStatus::COMPLETED)));
  write.bind(2, format_db_time(utc_now()));
  write.bind(3, round_id);
  if (write.exec() == 0) return std::nullopt;
  unit.commit();
  return get_by_id(round_id);
}

bool RoundRepository::remove(const std::string& round_id) {
  WriteUnit unit(db_);
  const auto run = [&](const char* sql) {
    SQLite::Statement statement(db_.connection(), sql);
    statement.bind(1, round_id);
    return statement.exec();
  };
  // Frames are found through the shots and therefore have to go before them. The numbered ?1 lets
  // run bind the same single parameter in each statement.
  run("DELETE FROM shot_frames WHERE shot_id IN (SELECT id FROM shots WHERE round_id = ?1)");
  run("DELETE FROM shots WHERE round_id = ?1");
  if (run("DELETE FROM rounds WHERE id = ?1") == 0) return false;
  unit.commit();
  return true;
}

int RoundRepository::count(const std::string& match_id) {
  SQLite::Statement query(db_.connection(), "SELECT COUNT(*) FROM rounds WHERE match_id = ?");
  query.bind(1, match_id);
  query.executeStep();
  return query.getColumn(0).getInt();
}

// Takes many ids in one call and reports nothing back, unlike the update methods that return the
// changed row.
void RoundRepository::set_sync_status(const std::vector<std::string>& ids, const std::string& sync_status) {
  detail::set_sync_status(db_, models::ROUNDS, ids, sync_status);
}

}  // namespace quelzo::infrastructure::repositories
