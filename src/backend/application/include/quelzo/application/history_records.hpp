#pragma once
// What was recorded, as the history pages browse it. The database implements the port; each call is one session
// of its own, opened and closed inside the call.
#include <optional>
#include <string>
#include <vector>

#include "quelzo/application/match_statistics.hpp"
#include "quelzo/application/shot_store.hpp"
#include "quelzo/domain_kernel/time.hpp"

namespace quelzo::application {

struct SessionSummary {
  std::string id;
  std::string shooter_id;
  std::optional<std::string> shooter_name;  // absent when the profile is gone
  DateTime started_at{};
  std::optional<DateTime> ended_at;
  int match_count = 0;
  int total_shots = 0;  // over every round of every match of the session
};

struct HistoryRound {
  std::string id;
  int round_number = 1;
  std::string status;
  int shot_count = 0;
  int total_score = 0;
};

struct HistoryFrame {
  int frame_index = 0;
  double x = 0.0;
  double y = 0.0;
  double confidence = 0.0;
  int area = 0;
};

struct HistoryShot {
  std::string id;
  int points = 0;
  double x = 0.0;
  double y = 0.0;
  DateTime timestamp{};
  int best_frame_index = 0;
  std::vector<HistoryFrame> frames;  // ascending frame_index; empty when not asked for
  std::optional<ShotTarget> target = std::nullopt;  // absent on shots stored before it was kept
};

class HistoryRecords {
 public:
  virtual ~HistoryRecords() = default;
  // Newest start first, the given shooter's only when one is given (and not empty); `offset` skipped, then at most
  // `limit`.
  virtual std::vector<SessionSummary> sessions(const std::optional<std::string>& shooter_id, int limit,
                                               int offset) = 0;
  // Newest first; empty for an unknown session.
  virtual std::vector<MatchRecord> matches(const std::string& session_id) = 0;
  // Ascending round_number; empty for an unknown match.
  virtual std::vector<HistoryRound> rounds(const std::string& match_id) = 0;
  // Ascending timestamp; frames only when `with_frames`.
  virtual std::vector<HistoryShot> shots(const std::string& round_id, bool with_frames) = 0;
  // With its frames; absent for an unknown shot.
  virtual std::optional<HistoryShot> shot(const std::string& shot_id) = 0;
  // The newest `limit` matches of the shooter's sessions, newest first (get_shooter_history's entries).
  virtual std::vector<MatchRecord> shooter_matches(const std::string& shooter_id, int limit) = 0;
};

}  // namespace quelzo::application
