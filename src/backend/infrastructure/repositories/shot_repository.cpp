/*
 * Stores shots together with the candidate frames they were detected from, and computes scores
 * from them. Incoming JSON candidates are checked and converted by parse_frame_candidates, and
 * create then writes the shot and its frames in one WriteUnit. Methods that return shots load the
 * frames in a second step through with_frames, with a ReadScope held over both queries. Scores and
 * statistics are computed by SQLite from the shots table, so they follow each insert and delete
 * without a stored total.
 */
#include "quelzo/infrastructure/repositories/shot_repository.hpp"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "quelzo/infrastructure/repositories/detail.hpp"

namespace quelzo::infrastructure::repositories {
using detail::WriteUnit;
using models::ShotFrameModel;
using models::ShotModel;

namespace {

const std::string SELECT = models::select_sql(models::SHOTS);
// The sort by frame_index gives the frames back in the order in which create received them.
const std::string SELECT_FRAMES =
    models::select_sql(models::SHOT_FRAMES) + " WHERE shot_id = ? ORDER BY frame_index ASC, rowid ASC";

// timestamp is when the shot was fired and falls back to the present time; created_at is when the
// row was made and is passed in, so that a whole batch can share it.
ShotModel new_row(const NewShot& shot, Timestamp created_at, int best_frame_index = 0) {
  ShotModel row;
  row.id = models::new_id();
  row.round_id = shot.round_id;
  row.shooter_id = shot.shooter_id;
  row.coordinates_x = shot.coordinates_x;
  row.coordinates_y = shot.coordinates_y;
  row.points = shot.points;
  row.timestamp = shot.timestamp.value_or(utc_now());
  row.created_at = created_at;
  row.best_frame_index = best_frame_index;
  return row;
}

}  // namespace

// A JSON null counts as no candidates; anything else that is not a list throws
// std::invalid_argument. One bad entry rejects the whole list, and the message names its position
// counted from 0. The order is kept, since create derives frame_index from it.
std::vector<FrameCandidate> parse_frame_candidates(const nlohmann::json& candidates) {
  std::vector<FrameCandidate> frames;
  if (candidates.is_null()) return frames;
  if (!candidates.is_array()) throw std::invalid_argument("Frame candidates must be a list");
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& item = candidates[i];
    const auto required = [&](const char* key) {
      // contains is asked before item[key], because reading a missing key from a const JSON object
      // is not defined. Whole numbers pass too: 3 is read as 3.0, while the text "3" is refused.
      if (!item.is_object() || !item.contains(key) || !item[key].is_number())
        throw std::invalid_argument(fmt::format("Frame candidate {} has no numeric \"{}\"", i, key));
      return item[key].get<double>();
    };
    // Missing and null both mean no value, but a value of another type still throws. It runs after
    // required has made sure that the item is an object.
    const auto optional = [&](const char* key) -> std::optional<double> {
      if (!item.contains(key) || item[key].is_null()) return std::nullopt;
      if (!item[key].is_number())
        throw std::invalid_argument(fmt::format("Frame candidate {} has a \"{}\" that is not a number", i, key));
      return item[key].get<double>();
    };
    FrameCandidate frame;
    frame.x = required("x");
    frame.y = required("y");
    frame.confidence = optional("confidence").value_or(0.0);
    // Rounds to the nearest whole number, halves away from zero: 12.5 becomes 13, where a plain
    // cast would give 12.
    frame.area = static_cast<int>(std::lround(optional("area").value_or(0.0)));
    frames.push_back(frame);
  }
  return frames;
}

ShotModel ShotRepository::create(const std::string& round_id, const std::string& shooter_id, double coordinates_x,
                                 double coordinates_y, int points, std::optional<Timestamp> timestamp,
                                 const std::vector<FrameCandidate>& frame_candidates, int best_frame_index,
                                 const std::optional<application::ShotTarget>& target) {
  ShotModel shot =
      new_row({round_id, shooter_id, coordinates_x, coordinates_y, points, timestamp}, utc_now(), best_frame_index);
  // The three target fields are set together or not at all, so a shot never carries a centre
  // without a radius from here.
  if (target) {
    shot.target_center_x = target->center_x;
    shot.target_center_y = target->center_y;
    shot.target_radius = target->radius;
  }
  // One unit spans the shot and its frames, with the single commit after the last frame. The shot
  // goes first because the frames refer to its id.
  WriteUnit unit(db_);
  detail::RowInsert(db_.connection(), models::SHOTS)(shot);
  if (!frame_candidates.empty()) {
    // Made once and used for all frames of the shot, instead of once per frame.
    detail::RowInsert insert_frame(db_.connection(), models::SHOT_FRAMES);
    for (std::size_t index = 0; index < frame_candidates.size(); ++index) {
      const FrameCandidate& candidate = frame_candidates[index];
      insert_frame({.id = models::new_id(),
                    .shot_id = shot.id,
                    .frame_index = static_cast<int>(index),
                    .x = candidate.x,
                    .y = candidate.y,
                    .confidence = candidate.confidence,
                    .area = candidate.area});
    }
  }
  unit.commit();
  return get_by_id(shot.id).value();
}

// Stores all shots in one unit and returns them in the order given. No frame rows are written, and
// best_frame_index stays 0. An empty list gives an empty result.
std::vector<ShotModel> ShotRepository::create_bulk(const std::vector<NewShot>& shots) {
  std::vector<std::string> ids;
  ids.reserve(shots.size());
  {
    // The inner block ends the write unit before the rows are read back below.
    WriteUnit unit(db_);
    detail::RowInsert insert(db_.connection(), models::SHOTS);
    const Timestamp created_at = utc_now();
    for (const NewShot& shot : shots) {
      const ShotModel row = new_row(shot, created_at);
      insert(row);
      ids.push_back(row.id);
    }
    unit.commit();
  }
  std::vector<ShotModel> stored;
  stored.reserve(ids.size());
  for (const auto& id : ids) stored.push_back(get_by_id(id).value());
  return stored;
}

std::vector<ShotFrameModel> ShotRepository::get_frames(const std::string& shot_id) {
  SQLite::Statement query(db_.connection(), SELECT_FRAMES);
  query.bind(1, shot_id);
  return detail::read_rows(models::SHOT_FRAMES, query);
}

std::vector<ShotModel> ShotRepository::with_frames(std::vector<ShotModel> shots) {
  if (shots.empty()) return shots;
  SQLite::Statement query(db_.connection(), SELECT_FRAMES);
  for (ShotModel& shot : shots) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // must come before the bind on each turn.
    query.reset();
    query.bind(1, shot.id);
    shot.frames = detail::read_rows(models::SHOT_FRAMES, query);
  }
  return shots;
}

std::optional<ShotModel> ShotRepository::get_by_id(const std::string& shot_id) {
  // Held until the frames are loaded, as the result is made from two queries. The other methods
  // that return shots with frames do the same.
  detail::ReadScope read(db_);
  SQLite::Statement query(db_.connection(), SELECT + " WHERE id = ?");
  query.bind(1, shot_id);
  auto rows = with_frames(detail::read_rows(models::SHOTS, query));
  if (rows.empty()) return std::nullopt;
  // rows is a local vector, and without the move its first element would be copied along with all
  // its frames.
  return std::move(rows.front());
}

std::vector<ShotModel> ShotRepository::get_all(const std::string& round_id) {
  detail::ReadScope read(db_);
  SQLite::Statement query(db_.connection(), SELECT + " WHERE round_id = ? ORDER BY timestamp ASC, rowid ASC");
  query.bind(1, round_id);
  return with_frames(detail::read_rows(models::SHOTS, query));
}

std::vector<ShotModel> ShotRepository::get_by_shooter(const std::string& shooter_id, std::optional<int> limit) {
  detail::ReadScope read(db_);
  std::string sql = SELECT + " WHERE shooter_id = ? ORDER BY timestamp DESC, rowid DESC";
  // The limit counts shots, not frames; frames are then loaded only for the shots that remain.
  if (detail::limits(limit)) sql += " LIMIT ?";
  SQLite::Statement query(db_.connection(), sql);
  query.bind(1, shooter_id);
  if (detail::limits(limit)) query.bind(2, *limit);
  return with_frames(detail::read_rows(models::SHOTS, query));
}

int ShotRepository::get_round_score(const std::string& round_id) {
  // SUM over no rows is NULL in SQL; COALESCE turns it into 0 for a round without shots.
  SQLite::Statement query(db_.connection(), "SELECT COALESCE(SUM(points), 0) FROM shots WHERE round_id = ?");
  query.bind(1, round_id);
  query.executeStep();
  return query.getColumn(0).getInt();
}

// A round without shots gives 0 in every field, so check count before reading a worst shot of 0 as
// a real one.
RoundStats ShotRepository::get_round_stats(const std::string& round_id) {
  SQLite::Statement query(db_.connection(),
                          "SELECT COUNT(*), COALESCE(SUM(points), 0), COALESCE(MAX(points), 0), "
                          "COALESCE(MIN(points), 0) FROM shots WHERE round_id = ?");
  query.bind(1, round_id);
  query.executeStep();
  RoundStats stats;
  stats.count = query.getColumn(0).getInt();
  stats.total_score = query.getColumn(1).getInt();
  stats.best_shot = query.getColumn(2).getInt();
  stats.worst_shot = query.getColumn(3).getInt();
  // The cast keeps the fraction: 10, 9 and 9 points give 28 / 3 = 9.33, where integer division
  // would give 9. The test on count avoids dividing by zero.
  stats.average_score = stats.count > 0 ? static_cast<double>(stats.total_score) / stats.count : 0.0;
  return stats;
}

// Sums the shots of all rounds of the match, including a round still in progress.
int ShotRepository::get_match_score(const std::string& match_id) {
  SQLite::Statement query(db_.connection(),
                          "SELECT COALESCE(SUM(s.points), 0) FROM shots s JOIN rounds r ON s.round_id = r.id "
                          "WHERE r.match_id = ?");
  query.bind(1, match_id);
  query.executeStep();
  return query.getColumn(0).getInt();
}

int ShotRepository::count(const std::optional<std::string>& round_id, const std::optional<std::string>& shooter_id) {
  detail::Conditions where;
  if (detail::filters(round_id)) where.add("round_id = ?", *round_id);
  if (detail::filters(shooter_id)) where.add("shooter_id = ?", *shooter_id);
  SQLite::Statement query(db_.connection(), "SELECT COUNT(*) FROM shots" + where.sql());
  where.bind(query);
  query.executeStep();
  return query.getColumn(0).getInt();
}

bool ShotRepository::remove(const std::string& shot_id) {
  WriteUnit unit(db_);
  SQLite::Statement frames(db_.connection(), "DELETE FROM shot_frames WHERE shot_id = ?");
  frames.bind(1, shot_id);
  frames.exec();
  SQLite::Statement shot(db_.connection(), "DELETE FROM shots WHERE id = ?");
  shot.bind(1, shot_id);
  // The frames are deleted first, yet only the shot decides the result: a shot without frames is
  // still removed.
  if (shot.exec() == 0) return false;
  unit.commit();
  return true;
}

// Returns the number of shots deleted, without the frames. An empty round is not a failure here:
// the unit is committed and 0 returned.
int ShotRepository::delete_by_round(const std::string& round_id) {
  WriteUnit unit(db_);
  SQLite::Statement frames(db_.connection(),
                           "DELETE FROM shot_frames WHERE shot_id IN (SELECT id FROM shots WHERE round_id = ?)");
  frames.bind(1, round_id);
  frames.exec();
  SQLite::Statement shots(db_.connection(), "DELETE FROM shots WHERE round_id = ?");
  shots.bind(1, round_id);
  const int deleted = shots.exec();
  unit.commit();
  return deleted;
}

void ShotRepository::set_sync_status(const std::vector<std::string>& ids, const std::string& sync_status) {
  detail::set_sync_status(db_, models::SHOTS, ids, sync_status);
}

}  // namespace quelzo::infrastructure::repositories
