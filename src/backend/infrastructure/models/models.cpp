/*
 * Translates between database rows, which hold ids and enum values as text, and the domain's typed
 * objects. Going to the domain parses that text, so a malformed id surfaces there and not when the
 * row is read; going back writes it out again. The trip is not lossless: columns the domain does
 * not know, such as the sync status, are given by the caller or keep the row's defaults, and some
 * states fold together.
 */
#include "quelzo/infrastructure/models/models.hpp"

#include "quelzo/domain_kernel/enums.hpp"
#include "quelzo/domain_kernel/uuid.hpp"

namespace quelzo::infrastructure::models {
namespace dk = quelzo::domain_kernel;

namespace {

// Only a missing value gives an absent id; text that is present goes to the parser, even if empty.
std::optional<dk::Uuid> optional_uuid(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return dk::Uuid::parse(*text);
}

}  // namespace

std::string new_id() { return dk::Uuid::generate().to_string(); }

// --- Training sessions ---------------------------------------------------------------------------------------------

dk::TrainingSession TrainingSessionModel::to_domain() const {
  // The coach, the target configuration and the sync status have no place in the domain object and
  // are dropped.
  return dk::TrainingSession(dk::Uuid::parse(shooter_id),
                             {.id = dk::Uuid::parse(id), .date_start = date_start, .date_end = date_end});
}

TrainingSessionModel TrainingSessionModel::from_domain(const dk::TrainingSession& session,
                                                       std::string target_config_json, SyncStatus sync_status,
                                                       std::optional<std::string> coach_id) {
  TrainingSessionModel row;
  row.id = session.id().to_string();
  row.shooter_id = session.shooter_id().to_string();
  row.coach_id = std::move(coach_id);
  row.date_start = session.date_start();
  row.date_end = session.date_end();
  row.target_config_json = std::move(target_config_json);
  row.sync_status = std::string(to_string(sync_status));
  // The moment the row is built, not the session's start: converting the same session again gives
  // another value.
  row.created_at = utc_now();
  return row;
}

// --- Multi-matches -------------------------------------------------------------------------------------------------

std::vector<std::string> MultiMatchModel::player_order() const {
  // With exceptions off, malformed text gives a discarded value, which is not an array and so ends
  // as an empty list.
  const auto parsed = nlohmann::json::parse(player_order_json, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> ids;
  if (!parsed.is_array()) return ids;
  for (const auto& item : parsed) {
    // One wrong item empties the whole list: ["a", 7] gives no players, not just "a", since a
    // shortened order would shift everyone's turn.
    if (!item.is_string()) return {};
    ids.push_back(item.get<std::string>());
  }
  return ids;
}

// --- Matches -------------------------------------------------------------------------------------------------------

dk::Match MatchModel::to_domain() const {
  // Only FINISHED becomes COMPLETED; every other desktop status reads as IN_PROGRESS. A missing
  // score becomes 0.
  return dk::Match(dk::Uuid::parse(training_session_id), dk::parse_game_type(game_type),
                   {.id = dk::Uuid::parse(id),
                    .mode = dk::parse_match_mode(mode),
                    .nb_rounds = nb_rounds,
                    .status = status == to_string(DesktopMatchStatus::FINISHED) ? dk::MatchStatus::COMPLETED
                                                                                  : dk::MatchStatus::IN_PROGRESS,
                    .final_score = final_score.value_or(0),
                    .final_time = final_time,
                    .is_challenge = is_challenge,
                    .created_at = created_at});
}

// The multi-match and player columns are not set here: a caller that needs them fills them in
// afterwards.
MatchModel MatchModel::from_domain(const dk::Match& match, SyncStatus sync_status,
                                   std::optional<DesktopMatchStatus> desktop_status) {
  MatchModel row;
  row.id = match.id().to_string();
  row.training_session_id = match.training_session_id().to_string();
  row.game_type = std::string(dk::to_string(match.game_type()));
  row.mode = std::string(dk::to_string(match.mode()));
  row.nb_rounds = match.nb_rounds();
  // A status given by the caller wins, even over a completed match. Without one, a match not
  // completed becomes IDLE, so a row that was 'playing' does not come back as such after a trip
  // through the domain.
  const DesktopMatchStatus status =
      desktop_status.value_or(match.is_completed() ? DesktopMatchStatus::FINISHED : DesktopMatchStatus::IDLE);
  row.status = std::string(to_string(status));
  // A score of 0 is left unset, and to_domain reads it back as 0; in the row, "no score yet" and
  // "scored nothing" look the same.
  if (match.final_score() > 0) row.final_score = match.final_score();
  row.final_time = match.final_time();
  row.is_challenge = match.is_challenge();
  row.sync_status = std::string(to_string(sync_status));
  row.created_at = match.created_at();
  return row;
}

// --- Rounds --------------------------------------------------------------------------------------------------------

dk::Round RoundModel::to_domain() const {
  // A round without a start time takes the row's creation time, as the domain is always given one.
  return dk::Round(dk::Uuid::parse(match_id), round_number,
                   {.id = dk::Uuid::parse(id),
                    .status = dk::parse_round_status(status),
                    .started_at = started_at.value_or(created_at),
                    .ended_at = ended_at});
}

// The reverse always stores a start time, so a fallback taken in to_domain becomes permanent once
// written back.
RoundModel RoundModel::from_domain(const dk::Round& round, SyncStatus sync_status) {
  RoundModel row;
  row.id = round.id().to_string();
  row.match_id = round.match_id().to_string();
  row.round_number = round.round_number();
  row.status = std::string(dk::to_string(round.status()));
  row.started_at = round.started_at();
  row.ended_at = round.ended_at();
  row.sync_status = std::string(to_string(sync_status));
  row.created_at = utc_now();
  return row;
}

// --- Shots ---------------------------------------------------------------------------------------------------------

nlohmann::ordered_json ShotFrameModel::to_dict() const {
  // The ordered JSON type keeps the keys in the order written here; the plain one would sort them.
  return {{"frame_index", frame_index}, {"x", x}, {"y", y}, {"confidence", confidence}, {"area", area}};
}

// An empty shooter_id stands for "no shooter" and must be caught before parsing, as it is not a
// UUID. Frames and the best frame's index are not carried over.
dk::Shot ShotModel::to_domain() const {
  return dk::Shot(dk::Uuid::parse(round_id), dk::Coordinates{coordinates_x, coordinates_y}, points,
                  {.id = dk::Uuid::parse(id),
                   .shooter_id = shooter_id.empty() ? std::nullopt : optional_uuid(shooter_id),
                   .timestamp = timestamp});
}

ShotModel ShotModel::from_domain(const dk::Shot& shot, SyncStatus sync_status) {
  ShotModel row;
  row.id = shot.id().to_string();
  row.round_id = shot.round_id().to_string();
  // Writes the empty text that to_domain reads back as no shooter.
  row.shooter_id = shot.shooter_id() ? shot.shooter_id()->to_string() : std::string();
  row.coordinates_x = shot.coordinates().x;
  row.coordinates_y = shot.coordinates().y;
  row.points = shot.points();
  row.timestamp = shot.timestamp();
  row.sync_status = std::string(to_string(sync_status));
  row.created_at = utc_now();
  return row;
}

}  // namespace quelzo::infrastructure::models
