/*
 * Constant descriptions tie SQL columns to row members, and the templates in table.hpp turn them
 * into CREATE TABLE, INSERT and SELECT text. The same array order numbers the INSERT parameters in
 * bind_row and the result columns in read_row, so a handwritten query read through read_row must
 * list its columns in this order. Each table only holds spans over its arrays, which are therefore
 * declared first and live as long as the program. References form a chain: deleting a training
 * session cascades through matches, rounds and shots to shot frames, provided the connection
 * enforces foreign keys, which SQLite leaves off by default.
 */
#pragma once
// The seven tables, each described once over its row class. A new column is one line here, its member in the row
// class, and a migration step for the files that were created without it (schema.cpp).
#include <string_view>

#include "quelzo/infrastructure/models/models.hpp"
#include "quelzo/infrastructure/models/table.hpp"

namespace quelzo::infrastructure::models {

// SQLite does not enforce the lengths in VARCHAR(n), so a longer text is stored whole. UNIQUE on
// remote_user_id rejects a second row with the same value, but SQLite counts nulls as distinct, so
// nulls never collide.
inline constexpr Column<LocalUserModel> LOCAL_USER_COLUMNS[]{
    {"id", "VARCHAR(36)", &LocalUserModel::id, PRIMARY_KEY},
    {"name", "VARCHAR(100)", &LocalUserModel::name},
    {"avatar_color", "VARCHAR(7)", &LocalUserModel::avatar_color},
    {"remote_user_id", "VARCHAR(36)", &LocalUserModel::remote_user_id, UNIQUE},
    {"cloud_email", "VARCHAR(255)", &LocalUserModel::cloud_email},
    {"cloud_refresh_token", "TEXT", &LocalUserModel::cloud_refresh_token},
    {"created_at", "DATETIME", &LocalUserModel::created_at},
    {"is_biathlete", "BOOLEAN", &LocalUserModel::is_biathlete},
    {"rifle_offset_x", "FLOAT", &LocalUserModel::rifle_offset_x},
    {"rifle_offset_y", "FLOAT", &LocalUserModel::rifle_offset_y},
    {"laser_cooldown_ms", "INTEGER", &LocalUserModel::laser_cooldown_ms},
};
inline constexpr Table<LocalUserModel> LOCAL_USERS{"local_users", LOCAL_USER_COLUMNS};

// Neither user reference has an ON DELETE rule: with foreign keys enforced, deleting a user fails
// while a session still names it as shooter or coach, so those rows must be deleted or cleared
// first.
inline constexpr Column<TrainingSessionModel> TRAINING_SESSION_COLUMNS[]{
    {"id", "VARCHAR(36)", &TrainingSessionModel::id, PRIMARY_KEY},
    {"shooter_id", "VARCHAR(36)", &TrainingSessionModel::shooter_id, references("local_users (id)")},
    {"coach_id", "VARCHAR(36)", &TrainingSessionModel::coach_id, references("local_users (id)")},
    {"date_start", "DATETIME", &TrainingSessionModel::date_start},
    {"date_end", "DATETIME", &TrainingSessionModel::date_end},
    {"target_config_json", "TEXT", &TrainingSessionModel::target_config_json},
    {"sync_status", "VARCHAR(50)", &TrainingSessionModel::sync_status},
    {"created_at", "DATETIME", &TrainingSessionModel::created_at},
};
inline constexpr Table<TrainingSessionModel> TRAINING_SESSIONS{"training_sessions", TRAINING_SESSION_COLUMNS};

// winner_id is checked against local_users, while player_order_json is plain text to SQLite, which
// checks nothing inside it.
inline constexpr Column<MultiMatchModel> MULTI_MATCH_COLUMNS[]{
    {"id", "VARCHAR(36)", &MultiMatchModel::id, PRIMARY_KEY},
    {"game_type", "VARCHAR(50)", &MultiMatchModel::game_type},
    {"nb_rounds", "INTEGER", &MultiMatchModel::nb_rounds},
    {"player_order_json", "TEXT", &MultiMatchModel::player_order_json},
    {"winner_id", "VARCHAR(36)", &MultiMatchModel::winner_id, references("local_users (id)")},
    {"created_at", "DATETIME", &MultiMatchModel::created_at},
};
inline constexpr Table<MultiMatchModel> MULTI_MATCHES{"multi_matches", MULTI_MATCH_COLUMNS};

// A match goes when either its training session or its multi match is deleted; player_id has no
// such rule and blocks the deletion of its user instead. The text in references() is copied
// verbatim after REFERENCES, which is how the ON DELETE part reaches the statement.
inline constexpr Column<MatchModel> MATCH_COLUMNS[]{
    {"id", "VARCHAR(36)", &MatchModel::id, PRIMARY_KEY},
    {"training_session_id", "VARCHAR(36)", &MatchModel::training_session_id,
     references("training_sessions (id) ON DELETE CASCADE")},
    {"game_type", "VARCHAR(50)", &MatchModel::game_type},
    {"mode", "VARCHAR(50)", &MatchModel::mode},
    {"nb_rounds", "INTEGER", &MatchModel::nb_rounds},
    {"status", "VARCHAR(50)", &MatchModel::status},
    {"final_score", "INTEGER", &MatchModel::final_score},
    {"final_time", "INTEGER", &MatchModel::final_time},
    {"is_challenge", "BOOLEAN", &MatchModel::is_challenge},
    {"sync_status", "VARCHAR(50)", &MatchModel::sync_status},
    {"created_at", "DATETIME", &MatchModel::created_at},
    {"multi_match_id", "VARCHAR(36)", &MatchModel::multi_match_id, references("multi_matches (id) ON DELETE CASCADE")},
    {"player_id", "VARCHAR(36)", &MatchModel::player_id, references("local_users (id)")},
    {"player_position", "INTEGER", &MatchModel::player_position},
};
inline constexpr Table<MatchModel> MATCHES{"matches", MATCH_COLUMNS};

inline constexpr Column<RoundModel> ROUND_COLUMNS[]{
    {"id", "VARCHAR(36)", &RoundModel::id, PRIMARY_KEY},
    {"match_id", "VARCHAR(36)", &RoundModel::match_id, references("matches (id) ON DELETE CASCADE")},
    {"round_number", "INTEGER", &RoundModel::round_number},
    {"status", "VARCHAR(50)", &RoundModel::status},
    {"started_at", "DATETIME", &RoundModel::started_at},
    {"ended_at", "DATETIME", &RoundModel::ended_at},
    {"sync_status", "VARCHAR(50)", &RoundModel::sync_status},
    {"created_at", "DATETIME", &RoundModel::created_at},
};
// A match can hold rounds 1 and 2 but not a second round 1, while another match may have its own
// round 1. The pair spans two columns, so it can't be a ColumnRule, which covers a single one.
inline constexpr std::string_view ROUND_CONSTRAINTS[]{
    "CONSTRAINT uq_match_round_number UNIQUE (match_id, round_number)",
};
inline constexpr Table<RoundModel> ROUNDS{"rounds", ROUND_COLUMNS, ROUND_CONSTRAINTS};

inline constexpr Column<ShotModel> SHOT_COLUMNS[]{
    {"id", "VARCHAR(36)", &ShotModel::id, PRIMARY_KEY},
    {"round_id", "VARCHAR(36)", &ShotModel::round_id, references("rounds (id) ON DELETE CASCADE")},
    {"shooter_id", "VARCHAR(36)", &ShotModel::shooter_id, references("local_users (id)")},
    {"coordinates_x", "FLOAT", &ShotModel::coordinates_x},
    {"coordinates_y", "FLOAT", &ShotModel::coordinates_y},
    {"points", "INTEGER", &ShotModel::points},
    {"timestamp", "DATETIME", &ShotModel::timestamp},
    {"sync_status", "VARCHAR(50)", &ShotModel::sync_status},
    {"created_at", "DATETIME", &ShotModel::created_at},
    {"best_frame_index", "INTEGER", &ShotModel::best_frame_index},
    {"target_center_x", "INTEGER", &ShotModel::target_center_x},
    {"target_center_y", "INTEGER", &ShotModel::target_center_y},
    {"target_radius", "INTEGER", &ShotModel::target_radius},
};
// Each index serves an equality on its first column with the rows already in timestamp order.
// There is no IF NOT EXISTS, so running a statement again on a file that has the index fails.
inline constexpr std::string_view SHOT_INDEXES[]{
    "CREATE INDEX idx_shots_shooter_timestamp ON shots (shooter_id, timestamp)",
    "CREATE INDEX idx_shots_round_timestamp ON shots (round_id, timestamp)",
};
// The empty braces fill the constraints position; without them the index statements would be taken
// as constraints and written inside CREATE TABLE.
inline constexpr Table<ShotModel> SHOTS{"shots", SHOT_COLUMNS, {}, SHOT_INDEXES};

// Nothing makes (shot_id, frame_index) unique, so a repeated index within one shot is accepted.
// There is no sync_status column either, so set_sync_status can't be used on this table.
inline constexpr Column<ShotFrameModel> SHOT_FRAME_COLUMNS[]{
    {"id", "VARCHAR(36)", &ShotFrameModel::id, PRIMARY_KEY},
    {"shot_id", "VARCHAR(36)", &ShotFrameModel::shot_id, references("shots (id) ON DELETE CASCADE")},
    {"frame_index", "INTEGER", &ShotFrameModel::frame_index},
    {"x", "FLOAT", &ShotFrameModel::x},
    {"y", "FLOAT", &ShotFrameModel::y},
    {"confidence", "FLOAT", &ShotFrameModel::confidence},
    {"area", "INTEGER", &ShotFrameModel::area},
};
inline constexpr Table<ShotFrameModel> SHOT_FRAMES{"shot_frames", SHOT_FRAME_COLUMNS};

}  // namespace quelzo::infrastructure::models
