/*
 * Serves profiles and shooting history from the SQLite database in the application layer's own
 * types. Each store method runs its work through in_session, which opens a session, passes it to a
 * lambda and closes it again, so no session outlives a call. Inside the lambda, repositories,
 * DbMatchRecords or one SQL statement fetch the rows, and helpers such as profile_of and shot_of
 * turn models into plain values. Those values must be complete when the lambda returns, since the
 * session is closed right after.
 */
#include "quelzo/infrastructure/db_stores.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "quelzo/infrastructure/match_records.hpp"
#include "quelzo/infrastructure/repositories/detail.hpp"
#include "quelzo/infrastructure/repositories/local_user_repository.hpp"
#include "quelzo/infrastructure/repositories/match_repository.hpp"
#include "quelzo/infrastructure/repositories/round_repository.hpp"
#include "quelzo/infrastructure/repositories/shot_repository.hpp"

namespace quelzo::infrastructure {
using application::HistoryShot;
using application::Profile;
namespace repo = repositories;

namespace {

// Closes the session on every way out, a throw included; the database refusing writes for a while is told as
// StorageUnavailable.
template <typename Work>
auto in_session(const SessionSource& sessions, Work work) {
  // The guard also covers sessions(), so a failure to open is handled in the same way as one in
  // the work.
  return storage_guarded([&] {
    DbSession db = sessions();
    struct Closer {
      DbSession& db;
      ~Closer() { db.close(); }
    } closer{db};
    // The result is built before closer and then db are destroyed, so it must hold values and not
    // references into the session.
    return work(db);
  });
}

Profile profile_of(const models::LocalUserModel& m) {
  // Fields are matched by position, so a change of order in Profile or here can swap two
  // neighbours of the same type, such as the rifle offsets, without a compile error.
  return {m.id,         m.name,         m.avatar_color,   m.remote_user_id, m.cloud_email,      m.cloud_refresh_token,
          m.created_at, m.is_biathlete, m.rifle_offset_x, m.rifle_offset_y, m.laser_cooldown_ms};
}

std::optional<Profile> profile_of(const std::optional<models::LocalUserModel>& m) {
  if (!m) return std::nullopt;
  return profile_of(*m);
}

HistoryShot shot_of(const models::ShotModel& s, bool with_frames) {
  // The two empty braces are the target and the frames, filled in below when there is something to
  // put there.
  HistoryShot shot{s.id, s.points, s.coordinates_x, s.coordinates_y, s.timestamp, s.best_frame_index, {}, {}};
  // All three values are needed: a row with a centre but no radius gets no target. Presence is
  // tested, not the value, so a centre at 0 counts.
  if (s.target_center_x && s.target_center_y && s.target_radius)
    shot.target = application::ShotTarget{*s.target_center_x, *s.target_center_y, *s.target_radius};
  // Without with_frames the list stays empty even when the model carries frames.
  if (with_frames)
    for (const auto& f : s.frames) shot.frames.push_back({f.frame_index, f.x, f.y, f.confidence, f.area});
  return shot;
}

}  // namespace

// --- Profiles ------------------------------------------------------------------------------------------------

std::vector<Profile> DbProfileStore::all() {
  return in_session(sessions_, [](DbSession& db) {
    std::vector<Profile> profiles;
    for (const auto& m : repo::LocalUserRepository(db).get_all()) profiles.push_back(profile_of(m));
    return profiles;
  });
}

std::optional<Profile> DbProfileStore::get(const std::string& user_id) {
  return in_session(sessions_, [&](DbSession& db) { return profile_of(repo::LocalUserRepository(db).get_by_id(user_id)); });
}

Profile DbProfileStore::create(const std::string& name, const std::string& avatar_color, bool is_biathlete) {
  return in_session(sessions_, [&](DbSession& db) {
    return profile_of(repo::LocalUserRepository(db).create(name, avatar_color, is_biathlete));
  });
}

std::optional<Profile> DbProfileStore::update(const std::string& user_id, const application::ProfileUpdate& values) {
  return in_session(sessions_, [&](DbSession& db) {
    const repo::LocalUserUpdate update{values.name,           values.avatar_color,   values.is_biathlete,
                                       values.rifle_offset_x, values.rifle_offset_y, values.laser_cooldown_ms};
    return profile_of(repo::LocalUserRepository(db).update(user_id, update));
  });
}

bool DbProfileStore::remove(const std::string& user_id) {
  return in_session(sessions_, [&](DbSession& db) { return repo::LocalUserRepository(db).remove(user_id); });
}

std::optional<Profile> DbProfileStore::set_cloud_link(const std::string& user_id, const std::string& remote_user_id,
                                                      const std::string& cloud_email, const std::string& token) {
  return in_session(sessions_, [&](DbSession& db) {
    return profile_of(repo::LocalUserRepository(db).set_cloud_link(user_id, remote_user_id, cloud_email, token));
  });
}

std::optional<Profile> DbProfileStore::clear_cloud_link(const std::string& user_id) {
  return in_session(sessions_,
                    [&](DbSession& db) { return profile_of(repo::LocalUserRepository(db).clear_cloud_link(user_id)); });
}

std::optional<Profile> DbProfileStore::get_by_remote_id(const std::string& remote_user_id) {
  return in_session(sessions_, [&](DbSession& db) {
    return profile_of(repo::LocalUserRepository(db).get_by_remote_id(remote_user_id));
  });
}

// --- History -------------------------------------------------------------------------------------------------

std::vector<application::SessionSummary> DbHistoryRecords::sessions(const std::optional<std::string>& shooter_id,
                                                                    int limit, int offset) {
  return in_session(sessions_, [&](DbSession& db) {
    // One statement for the page and its counts, so that every count comes from the same state of the file.
    repo::detail::Conditions where;
    // Without a shooter filter the condition list stays empty and the page is cut from all
    // sessions. The dereference relies on filters() being true only for a present id.
    if (repo::detail::filters(shooter_id)) where.add("s.shooter_id = ?", *shooter_id);
    // The page first, then the counts of its sessions only; CROSS JOIN keeps SQLite from starting at the shots.
    SQLite::Statement query(
        db.connection(),
        "WITH page AS (SELECT s.id, s.shooter_id, s.date_start, s.date_end, s.rowid AS position "
        "FROM training_sessions s" + where.sql() + " ORDER BY s.date_start DESC, s.rowid DESC LIMIT ? OFFSET ?) "
        "SELECT p.id, p.shooter_id, u.name, p.date_start, p.date_end, "
        "(SELECT COUNT(*) FROM matches m WHERE m.training_session_id = p.id), "
        "(SELECT COUNT(*) FROM matches m CROSS JOIN rounds r ON r.match_id = m.id "
        "CROSS JOIN shots sh ON sh.round_id = r.id WHERE m.training_session_id = p.id) "
        "FROM page p LEFT JOIN local_users u ON u.id = p.shooter_id ORDER BY p.date_start DESC, p.position DESC");
    // SQLite numbers plain placeholders from 1 in the order they appear. With the shooter filter,
    // limit is parameter 2 and offset 3; without it they are 1 and 2.
    const int next = where.bind(query);
    query.bind(next, limit);
    query.bind(next + 1, offset);
    std::vector<application::SessionSummary> page;
    // Rows arrive in page order because the outer query repeats the sort, with the rowid carried
    // along as position. Without that tie-breaker, two sessions with the same start could change
    // places between pages.
    while (query.executeStep()) {
      application::SessionSummary summary;
      repo::detail::read_value(query.getColumn(0), summary.id);
      repo::detail::read_value(query.getColumn(1), summary.shooter_id);
      // Null in the database when the shooter has no row in local_users: the LEFT JOIN keeps the
      // session all the same.
      repo::detail::read_value(query.getColumn(2), summary.shooter_name);
      repo::detail::read_value(query.getColumn(3), summary.started_at);
      repo::detail::read_value(query.getColumn(4), summary.ended_at);
      // COUNT(*) gives 0 and not null for a session without matches, so both counts can be read
      // directly.
      summary.match_count = query.getColumn(5).getInt();
      summary.total_shots = query.getColumn(6).getInt();
      page.push_back(std::move(summary));
    }
    return page;
  });
}

std::vector<application::MatchRecord> DbHistoryRecords::matches(const std::string& session_id) {
  return in_session(sessions_, [&](DbSession& db) {
    std::vector<application::MatchRecord> matches;
    for (const auto& m : repo::MatchRepository(db).get_all(session_id)) matches.push_back(match_record(m));
    return matches;
  });
}

std::vector<application::HistoryRound> DbHistoryRecords::rounds(const std::string& match_id) {
  return in_session(sessions_, [&](DbSession& db) {
    // Stands around the list of rounds and the statistics read for each of them, so it has to be
    // created before the first query.
    repo::detail::ReadScope read(db);
    repo::ShotRepository shots(db);
    std::vector<application::HistoryRound> rounds;
    for (const auto& r : repo::RoundRepository(db).get_all(match_id)) {
      // One statistics call per round, so the cost grows with the rounds of the match.
      const auto stats = shots.get_round_stats(r.id);
      rounds.push_back({r.id, r.round_number, r.status, stats.count, stats.total_score});
    }
    return rounds;
  });
}

std::vector<HistoryShot> DbHistoryRecords::shots(const std::string& round_id, bool with_frames) {
  return in_session(sessions_, [&](DbSession& db) {
    std::vector<HistoryShot> shots;
    for (const auto& s : repo::ShotRepository(db).get_all(round_id)) shots.push_back(shot_of(s, with_frames));
    return shots;
  });
}

std::optional<HistoryShot> DbHistoryRecords::shot(const std::string& shot_id) {
  return in_session(sessions_, [&](DbSession& db) -> std::optional<HistoryShot> {
    const auto shot = repo::ShotRepository(db).get_by_id(shot_id);
    if (!shot) return std::nullopt;
    // A single shot is converted with its frames, unlike in shots(), where the caller chooses.
    return shot_of(*shot, true);
  });
}

std::vector<application::MatchRecord> DbHistoryRecords::shooter_matches(const std::string& shooter_id, int limit) {
  return in_session(sessions_, [&](DbSession& db) {
    return DbMatchRecords(db).matches_by_shooter(shooter_id, std::nullopt, limit);
  });
}

}  // namespace quelzo::infrastructure
