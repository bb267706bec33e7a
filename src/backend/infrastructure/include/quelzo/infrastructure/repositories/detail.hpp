#pragma once
// Shared by the repositories only: the transaction of one write operation, parameter binding of optional values,
// and reading rows into the row classes.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "quelzo/infrastructure/local_db.hpp"
#include "quelzo/infrastructure/models/models.hpp"

namespace quelzo::infrastructure::repositories::detail {

// One write operation: begins a transaction unless the caller already holds one, and on leaving without commit()
// rolls back when an error is on its way out (the whole transaction: nothing half-written stays) or when it opened
// the transaction itself.
class WriteUnit {
 public:
  explicit WriteUnit(DbSession& db) : db_(db), started_(!db.in_transaction()), exceptions_(std::uncaught_exceptions()) {
    db_.begin();
  }
  WriteUnit(const WriteUnit&) = delete;
  WriteUnit& operator=(const WriteUnit&) = delete;
  ~WriteUnit() {
    if (done_) return;
    if (started_ || std::uncaught_exceptions() > exceptions_) {
      try {
        db_.rollback();
      } catch (...) {  // the connection is dropped by its pool if it stays in a transaction
      }
    }
  }
  void commit() {
    db_.commit();
    done_ = true;
  }

 private:
  DbSession& db_;
  bool started_;
  int exceptions_;
  bool done_ = false;
};

// Several reads that belong together: one read transaction when the caller holds none, so they see one state of the
// file and take its lock once instead of once per statement. Ends without writing anything.
class ReadScope {
 public:
  explicit ReadScope(DbSession& db) : db_(db), started_(!db.in_transaction()) {
    if (started_) db_.connection().exec("BEGIN");
  }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;
  ~ReadScope() {
    if (!started_) return;
    try {
      db_.rollback();
    } catch (...) {  // the connection is dropped by its pool if it stays in a transaction
    }
  }

 private:
  DbSession& db_;
  bool started_;
};

inline void bind_text(SQLite::Statement& s, int index, const std::optional<std::string>& value) {
  if (value)
    s.bind(index, *value);
  else
    s.bind(index);
}
inline void bind_int(SQLite::Statement& s, int index, const std::optional<int>& value) {
  if (value)
    s.bind(index, *value);
  else
    s.bind(index);
}
inline void bind_time(SQLite::Statement& s, int index, const std::optional<Timestamp>& value) {
  if (value)
    s.bind(index, format_db_time(*value));
  else
    s.bind(index);
}

inline std::optional<std::string> opt_text(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getString();
}
inline std::optional<int> opt_int(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getInt();
}
inline std::optional<Timestamp> opt_time(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return parse_db_time(c.getString());
}
// Columns added by migrations carry no NOT NULL constraint: a null reads as the column's default.
inline std::string text_or(const SQLite::Column& c, const char* fallback) {
  return c.isNull() ? std::string(fallback) : c.getString();
}
inline int int_or(const SQLite::Column& c, int fallback) { return c.isNull() ? fallback : c.getInt(); }
inline double real_or(const SQLite::Column& c, double fallback) { return c.isNull() ? fallback : c.getDouble(); }
inline Timestamp time_of(const SQLite::Column& c) { return parse_db_time(c.getString()); }

// Column lists, in the order the readers below expect.
inline constexpr const char* LOCAL_USER_COLUMNS =
    "id, name, avatar_color, remote_user_id, cloud_email, cloud_refresh_token, created_at, is_biathlete, "
    "rifle_offset_x, rifle_offset_y, laser_cooldown_ms";
inline constexpr const char* TRAINING_SESSION_COLUMNS =
    "id, shooter_id, coach_id, date_start, date_end, target_config_json, sync_status, created_at";
inline constexpr const char* MULTI_MATCH_COLUMNS =
    "id, game_type, nb_rounds, player_order_json, winner_id, created_at";
inline constexpr const char* MATCH_COLUMNS =
    "id, training_session_id, game_type, mode, nb_rounds, status, final_score, final_time, is_challenge, "
    "sync_status, created_at, multi_match_id, player_id, player_position";
inline constexpr const char* ROUND_COLUMNS =
    "id, match_id, round_number, status, started_at, ended_at, sync_status, created_at";
inline constexpr const char* SHOT_COLUMNS =
    "id, round_id, shooter_id, coordinates_x, coordinates_y, points, timestamp, sync_status, created_at, "
    "best_frame_index";
inline constexpr const char* SHOT_FRAME_COLUMNS = "id, shot_id, frame_index, x, y, confidence, area";

// The profile as stored: cloud_refresh_token is the stored text, not yet unprotected.
inline models::LocalUserModel read_local_user(const SQLite::Statement& s) {
  models::LocalUserModel row;
  row.id = s.getColumn(0).getString();
  row.name = s.getColumn(1).getString();
  row.avatar_color = s.getColumn(2).getString();
  row.remote_user_id = opt_text(s.getColumn(3));
  row.cloud_email = opt_text(s.getColumn(4));
  row.cloud_refresh_token = opt_text(s.getColumn(5));
  row.created_at = time_of(s.getColumn(6));
  row.is_biathlete = int_or(s.getColumn(7), 0) != 0;
  row.rifle_offset_x = real_or(s.getColumn(8), 0.0);
  row.rifle_offset_y = real_or(s.getColumn(9), 0.0);
  row.laser_cooldown_ms = opt_int(s.getColumn(10));
  return row;
}

inline models::TrainingSessionModel read_training_session(const SQLite::Statement& s) {
  models::TrainingSessionModel row;
  row.id = s.getColumn(0).getString();
  row.shooter_id = s.getColumn(1).getString();
  row.coach_id = opt_text(s.getColumn(2));
  row.date_start = time_of(s.getColumn(3));
  row.date_end = opt_time(s.getColumn(4));
  row.target_config_json = s.getColumn(5).getString();
  row.sync_status = text_or(s.getColumn(6), "local_only");
  row.created_at = time_of(s.getColumn(7));
  return row;
}

inline models::MultiMatchModel read_multi_match(const SQLite::Statement& s) {
  models::MultiMatchModel row;
  row.id = s.getColumn(0).getString();
  row.game_type = s.getColumn(1).getString();
  row.nb_rounds = s.getColumn(2).getInt();
  row.player_order_json = s.getColumn(3).getString();
  row.winner_id = opt_text(s.getColumn(4));
  row.created_at = time_of(s.getColumn(5));
  return row;
}

inline models::MatchModel read_match(const SQLite::Statement& s) {
  models::MatchModel row;
  row.id = s.getColumn(0).getString();
  row.training_session_id = s.getColumn(1).getString();
  row.game_type = s.getColumn(2).getString();
  row.mode = s.getColumn(3).getString();
  row.nb_rounds = s.getColumn(4).getInt();
  row.status = s.getColumn(5).getString();
  row.final_score = opt_int(s.getColumn(6));
  row.final_time = opt_int(s.getColumn(7));
  row.is_challenge = s.getColumn(8).getInt() != 0;
  row.sync_status = text_or(s.getColumn(9), "local_only");
  row.created_at = time_of(s.getColumn(10));
  row.multi_match_id = opt_text(s.getColumn(11));
  row.player_id = opt_text(s.getColumn(12));
  row.player_position = opt_int(s.getColumn(13));
  return row;
}

inline models::RoundModel read_round(const SQLite::Statement& s) {
  models::RoundModel row;
  row.id = s.getColumn(0).getString();
  row.match_id = s.getColumn(1).getString();
  row.round_number = s.getColumn(2).getInt();
  row.status = s.getColumn(3).getString();
  row.started_at = opt_time(s.getColumn(4));
  row.ended_at = opt_time(s.getColumn(5));
  row.sync_status = text_or(s.getColumn(6), "local_only");
  row.created_at = time_of(s.getColumn(7));
  return row;
}

inline models::ShotModel read_shot(const SQLite::Statement& s) {
  models::ShotModel row;
  row.id = s.getColumn(0).getString();
  row.round_id = s.getColumn(1).getString();
  row.shooter_id = s.getColumn(2).getString();
  row.coordinates_x = s.getColumn(3).getDouble();
  row.coordinates_y = s.getColumn(4).getDouble();
  row.points = s.getColumn(5).getInt();
  row.timestamp = time_of(s.getColumn(6));
  row.sync_status = text_or(s.getColumn(7), "local_only");
  row.created_at = time_of(s.getColumn(8));
  row.best_frame_index = int_or(s.getColumn(9), 0);
  return row;
}

inline models::ShotFrameModel read_shot_frame(const SQLite::Statement& s) {
  models::ShotFrameModel row;
  row.id = s.getColumn(0).getString();
  row.shot_id = s.getColumn(1).getString();
  row.frame_index = s.getColumn(2).getInt();
  row.x = s.getColumn(3).getDouble();
  row.y = s.getColumn(4).getDouble();
  row.confidence = s.getColumn(5).getDouble();
  row.area = s.getColumn(6).getInt();
  return row;
}

// "a, b" with alias "m" gives "m.a, m.b".
inline std::string prefixed(std::string_view columns, std::string_view alias) {
  std::string out;
  std::size_t start = 0;
  while (start < columns.size()) {
    std::size_t end = columns.find(',', start);
    if (end == std::string_view::npos) end = columns.size();
    std::string_view name = columns.substr(start, end - start);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    if (!out.empty()) out += ", ";
    out.append(alias).append(".").append(name);
    start = end + 1;
  }
  return out;
}

// Limits apply only when positive.
inline bool limits(const std::optional<int>& limit) { return limit.has_value() && *limit > 0; }
// Text filters apply only when given and not empty.
inline bool filters(const std::optional<std::string>& text) { return text.has_value() && !text->empty(); }


// The optional filters of a list query: fixed clause texts joined by AND, each with its value bound in order.
class Conditions {
 public:
  using Value = std::variant<std::string, int>;

  void add(std::string_view clause, Value value) {
    text_ += clauses_++ == 0 ? " WHERE " : " AND ";
    text_ += clause;
    values_.push_back(std::move(value));
  }
  const std::string& sql() const { return text_; }
  // Binds the values from index first on; returns the next free index.
  int bind(SQLite::Statement& s, int first = 1) const {
    for (const auto& value : values_) {
      if (const auto* text = std::get_if<std::string>(&value))
        s.bind(first++, *text);
      else
        s.bind(first++, std::get<int>(value));
    }
    return first;
  }

 private:
  std::string text_;
  int clauses_ = 0;
  std::vector<Value> values_;
};

}  // namespace quelzo::infrastructure::repositories::detail
