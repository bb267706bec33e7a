/*
 * Serves profiles, match writes and history reads from vectors held by a single object. Match
 * writes go through a Session, which keeps only a reference to that object and appends to or edits
 * its vectors; profile and history calls work on them directly. Rows are linked by id alone, from
 * shot to round, match, training session and shooter, and reads follow those links by scanning.
 * One mutex guards the vectors: calls that touch them lock it, directly or through another call,
 * while the private helpers take no lock and need the caller to hold it.
 */
#pragma once
// The stores the routes and the match service use, kept in memory: the HTTP server can be built without a database
// file. One object holds every table, so the history pages see what the match service wrote.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quelzo/application/history_records.hpp"
#include "quelzo/application/match_store.hpp"
#include "quelzo/application/profile_store.hpp"

namespace quelzo::adapters::testing {

// One instance can be passed wherever any of the three interfaces is expected. It cannot be
// copied, since it holds a mutex, and it must outlive the sessions it opens, which refer back to
// it.
class MemoryStores final : public application::MatchStore,
                           public application::ProfileStore,
                           public application::HistoryRecords {
 public:
  // --- MatchStore ---
  std::unique_ptr<application::MatchStoreSession> open_session() override { return std::make_unique<Session>(*this); }

  // --- ProfileStore ---
  std::vector<application::Profile> all() override {
    // The returned copy is made before the guard is released, so the caller never shares the
    // vector with another thread.
    std::lock_guard lock(mutex_);
    return profiles_;
  }
  std::optional<application::Profile> get(const std::string& user_id) override {
    std::lock_guard lock(mutex_);
    // The pointer leads into the vector and is good only under the lock, so the row is copied out
    // rather than handed on.
    const auto* found = profile(user_id);
    return found ? std::optional(*found) : std::nullopt;
  }
  // Names are not compared with existing ones: two profiles called "Ada" get different ids and
  // both stay.
  application::Profile create(const std::string& name, const std::string& avatar_color, bool is_biathlete) override {
    std::lock_guard lock(mutex_);
    application::Profile created{.id = next_id("user"), .name = name, .avatar_color = avatar_color,
                                 .created_at = now(), .is_biathlete = is_biathlete};
    profiles_.push_back(created);
    return created;
  }
  // Only the fields set in the update are written, and an empty update returns the row as it was.
  // An unknown id gives nullopt and creates nothing.
  std::optional<application::Profile> update(const std::string& user_id,
                                             const application::ProfileUpdate& values) override {
    std::lock_guard lock(mutex_);
    auto* found = profile(user_id);
    if (!found) return std::nullopt;
    if (values.name) found->name = *values.name;
    if (values.avatar_color) found->avatar_color = *values.avatar_color;
    if (values.is_biathlete) found->is_biathlete = *values.is_biathlete;
    if (values.rifle_offset_x) found->rifle_offset_x = *values.rifle_offset_x;
    if (values.rifle_offset_y) found->rifle_offset_y = *values.rifle_offset_y;
    if (values.laser_cooldown_ms) found->laser_cooldown_ms = *values.laser_cooldown_ms;
    return *found;
  }
  // Removes the profile row alone. Its sessions, matches and shots stay, and the history then
  // lists those sessions without a shooter name. The result is false if no profile had the id.
  bool remove(const std::string& user_id) override {
    std::lock_guard lock(mutex_);
    return std::erase_if(profiles_, [&](const auto& p) { return p.id == user_id; }) > 0;
  }
  std::optional<application::Profile> set_cloud_link(const std::string& user_id, const std::string& remote_user_id,
                                                     const std::string& cloud_email,
                                                     const std::string& token) override {
    std::lock_guard lock(mutex_);
    auto* found = profile(user_id);
    if (!found) return std::nullopt;
    // The three link fields are replaced together under one lock, so a reader never sees the id of
    // one account with the token of another.
    found->remote_user_id = remote_user_id;
    found->cloud_email = cloud_email;
    found->cloud_refresh_token = token;
    return *found;
  }
  // Empties the link fields instead of storing blank text, so an unlinked profile matches no
  // remote id in get_by_remote_id.
  std::optional<application::Profile> clear_cloud_link(const std::string& user_id) override {
    std::lock_guard lock(mutex_);
    auto* found = profile(user_id);
    if (!found) return std::nullopt;
    found->remote_user_id.reset();
    found->cloud_email.reset();
    found->cloud_refresh_token.reset();
    return *found;
  }
  std::optional<application::Profile> get_by_remote_id(const std::string& remote_user_id) override {
    std::lock_guard lock(mutex_);
    // An empty optional never equals a string, so profiles without a link are passed over. If
    // several hold the same remote id, the one created first is returned.
    for (const auto& p : profiles_)
      if (p.remote_user_id == remote_user_id) return p;
    return std::nullopt;
  }

  // --- HistoryRecords ---
  std::vector<application::SessionSummary> sessions(const std::optional<std::string>& shooter_id, int limit,
                                                    int offset) override {
    std::lock_guard lock(mutex_);
    std::vector<application::SessionSummary> listed;
    // Rows are appended as they are created, so walking backwards lists the newest session first.
    for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it) {
      if (shooter_id && it->shooter_id != *shooter_id) continue;
      application::SessionSummary summary{.id = it->id, .shooter_id = it->shooter_id, .shooter_name = std::nullopt,
                                          .started_at = it->date_start, .ended_at = it->date_end};
      // The name is looked up at read time: a renamed profile shows its new name, and a removed
      // one leaves the field empty.
      if (const auto* p = profile(it->shooter_id)) summary.shooter_name = p->name;
      // Counts by following the links: each match of the session adds one to the match count, and
      // each of its rounds adds its number of shots.
      for (const auto& m : matches_) {
        if (m.training_session_id != it->id) continue;
        ++summary.match_count;
        for (const auto& r : rounds_)
          if (r.match_id == m.id) summary.total_shots += static_cast<int>(shots_of(r.id).size());
      }
      listed.push_back(summary);
    }
    // Both ends of the page are clamped, so the iterators stay inside the list. With 5 sessions,
    // offset 4 and limit 3 give first = 4 and last = min(7, 5) = 5, one row; offset 9 gives 5 and
    // 5, an empty page. Negative values count as 0, and a limit of 0 returns nothing.
    const auto first = std::min<std::size_t>(std::max(offset, 0), listed.size());
    const auto last = std::min<std::size_t>(first + std::max(limit, 0), listed.size());
    return {listed.begin() + first, listed.begin() + last};
  }
  // Returns the matches of a session oldest first, unlike shooter_matches, which starts with the
  // newest.
  std::vector<application::MatchRecord> matches(const std::string& session_id) override {
    std::lock_guard lock(mutex_);
    std::vector<application::MatchRecord> found;
    for (const auto& m : matches_)
      if (m.training_session_id == session_id) found.push_back(m);
    return found;
  }
  std::vector<application::HistoryRound> rounds(const std::string& match_id) override {
    std::lock_guard lock(mutex_);
    std::vector<application::HistoryRound> found;
    for (const auto& r : rounds_) {
      if (r.match_id != match_id) continue;
      application::HistoryRound round{.id = r.id, .round_number = r.round_number, .status = r.status};
      // The shot count and the score are worked out from the stored shots on each read, so they
      // include shots added while the round is still running.
      for (const auto& s : shots_of(r.id)) {
        ++round.shot_count;
        round.total_score += s.points;
      }
      found.push_back(round);
    }
    return found;
  }
  // The flag has no effect here: shots are stored without their frames, so the frame list is empty
  // either way.
  std::vector<application::HistoryShot> shots(const std::string& round_id, bool) override {
    std::lock_guard lock(mutex_);
    std::vector<application::HistoryShot> found;
    for (const auto& s : shots_of(round_id)) found.push_back(history_shot(s));
    return found;
  }
  std::optional<application::HistoryShot> shot(const std::string& shot_id) override {
    std::lock_guard lock(mutex_);
    for (const auto& s : shots_)
      if (s.id == shot_id) return history_shot(s);
    return std::nullopt;
  }
  // Newest matches first. A limit of zero or less means no limit, whereas the same value in
  // sessions() gives an empty page.
  std::vector<application::MatchRecord> shooter_matches(const std::string& shooter_id, int limit) override {
    std::lock_guard lock(mutex_);
    std::vector<application::MatchRecord> found;
    for (auto it = matches_.rbegin(); it != matches_.rend(); ++it)
      if (shooter_of(*it) == shooter_id && (limit <= 0 || static_cast<int>(found.size()) < limit))
        found.push_back(*it);
    return found;
  }

  // Counts the stored shots of every round and match together.
  std::size_t shot_count() {
    std::lock_guard lock(mutex_);
    return shots_.size();
  }

 private:
  // Every write is whole at once, so there is nothing to roll back; the statistics read the same tables.
  class Session final : public application::MatchStoreSession, public application::MatchRecords {
   public:
    explicit Session(MemoryStores& db) : db_(db) {}
    // The session is its own reader, so a read through records() sees a write as soon as that
    // write returns.
    MatchRecords& records() override { return *this; }

    application::SessionRecord create_training_session(const std::string& shooter_id,
                                                       const std::string& target_config_json,
                                                       const std::optional<std::string>& coach_id) override {
      std::lock_guard lock(db_.mutex_);
      // The id is drawn and the row added under one lock, so two sessions working at once cannot
      // get the same id.
      db_.sessions_.push_back({.id = db_.next_id("session"), .shooter_id = shooter_id, .coach_id = coach_id,
                               .date_start = now(), .date_end = std::nullopt,
                               .target_config_json = target_config_json});
      return db_.sessions_.back();
    }
    std::optional<application::SessionRecord> end_training_session(const std::string& session_id) override {
      std::lock_guard lock(db_.mutex_);
      // The comma expression sets the end time first and then copies the row, so the returned
      // record already has it. Ending the same session again moves the time forward to the later
      // call.
      for (auto& s : db_.sessions_)
        if (s.id == session_id) return (s.date_end = now(), s);
      return std::nullopt;
    }
    application::MatchRecord create_match(const application::NewMatch& m) override {
      std::lock_guard lock(db_.mutex_);
      // A match starts as "idle" with neither score nor time; update_match_status and finish_match
      // change that later. The session id is stored as given, without looking the session up.
      db_.matches_.push_back({.id = db_.next_id("match"), .game_type = m.game_type, .mode = m.mode,
                              .nb_rounds = m.nb_rounds, .status = "idle", .final_score = std::nullopt,
                              .is_challenge = m.is_challenge, .created_at = now(),
                              .training_session_id = m.training_session_id, .final_time = std::nullopt,
                              .multi_match_id = m.multi_match_id, .player_id = m.player_id,
                              .player_position = m.player_position});
      return db_.matches_.back();
    }
    // Any status text is accepted and no order of states is enforced. An unknown match gives
    // nullopt.
    std::optional<application::MatchRecord> update_match_status(const std::string& match_id,
                                                                 const std::string& status) override {
      std::lock_guard lock(db_.mutex_);
      auto* m = db_.match_row(match_id);
      if (!m) return std::nullopt;
      m->status = status;
      return *m;
    }
    std::optional<application::MatchRecord> finish_match(const std::string& match_id, int final_score,
                                                         std::optional<int> final_time) override {
      std::lock_guard lock(db_.mutex_);
      auto* m = db_.match_row(match_id);
      if (!m) return std::nullopt;
      m->status = "finished";
      m->final_score = final_score;
      // The time is written only when one is given, so a call without it keeps a time stored
      // earlier, while the score is replaced on every call.
      if (final_time) m->final_time = final_time;
      return *m;
    }
    application::RoundRecord create_round(const std::string& match_id, int round_number) override {
      std::lock_guard lock(db_.mutex_);
      // A new round is in progress at once, and its number is the one the caller passes; it is not
      // derived from the rounds already stored.
      db_.rounds_.push_back({.id = db_.next_id("round"), .round_number = round_number, .status = "in_progress",
                             .started_at = now(), .ended_at = std::nullopt, .match_id = match_id});
      return db_.rounds_.back();
    }
    // Sets the status and the end time together and returns the changed row, or nullopt if no
    // round has the id.
    std::optional<application::RoundRecord> complete_round(const std::string& round_id) override {
      std::lock_guard lock(db_.mutex_);
      for (auto& r : db_.rounds_)
        if (r.id == round_id) return (r.status = "completed", r.ended_at = now(), r);
      return std::nullopt;
    }
    application::ShotRecord create_shot(const application::NewShot& s) override {
      std::lock_guard lock(db_.mutex_);
      // Only the number of frames is kept, not the images, so a shot with 12 frames is stored with
      // a frame_count of 12.
      db_.shots_.push_back({.id = db_.next_id("shot"), .x = s.x, .y = s.y, .points = s.points,
                            .timestamp = s.timestamp, .round_id = s.round_id, .shooter_id = s.shooter_id,
                            .best_frame_index = s.best_frame_index, .frame_count = static_cast<int>(s.frames.size())});
      return db_.shots_.back();
    }
    application::MultiMatchRecord create_multi_match(const std::string& game_type, int nb_rounds,
                                                     const std::vector<std::string>& player_ids) override {
      std::lock_guard lock(db_.mutex_);
      // The order of player_ids is kept as the playing order, and the winner stays empty until
      // set_winner is called.
      db_.multi_matches_.push_back({.id = db_.next_id("multi"), .game_type = game_type, .nb_rounds = nb_rounds,
                                    .player_order = player_ids, .winner_id = std::nullopt});
      return db_.multi_matches_.back();
    }
    std::optional<application::MultiMatchRecord> set_winner(const std::string& multi_match_id,
                                                            const std::string& winner_id) override {
      std::lock_guard lock(db_.mutex_);
      for (auto& m : db_.multi_matches_)
        if (m.id == multi_match_id) return (m.winner_id = winner_id, m);
      return std::nullopt;
    }
    void rollback() override {}

    application::RoundStats round_stats(const std::string& round_id) override {
      std::lock_guard lock(db_.mutex_);
      application::RoundStats stats;
      for (const auto& s : db_.shots_of(round_id)) {
        // The first shot sets both extremes; otherwise a starting value of 0 would remain as the
        // worst score. Shots of 9 and 8 give best 9, worst 8 and total 17.
        stats.best_shot = stats.count == 0 ? s.points : std::max(stats.best_shot, s.points);
        stats.worst_shot = stats.count == 0 ? s.points : std::min(stats.worst_shot, s.points);
        ++stats.count;
        stats.total_score += s.points;
      }
      // Skipped for a round without shots, which would divide by zero. The cast keeps the
      // fraction: 17 / 2 gives 8.5 and not 8.
      if (stats.count > 0) stats.average_score = static_cast<double>(stats.total_score) / stats.count;
      return stats;
    }
    // Takes no lock itself, because rounds() and round_stats() each lock the mutex, which is not
    // recursive; holding it here would block on the first call. The lock is free between those
    // calls, so a shot added meanwhile may be counted.
    int match_score(const std::string& match_id) override {
      int total = 0;
      for (const auto& r : rounds(match_id)) total += round_stats(r.id).total_score;
      return total;
    }
    std::optional<application::MatchRecord> match(const std::string& match_id) override {
      std::lock_guard lock(db_.mutex_);
      const auto* m = db_.match_row(match_id);
      return m ? std::optional(*m) : std::nullopt;
    }
    std::vector<application::RoundRecord> rounds(const std::string& match_id) override {
      std::lock_guard lock(db_.mutex_);
      std::vector<application::RoundRecord> found;
      for (const auto& r : db_.rounds_)
        if (r.match_id == match_id) found.push_back(r);
      return found;
    }
    std::vector<application::ShotRecord> shots(const std::string& round_id) override {
      std::lock_guard lock(db_.mutex_);
      return db_.shots_of(round_id);
    }
    std::vector<application::MatchRecord> matches_by_shooter(const std::string& shooter_id,
                                                             const std::optional<std::string>& game_type,
                                                             std::optional<int> limit) override {
      std::lock_guard lock(db_.mutex_);
      std::vector<application::MatchRecord> found;
      // Goes from newest to oldest and applies the filters before the limit, so only matching rows
      // use it up. An unset, zero or negative limit returns all of them.
      for (auto it = db_.matches_.rbegin(); it != db_.matches_.rend(); ++it)
        if (db_.shooter_of(*it) == shooter_id && (!game_type || it->game_type == *game_type) &&
            (!limit || *limit <= 0 || static_cast<int>(found.size()) < *limit))
          found.push_back(*it);
      return found;
    }
    std::vector<application::ShooterBest> best_by_shooter(const std::string&, bool, std::optional<int>,
                                                          std::optional<bool>, std::optional<int>) override {
      return {};
    }

   private:
    MemoryStores& db_;
  };

  // The system clock may tick finer than a microsecond, and chrono does not drop precision
  // implicitly, so the time is rounded down explicitly.
  static domain_kernel::DateTime now() {
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  }
  // One counter serves all kinds of row, so ids are unique across the tables: a profile, a session
  // and a match made in turn on a new store become user-1, session-2 and match-3.
  std::string next_id(const std::string& kind) { return kind + "-" + std::to_string(++ids_); }
  // The result points into the vector, so adding or removing a profile can invalidate it. Use it
  // only while holding the lock, and copy the row before letting go.
  application::Profile* profile(const std::string& id) {
    for (auto& p : profiles_)
      if (p.id == id) return &p;
    return nullptr;
  }
  // As with profile(), the pointer is valid only under the lock and until the matches vector next
  // grows.
  application::MatchRecord* match_row(const std::string& id) {
    for (auto& m : matches_)
      if (m.id == id) return &m;
    return nullptr;
  }
  // A match does not name its shooter in this lookup; its training session does. An unknown
  // session gives an empty string.
  std::string shooter_of(const application::MatchRecord& m) const {
    for (const auto& s : sessions_)
      if (s.id == m.training_session_id) return s.shooter_id;
    return {};
  }
  // Returns copies in the order the shots were stored, and an empty list for an unknown round.
  std::vector<application::ShotRecord> shots_of(const std::string& round_id) const {
    std::vector<application::ShotRecord> found;
    for (const auto& s : shots_)
      if (s.round_id == round_id) found.push_back(s);
    return found;
  }
  static application::HistoryShot history_shot(const application::ShotRecord& s) {
    return {.id = s.id, .points = s.points, .x = s.x, .y = s.y, .timestamp = s.timestamp,
            .best_frame_index = s.best_frame_index, .frames = {}};
  }

  // Not recursive: a method that holds it may call the private helpers but not another method that
  // locks.
  std::mutex mutex_;
  int ids_ = 0;
  // Rows in these vectors stay in creation order, which the newest-first reads depend on when they
  // walk backwards. Sorting or inserting in the middle would break them.
  std::vector<application::Profile> profiles_;
  std::vector<application::SessionRecord> sessions_;
  std::vector<application::MatchRecord> matches_;
  std::vector<application::RoundRecord> rounds_;
  std::vector<application::ShotRecord> shots_;
  std::vector<application::MultiMatchRecord> multi_matches_;
};

}  // namespace quelzo::adapters::testing
