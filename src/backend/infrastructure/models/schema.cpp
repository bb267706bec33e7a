#include "quelzo/infrastructure/models/schema.hpp"

#include <array>

#include "quelzo/infrastructure/models/tables.hpp"

namespace quelzo::infrastructure::models {
namespace {

template <typename Row>
TableDefinition definition(const Table<Row>& table) {
  return {table.name, create_table_sql(table), table.indexes};
}

// Without them, reading a shot's frames and every deletion of a shot (the foreign-key check and the cascade) scan the
// whole shot_frames table, which grows by several rows per shot; and a session's matches (history pages, deleting
// a session) are found by scanning every match.
constexpr std::array<std::string_view, 2> SUPPORTING_INDEXES{
    "CREATE INDEX IF NOT EXISTS idx_shot_frames_shot_frame_index ON shot_frames (shot_id, frame_index)",
    "CREATE INDEX IF NOT EXISTS idx_matches_training_session ON matches (training_session_id, created_at)",
};

// A column added to a file of an earlier version has no NOT NULL and may have a DEFAULT, unlike the created one.
constexpr std::array<ColumnMigration, 16> MIGRATIONS{{
    {"training_sessions", "sync_status", "VARCHAR(50) DEFAULT 'local_only'"},
    {"rounds", "sync_status", "VARCHAR(50) DEFAULT 'local_only'"},
    {"shots", "sync_status", "VARCHAR(50) DEFAULT 'local_only'"},
    {"matches", "multi_match_id", "VARCHAR(36) REFERENCES multi_matches(id)"},
    {"matches", "player_id", "VARCHAR(36) REFERENCES local_users(id)"},
    {"matches", "player_position", "INTEGER"},
    {"local_users", "cloud_email", "VARCHAR(255)"},
    {"local_users", "cloud_refresh_token", "TEXT"},
    {"local_users", "is_biathlete", "BOOLEAN DEFAULT 0"},
    {"local_users", "rifle_offset_x", "REAL DEFAULT 0.0"},
    {"local_users", "rifle_offset_y", "REAL DEFAULT 0.0"},
    {"local_users", "laser_cooldown_ms", "INTEGER"},
    {"shots", "best_frame_index", "INTEGER DEFAULT 0"},
    {"shots", "target_center_x", "INTEGER"},
    {"shots", "target_center_y", "INTEGER"},
    {"shots", "target_radius", "INTEGER"},
}};

}  // namespace

std::span<const TableDefinition> table_definitions() {
  static const std::array<TableDefinition, 7> TABLES{
      definition(LOCAL_USERS), definition(TRAINING_SESSIONS), definition(MULTI_MATCHES), definition(MATCHES),
      definition(ROUNDS),      definition(SHOTS),             definition(SHOT_FRAMES),
  };
  return TABLES;
}

std::span<const std::string_view> supporting_indexes() { return SUPPORTING_INDEXES; }
std::span<const ColumnMigration> column_migrations() { return MIGRATIONS; }

}  // namespace quelzo::infrastructure::models
