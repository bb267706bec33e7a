#pragma once
// The read-only statistics of stored matches the front end shows: a round's statistics, a match's running score,
// its details with rounds and shots, a shooter's history and the local leaderboards. They read the stored records
// through MatchRecords (the database implements it) and write nothing.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quelzo/domain_kernel/time.hpp"

namespace quelzo::application {

using domain_kernel::DateTime;

struct RoundStats {
  int count = 0;
  int total_score = 0;
  double average_score = 0.0;
  int best_shot = 0;
  int worst_shot = 0;

  // {count, total_score, average_score, best_shot, worst_shot}
  nlohmann::ordered_json to_dict() const;
  friend bool operator==(const RoundStats&, const RoundStats&) = default;
};

// One shooter's best result in a game type, for the leaderboards.
struct ShooterBest {
  std::string shooter_id;
  int value = 0;  // the smallest final_time or the largest final_score
};

// Stored values as they are: status and type columns as text.
struct MatchRecord {
  std::string id;
  std::string game_type;
  std::string mode;
  int nb_rounds = 1;
  std::string status;
  std::optional<int> final_score;
  bool is_challenge = false;
  DateTime created_at{};
  std::string training_session_id;
  std::optional<int> final_time;  // centiseconds
  std::optional<std::string> multi_match_id;
  std::optional<std::string> player_id;
  std::optional<int> player_position;
};

struct RoundRecord {
  std::string id;
  int round_number = 1;
  std::string status;
  std::optional<DateTime> started_at;
  std::optional<DateTime> ended_at;
  std::string match_id;
};

struct ShotRecord {
  std::string id;
  double x = 0.0;
  double y = 0.0;
  int points = 0;
  DateTime timestamp{};
  std::string round_id;
  std::string shooter_id;
  int best_frame_index = 0;
  int frame_count = 0;
};

// The stored matches, read on one database session. A limit applies only when positive.
class MatchRecords {
 public:
  virtual ~MatchRecords() = default;
  // Of the round's shots; an unknown round has the statistics of an empty one.
  virtual RoundStats round_stats(const std::string& round_id) = 0;
  // Sum of the points of every shot in the match's rounds; 0 without any.
  virtual int match_score(const std::string& match_id) = 0;
  virtual std::optional<MatchRecord> match(const std::string& match_id) = 0;
  // Ascending round_number.
  virtual std::vector<RoundRecord> rounds(const std::string& match_id) = 0;
  // Ascending timestamp.
  virtual std::vector<ShotRecord> shots(const std::string& round_id) = 0;
  // The matches of every training session of the shooter, of that game type when given, newest first.
  virtual std::vector<MatchRecord> matches_by_shooter(const std::string& shooter_id,
                                                      const std::optional<std::string>& game_type,
                                                      std::optional<int> limit) = 0;
  // Per shooter, the best finished result of the game type among matches whose ranking column (final_time when
  // by_time, else final_score) is set; best first.
  virtual std::vector<ShooterBest> best_by_shooter(const std::string& game_type, bool by_time,
                                                   std::optional<int> nb_rounds, std::optional<bool> is_challenge,
                                                   std::optional<int> limit) = 0;
};

// "YYYY-MM-DDTHH:MM:SS.ffffff" of a UTC time, without zone; the fraction with its point is left out when zero.
std::string format_iso_time(DateTime time);

RoundStats get_round_stats(MatchRecords& db, const std::string& round_id);
int calculate_match_score(MatchRecords& db, const std::string& match_id);
// {id, game_type, mode, nb_rounds, status, final_score, is_challenge, created_at, rounds}; absent for an unknown
// match. Each round: {id, round_number, status, started_at, ended_at, stats, shots}; each shot: {id, x, y, points,
// timestamp}.
std::optional<nlohmann::ordered_json> get_match_details(MatchRecords& db, const std::string& match_id);
// A list of {id, game_type, mode, status, final_score, is_challenge, created_at}, newest first, every status; a limit
// of 0 or less lists all.
nlohmann::ordered_json get_shooter_history(MatchRecords& db, const std::string& shooter_id,
                                           const std::optional<std::string>& game_type = std::nullopt, int limit = 20);
// A list of {shooter_id, best_time} for the game type ranked by time, {shooter_id, best_score} for the others (an
// unknown game type among them), best first; equal values in ascending shooter id. A limit of 0 gives an empty list, a negative one every entry.
nlohmann::ordered_json get_leaderboard(MatchRecords& db, const std::string& game_type,
                                       std::optional<int> nb_rounds = std::nullopt,
                                       std::optional<bool> is_challenge = std::nullopt, int limit = 10);

}  // namespace quelzo::application
