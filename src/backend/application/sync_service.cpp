/*
 * Uploads locally stored matches to the remote backend and records in each match's sync status how
 * that went. A local match is first marked as pending, then an upload passes a chain of local and
 * network checks, sends session, match, rounds and shots in that order, and ends as synced or as
 * an error. Pending and failed results keep the reason a match has not gone through. The public
 * calls take the mutex, and the helpers that read or write records rely on it being held already.
 */
#include "quelzo/application/sync_service.hpp"

#include <exception>
#include <stdexcept>

#include "quelzo/domain/desktop_enums.hpp"
#include "quelzo/domain/referee.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::application {

namespace {

logging::Logger log() {
  static const auto logger = logging::get_logger("application.sync_service");
  return logger;
}

const std::string MULTIPLAYER_LOCAL = "multiplayer_local";
const std::string FINISHED{to_string(DesktopMatchStatus::FINISHED)};
const std::string LOCAL_ONLY{to_string(SyncStatus::LOCAL_ONLY)};
const std::string PENDING_SYNC{to_string(SyncStatus::PENDING_SYNC)};
const std::string SYNCING{to_string(SyncStatus::SYNCING)};
const std::string SYNCED{to_string(SyncStatus::SYNCED)};
const std::string SYNC_ERROR{to_string(SyncStatus::SYNC_ERROR)};

// The warm-up is free shooting: it never leaves this machine.
bool uploaded(const SyncMatchRecord& match) {
  // A game type that is not recognised counts as uploadable; only a known, unranked one is held
  // back.
  const auto game = domain_kernel::game_type_from_string(match.game_type);
  return !game || domain::is_ranked(*game);
}

// An answer that was not a success: the upload stops there.
struct RequestRefused {};

}  // namespace

SyncService::SyncService(RecordsFactory records, std::shared_ptr<RemoteAuthManager> auth,
                         std::shared_ptr<OnlineService> service)
    : factory_(std::move(records)), auth_(std::move(auth)), service_(std::move(service)) {}

// Opens the records on first use and keeps them. Callers hold mutex_, so the opening and the
// clean-up below run once and are not raced by an upload.
SyncRecords& SyncService::records() {
  if (records_) return *records_;
  records_ = factory_();
  // An upload of this process is never under way here, so a match still "syncing" was left by an earlier process
  // that ended during its upload; as "sync_error" it is tried again instead of never.
  for (const auto& match_id : records_->matches_syncing()) {
    records_->set_match_sync_status(match_id, SYNC_ERROR);
    log()->warn("Match {} was left syncing by an earlier run, marked as sync_error", match_id);
  }
  return *records_;
}

// Finds whose cloud account a match belongs to: the match's own player in local multiplayer, the
// session's shooter otherwise. The session must exist in both cases. log_missing is off where a
// missing profile is just a reason to do nothing.
std::optional<SyncService::Shooter> SyncService::find_shooter(const SyncMatchRecord& match, bool log_missing) {
  auto& db = records();
  const auto session_shooter = db.session_shooter(match.training_session_id);
  if (!session_shooter) {
    if (log_missing) log()->warn("Session not found for match: {}", match.id);
    return std::nullopt;
  }
  std::string profile_id = *session_shooter;
  if (match.mode == MULTIPLAYER_LOCAL) {
    if (!match.player_id) {
      if (log_missing) log()->warn("MULTI_LOCAL match {} has no player_id", match.id);
      return std::nullopt;
    }
    profile_id = *match.player_id;
  }
  auto profile = db.profile(profile_id);
  if (!profile) {
    if (log_missing)
      log()->warn("{} not found: {}", match.mode == MULTIPLAYER_LOCAL ? "Player" : "Shooter", profile_id);
    return std::nullopt;
  }
  return Shooter{std::move(*profile), match.training_session_id};
}

// Moves a match from local-only to pending, without any network call. Any other status is left
// alone, so a match already synced or in error is not put back to pending.
void SyncService::mark_for_sync(const std::string& match_id) {
  std::lock_guard lock(mutex_);
  auto& db = records();
  const auto match = db.match(match_id);
  if (!match || match->sync_status != LOCAL_ONLY || !uploaded(*match)) return;
  const auto shooter = find_shooter(*match, false);
  if (!shooter || !shooter->profile.has_cloud_link()) return;
  db.set_match_sync_status(match_id, PENDING_SYNC);
  log()->debug("Marked match {} for sync", match_id);
}

// Tries the shooter's matches one after another under a single lock, so other sync calls wait
// until the whole run is over. A match that is merely skipped counts as failed too: of three
// matches with one skipped, the result is synced=2, failed=1.
SyncCounts SyncService::sync_all_pending(const std::string& shooter_id) {
  std::lock_guard lock(mutex_);
  auto& db = records();
  const auto profile = db.profile(shooter_id);
  if (!profile || !profile->has_cloud_link()) {
    log()->debug("Shooter {} has no RizizOdad, skipping sync", shooter_id);
    return {};
  }
  SyncCounts counts;
  // Shared by the matches of this run, so an unreachable backend or a refused token is checked
  // once and not again for each match. It is new on every call, so the next run tries afresh.
  KnownFailures known;
  for (const auto& match_id : db.matches_to_sync(shooter_id)) {
    if (sync_locked(match_id, known))
      ++counts.synced;
    else
      ++counts.failed;
  }
  log()->info("Sync results for shooter {}: synced={}, failed={}", shooter_id, counts.synced, counts.failed);
  return counts;
}

// The match's present sync status is not looked at, so the caller decides which match is worth
// sending.
bool SyncService::sync_match(const std::string& match_id) {
  std::lock_guard lock(mutex_);
  KnownFailures known;
  return sync_locked(match_id, known);
}

// True only for a successful answer: a refusal, a failed connection and a missing configuration
// all read as not accepted, the last without sending a request.
bool SyncService::token_accepted(const std::string& token) {
  if (!auth_->is_configured()) return false;
  return service_
      ->send({.method = "GET",
              .base_url = auth_->backend_url(),
              .path = "/api/users/me",
              .headers = RemoteAuthManager::get_auth_headers_for_token(token),
              .timeout = auth_->timeouts().token_check})
      .ok();
}

// Expects mutex_ to be held. Local checks come before network ones, so a match that cannot be sent
// costs no request. True means fully uploaded; the early exits either leave the status alone or
// set it to pending.
bool SyncService::sync_locked(const std::string& match_id, KnownFailures& known) {
  auto& db = records();
  const auto match = db.match(match_id);
  if (!match) {
    log()->warn("Match not found: {}", match_id);
    return false;
  }
  if (!uploaded(*match)) {
    log()->debug("Match {} is a warm-up, not uploaded", match_id);
    return false;
  }
  const auto shooter = find_shooter(*match, true);
  if (!shooter) return false;
  const auto& profile = shooter->profile;
  if (!profile.has_cloud_link()) {
    log()->debug("Shooter {} has no RizizOdad, skipping sync", profile.name);
    return false;
  }
  // The left side is tested first, so once the backend was found unreachable, later matches in the
  // run skip the probe and go straight to pending.
  if (known.unreachable || !auth_->can_reach_backend()) {
    known.unreachable = true;
    log()->warn("Backend unreachable, marking as pending");
    db.set_match_sync_status(match_id, PENDING_SYNC);
    return false;
  }
  // Absent and empty credentials are treated alike. Passing this check is what makes it valid to
  // dereference the token below, and the token and remote user id in upload.
  if (profile.token.value_or("").empty() || profile.remote_user_id.value_or("").empty()) {
    log()->warn("Missing credentials for shooter {}", profile.name);
    return false;
  }
  if (known.refused_tokens.contains(*profile.token) || !token_accepted(*profile.token)) {
    known.refused_tokens.insert(*profile.token);
    log()->warn("Token expired for shooter {}, marking as pending", profile.name);
    db.set_match_sync_status(match_id, PENDING_SYNC);
    return false;
  }
  // Written before the first request, so a process that ends midway leaves a trace that records()
  // turns into an error on the next start.
  db.set_match_sync_status(match_id, SYNCING);

  // Filled by upload as rows are accepted and kept outside the try block, so an upload that breaks
  // off still leaves its progress here.
  UploadMarks marks;
  try {
    upload(*match, *shooter, marks);
    marks.match_status = SYNCED;
    marks.session_synced = true;
  } catch (const RequestRefused&) {
    // The refusal was already logged with its status and body where it happened, so nothing more
    // is logged here.
    marks.match_status = SYNC_ERROR;
  } catch (const std::exception& e) {
    log()->error("Error syncing match {}: {}", match_id, e.what());
    marks.match_status = SYNC_ERROR;
  }
  // Reached after success and failure alike, which is how the match leaves the syncing status and
  // partial progress is recorded.
  db.record_upload(match_id, shooter->session_id, marks);
  if (marks.match_status != SYNCED) return false;
  log()->info("Successfully synced match {}", match_id);
  return true;
}

// Sends parents before children, since each row carries the remote id of the one above it. The
// first failure throws and stops the rest; marks then tells how far it got.
void SyncService::upload(const SyncMatchRecord& match, const Shooter& shooter, UploadMarks& marks) {
  auto& db = records();
  const auto headers = RemoteAuthManager::get_auth_headers_for_token(*shooter.profile.token);
  // Posts one row; the answer's `id` when wanted.
  const auto post = [&](const char* what, const std::string& path, nlohmann::ordered_json body, bool want_id) {
    const CloudReply reply = service_->send({.method = "POST",
                                             .base_url = auth_->backend_url(),
                                             .path = path,
                                             .headers = headers,
                                             .json = std::move(body),
                                             .timeout = auth_->timeouts().upload});
    if (reply.failure == CloudFailure::BAD_STATUS) {
      log()->error("Failed to sync {}: {} - {}", what, reply.status, reply.body);
      throw RequestRefused{};
    }
    // Other failures, such as no answer at all, travel as ordinary exceptions, and sync_locked
    // logs them.
    if (!reply.ok()) throw std::runtime_error(reply.error);
    // Shots are posted without asking for the id, as no later row refers to them.
    return want_id ? required_text(reply.json_object(), "id") : std::string();
  };

  const std::string session_id =
      post("session", "/api/training/sessions", {{"shooter_id", *shooter.profile.remote_user_id}}, true);
  const std::string remote_match_id = post("match", "/api/training/matches",
                                           {{"training_session_id", session_id}, {"game_type", match.game_type}}, true);
  for (const auto& round : db.rounds(match.id)) {
    const std::string round_id = post("round", "/api/training/rounds",
                                      {{"match_id", remote_match_id}, {"round_number", round.round_number}}, true);
    // Marked before its shots are sent: if the fourth shot is refused, marks holds this round and
    // its first three shots.
    marks.synced_rounds.push_back(round.id);
    for (const auto& shot : db.shots(round.id)) {
      post("shot", "/api/training/shots",
           {{"round_id", round_id}, {"x", shot.x}, {"y", shot.y}, {"points", shot.points}}, false);
      marks.synced_shots.push_back(shot.id);
    }
  }
}

}  // namespace quelzo::application
