#include "quelzo/infrastructure/models/schema.hpp"

#include <array>

namespace quelzo::infrastructure::models {
namespace {

// The created tables carry no DEFAULT clauses: the repositories supply every default when they insert.
constexpr std::string_view LOCAL_USERS = R"(CREATE TABLE local_users (
	id VARCHAR(36) NOT NULL,
	name VARCHAR(100) NOT NULL,
	avatar_color VARCHAR(7) NOT NULL,
	remote_user_id VARCHAR(36),
	cloud_email VARCHAR(255),
	cloud_refresh_token TEXT,
	created_at DATETIME NOT NULL,
	is_biathlete BOOLEAN NOT NULL,
	rifle_offset_x FLOAT NOT NULL,
	rifle_offset_y FLOAT NOT NULL,
	laser_cooldown_ms INTEGER,
	PRIMARY KEY (id),
	UNIQUE (remote_user_id)
))";

constexpr std::string_view TRAINING_SESSIONS = R"(CREATE TABLE training_sessions (
	id VARCHAR(36) NOT NULL,
	shooter_id VARCHAR(36) NOT NULL,
	coach_id VARCHAR(36),
	date_start DATETIME NOT NULL,
	date_end DATETIME,
	target_config_json TEXT NOT NULL,
	sync_status VARCHAR(50) NOT NULL,
	created_at DATETIME NOT NULL,
	PRIMARY KEY (id),
	FOREIGN KEY(shooter_id) REFERENCES local_users (id),
	FOREIGN KEY(coach_id) REFERENCES local_users (id)
))";

constexpr std::string_view MULTI_MATCHES = R"(CREATE TABLE multi_matches (
	id VARCHAR(36) NOT NULL,
	game_type VARCHAR(50) NOT NULL,
	nb_rounds INTEGER NOT NULL,
	player_order_json TEXT NOT NULL,
	winner_id VARCHAR(36),
	created_at DATETIME NOT NULL,
	PRIMARY KEY (id),
	FOREIGN KEY(winner_id) REFERENCES local_users (id)
))";

constexpr std::string_view MATCHES = R"(CREATE TABLE matches (
	id VARCHAR(36) NOT NULL,
	training_session_id VARCHAR(36) NOT NULL,
	game_type VARCHAR(50) NOT NULL,
	mode VARCHAR(50) NOT NULL,
	nb_rounds INTEGER NOT NULL,
	status VARCHAR(50) NOT NULL,
	final_score INTEGER,
	final_time INTEGER,
	is_challenge BOOLEAN NOT NULL,
	sync_status VARCHAR(50) NOT NULL,
	created_at DATETIME NOT NULL,
	multi_match_id VARCHAR(36),
	player_id VARCHAR(36),
	player_position INTEGER,
	PRIMARY KEY (id),
	FOREIGN KEY(training_session_id) REFERENCES training_sessions (id) ON DELETE CASCADE,
	FOREIGN KEY(multi_match_id) REFERENCES multi_matches (id) ON DELETE CASCADE,
	FOREIGN KEY(player_id) REFERENCES local_users (id)
))";

constexpr std::string_view ROUNDS = R"(CREATE TABLE rounds (
	id VARCHAR(36) NOT NULL,
	match_id VARCHAR(36) NOT NULL,
	round_number INTEGER NOT NULL,
	status VARCHAR(50) NOT NULL,
	started_at DATETIME,
	ended_at DATETIME,
	sync_status VARCHAR(50) NOT NULL,
	created_at DATETIME NOT NULL,
	PRIMARY KEY (id),
	CONSTRAINT uq_match_round_number UNIQUE (match_id, round_number),
	FOREIGN KEY(match_id) REFERENCES matches (id) ON DELETE CASCADE
))";

constexpr std::string_view SHOTS = R"(CREATE TABLE shots (
	id VARCHAR(36) NOT NULL,
	round_id VARCHAR(36) NOT NULL,
	shooter_id VARCHAR(36) NOT NULL,
	coordinates_x FLOAT NOT NULL,
	coordinates_y FLOAT NOT NULL,
	points INTEGER NOT NULL,
	timestamp DATETIME NOT NULL,
	sync_status VARCHAR(50) NOT NULL,
	created_at DATETIME NOT NULL,
	best_frame_index INTEGER NOT NULL,
	PRIMARY KEY (id),
	FOREIGN KEY(round_id) REFERENCES rounds (id) ON DELETE CASCADE,
	FOREIGN KEY(shooter_id) REFERENCES local_users (id)
))";

constexpr std::array<std::string_view, 2> SHOT_INDEXES{
    "CREATE INDEX idx_shots_shooter_timestamp ON shots (shooter_id, timestamp)",
    "CREATE INDEX idx_shots_round_timestamp ON shots (round_id, timestamp)",
};

constexpr std::string_view SHOT_FRAMES = R"(CREATE TABLE shot_frames (
	id VARCHAR(36) NOT NULL,
	shot_id VARCHAR(36) NOT NULL,
	frame_index INTEGER NOT NULL,
	x FLOAT NOT NULL,
	y FLOAT NOT NULL,
	confidence FLOAT NOT NULL,
	area INTEGER NOT NULL,
	PRIMARY KEY (id),
	FOREIGN KEY(shot_id) REFERENCES shots (id) ON DELETE CASCADE
))";

const std::array<TableDefinition, 7> TABLES{{
    {"local_users", LOCAL_USERS, {}},
    {"training_sessions", TRAINING_SESSIONS, {}},
    {"multi_matches", MULTI_MATCHES, {}},
    {"matches", MATCHES, {}},
    {"rounds", ROUNDS, {}},
    {"shots", SHOTS, SHOT_INDEXES},
    {"shot_frames", SHOT_FRAMES, {}},
}};

// Without it, reading a shot's frames and every deletion of a shot (the foreign-key check and the cascade) scan the
// whole shot_frames table, which grows by several rows per shot.
constexpr std::array<std::string_view, 1> SUPPORTING_INDEXES{
    "CREATE INDEX IF NOT EXISTS idx_shot_frames_shot_frame_index ON shot_frames (shot_id, frame_index)",
};

constexpr std::array<ColumnMigration, 13> MIGRATIONS{{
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
}};

}  // namespace

std::span<const TableDefinition> table_definitions() { return TABLES; }
std::span<const std::string_view> supporting_indexes() { return SUPPORTING_INDEXES; }
std::span<const ColumnMigration> column_migrations() { return MIGRATIONS; }

}  // namespace quelzo::infrastructure::models
