/*
 * Gives the application its write access to matches: a store opens sessions, and each session owns
 * one database session shared by all its repositories. A write runs its repository call and the
 * conversion to a record inside storage_guarded. If the options name a function to run before
 * commits, the session hangs it on SQLite's commit hook for its lifetime and takes it off before
 * the connection returns to the pool. A separate function closes matches and training sessions
 * that were left open.
 */
#include "quelzo/infrastructure/match_store.hpp"

#include <sqlite3.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "quelzo/infrastructure/match_records.hpp"
#include "quelzo/infrastructure/repositories/match_repository.hpp"
#include "quelzo/infrastructure/repositories/multi_match_repository.hpp"
#include "quelzo/infrastructure/repositories/round_repository.hpp"
#include "quelzo/infrastructure/repositories/shot_repository.hpp"
#include "quelzo/infrastructure/repositories/training_session_repository.hpp"

namespace quelzo::infrastructure {
using namespace application;

namespace {

// Filled by position: the order must follow SessionRecord's members, and two text fields swapped
// would still compile.
SessionRecord session_record(const models::TrainingSessionModel& s) {
  return {s.id, s.shooter_id, s.coach_id, s.date_start, s.date_end, s.target_config_json};
}

// player_order() decodes stored JSON and gives an empty list when that is malformed, so a damaged
// row still yields a record.
MultiMatchRecord multi_match_record(const models::MultiMatchModel& m) {
  return {m.id, m.game_type, m.nb_rounds, m.player_order(), m.winner_id};
}

// Keeps "no such row" apart from a converted one: an absent row stays absent and convert is not
// called.
template <typename Row, typename Convert>
auto converted(const std::optional<Row>& row, Convert convert) -> std::optional<decltype(convert(*row))> {
  if (!row) return std::nullopt;
  return convert(*row);
}

// Every write of the session; the database refusing writes for a while is told as StorageUnavailable.
class DbMatchStoreSession final : public MatchStoreSession {
 public:
  // The hook receives this object's address, so a session must stay where it was built;
  // open_session creates it on the heap.
  DbMatchStoreSession(DbSession db, std::function<void()> before_commit)
      : db_(std::move(db)), before_commit_(std::move(before_commit)) {
    if (before_commit_) ::sqlite3_commit_hook(db_.connection().getHandle(), &DbMatchStoreSession::on_commit, this);
  }
  // The body runs before the members are destroyed, so db_ still holds its connection here.
  // Without this step the next holder's commit would call into a destroyed session.
  ~DbMatchStoreSession() override {
    // The connection goes back to its pool: it must not call this session again.
    if (before_commit_ && db_.is_open()) ::sqlite3_commit_hook(db_.connection().getHandle(), nullptr, nullptr);
  }

  MatchRecords& records() override { return records_; }

  SessionRecord create_training_session(const std::string& shooter_id, const std::string& target_config_json,
                                        const std::optional<std::string>& coach_id) override {
    return storage_guarded(
        [&] { return session_record(sessions_.create(shooter_id, target_config_json, coach_id)); });
  }
  std::optional<SessionRecord> end_training_session(const std::string& session_id) override {
    return storage_guarded([&] { return converted(sessions_.end_session(session_id), session_record); });
  }
  // The id, status and times in the returned record come from the row the repository made, not
  // from the request.
  MatchRecord create_match(const NewMatch& m) override {
    return storage_guarded([&] {
      return match_record(matches_.create(m.training_session_id, m.game_type, m.mode, m.nb_rounds, m.is_challenge,
                                          m.multi_match_id, m.player_id, m.player_position));
    });
  }
  std::optional<MatchRecord> update_match_status(const std::string& match_id, const std::string& status) override {
    return storage_guarded([&] { return converted(matches_.update_status(match_id, status), match_record); });
  }
  std::optional<MatchRecord> finish_match(const std::string& match_id, int final_score,
                                          std::optional<int> final_time) override {
    return storage_guarded(
        [&] { return converted(matches_.finish(match_id, final_score, final_time), match_record); });
  }
  RoundRecord create_round(const std::string& match_id, int round_number) override {
    return storage_guarded([&] { return round_record(rounds_.create(match_id, round_number)); });
  }
  std::optional<RoundRecord> complete_round(const std::string& round_id) override {
    return storage_guarded([&] { return converted(rounds_.complete(round_id), round_record); });
  }
  // Frames are converted before the guarded call, with their coordinates widened to double; the
  // order is kept, since best_frame_index refers to a place in it.
  ShotRecord create_shot(const NewShot& shot) override {
    std::vector<repositories::FrameCandidate> frames;
    frames.reserve(shot.frames.size());
    for (const FrameCandidate& f : shot.frames)
      frames.push_back({static_cast<double>(f.x), static_cast<double>(f.y), f.confidence, f.area});
    return storage_guarded([&] {
      return shot_record(shots_.create(shot.round_id, shot.shooter_id, shot.x, shot.y, shot.points, shot.timestamp,
                                       frames, shot.best_frame_index, shot.target));
    });
  }
  MultiMatchRecord create_multi_match(const std::string& game_type, int nb_rounds,
                                      const std::vector<std::string>& player_ids) override {
    return storage_guarded(
        [&] { return multi_match_record(multi_matches_.create(game_type, nb_rounds, player_ids)); });
  }
  std::optional<MultiMatchRecord> set_winner(const std::string& multi_match_id,
                                             const std::string& winner_id) override {
    return storage_guarded(
        [&] { return converted(multi_matches_.set_winner(multi_match_id, winner_id), multi_match_record); });
  }

  void rollback() override { db_.rollback(); }

 private:
  // SQLite's commit hook: 0 lets the commit go on.
  static int on_commit(void* self) {
    // Runs in the middle of the commit, on the committing thread. Any value other than 0 returned
    // below would turn the commit into a rollback.
    static_cast<DbMatchStoreSession*>(self)->before_commit_();
    return 0;
  }

  // Must stay declared before the records and repositories: members are initialised in this order,
  // and those are built from it. They are also destroyed first, while the session still exists.
  DbSession db_;
  std::function<void()> before_commit_;
  DbMatchRecords records_{db_};
  repositories::TrainingSessionRepository sessions_{db_};
  repositories::MatchRepository matches_{db_};
  repositories::RoundRepository rounds_{db_};
  repositories::ShotRepository shots_{db_};
  repositories::MultiMatchRepository multi_matches_{db_};
};

}  // namespace

DbMatchStore::DbMatchStore(SessionSource sessions, DbMatchStoreOptions options)
    : sessions_(std::move(sessions)), options_(std::move(options)) {}

// The lambda shares ownership of the database, which therefore lives at least as long as the
// store.
DbMatchStore::DbMatchStore(std::shared_ptr<LocalDatabase> database, DbMatchStoreOptions options)
    : DbMatchStore([database = std::move(database)] { return database->session(); }, std::move(options)) {}

std::unique_ptr<MatchStoreSession> DbMatchStore::open_session() {
  // Each session gets its own connection and its own copy of the function.
  return std::make_unique<DbMatchStoreSession>(sessions_(), options_.before_commit);
}

// Takes every match marked 'playing' as interrupted, so it must run while none is really being
// played. Returns the number of matches closed; training sessions are not counted.
int close_interrupted_matches(const SessionSource& sessions) {
  DbSession db = sessions();
  std::vector<std::string> playing;
  // The ids are collected first, so that the query is not still stepping through the table while
  // its rows change.
  SQLite::Statement query(db.connection(), "SELECT id FROM matches WHERE status = 'playing'");
  while (query.executeStep()) playing.push_back(query.getColumn(0).getString());
  repositories::MatchRepository matches(db);
  repositories::RoundRepository rounds(db);
  repositories::ShotRepository shots(db);
  for (const std::string& id : playing) {
    int points = 0;
    // The score is summed again from the shots of all rounds, finished or not. With totals of 18
    // in a completed round and 20 in one in progress, the second is completed and the match
    // finishes with 38.
    for (const auto& round : rounds.get_all(id)) {
      if (round.status == "in_progress") rounds.complete(round.id);
      points += shots.get_round_stats(round.id).total_score;
    }
    // No final time is given, as the moment play stopped is not known.
    matches.finish(id, points, std::nullopt);
  }
  std::vector<std::string> open;
  // Every session without an end date is ended, whether or not one of the matches above belonged
  // to it.
  SQLite::Statement sessions_open(db.connection(), "SELECT id FROM training_sessions WHERE date_end IS NULL");
  while (sessions_open.executeStep()) open.push_back(sessions_open.getColumn(0).getString());
  repositories::TrainingSessionRepository training(db);
  for (const std::string& id : open) training.end_session(id);
  db.close();
  return static_cast<int>(playing.size());
}

}  // namespace quelzo::infrastructure
