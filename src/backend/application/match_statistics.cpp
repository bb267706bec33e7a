/*
 * Turns stored match records into statistics and JSON for callers. Scores and aggregates come from
 * the MatchRecords queries; the code here shapes the answers, writes absent values as null and
 * times as ISO text, and decides whether a leaderboard ranks by time or by score. ordered_json
 * keeps the keys in the order written.
 */
#include "quelzo/application/match_statistics.hpp"

#include <fmt/format.h>

#include "quelzo/domain/referee.hpp"
#include "quelzo/domain_kernel/enums.hpp"

namespace quelzo::application {
using nlohmann::ordered_json;

namespace {

ordered_json time_or_null(const std::optional<DateTime>& time) {
  if (!time) return nullptr;
  return format_iso_time(*time);
}

ordered_json score_or_null(const std::optional<int>& score) {
  if (!score) return nullptr;
  return *score;
}

}  // namespace

nlohmann::ordered_json RoundStats::to_dict() const {
  return {{"count", count},
          {"total_score", total_score},
          {"average_score", average_score},
          {"best_shot", best_shot},
          {"worst_shot", worst_shot}};
}

std::string format_iso_time(DateTime time) {
  using namespace std::chrono;
  // floor, unlike a truncating cast, keeps times before the epoch on the right day, with a clock
  // that is not negative.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  // A whole second gets no fraction, so the length of the text varies. The padding to six digits
  // matters: a subsecond count of 1500 is written as .001500, where an unpadded .1500 would read
  // as a far larger fraction. No zone suffix is added.
  if (clock.subseconds().count() != 0) text += fmt::format(".{:06}", clock.subseconds().count());
  return text;
}

RoundStats get_round_stats(MatchRecords& db, const std::string& round_id) { return db.round_stats(round_id); }

int calculate_match_score(MatchRecords& db, const std::string& match_id) { return db.match_score(match_id); }

std::optional<ordered_json> get_match_details(MatchRecords& db, const std::string& match_id) {
  const auto match = db.match(match_id);
  // An unknown match gives an empty answer, unlike a known match without rounds, which gets an
  // empty rounds array.
  if (!match) return std::nullopt;
  ordered_json rounds = ordered_json::array();
  for (const RoundRecord& round : db.rounds(match_id)) {
    ordered_json shots = ordered_json::array();
    // Shots and statistics are queried once per round, so a match of 5 rounds costs 5 of each on
    // top of the queries for the match and its rounds.
    for (const ShotRecord& shot : db.shots(round.id))
      shots.push_back({{"id", shot.id},
                       {"x", shot.x},
                       {"y", shot.y},
                       {"points", shot.points},
                       {"timestamp", format_iso_time(shot.timestamp)}});
    rounds.push_back({{"id", round.id},
                      {"round_number", round.round_number},
                      {"status", round.status},
                      {"started_at", time_or_null(round.started_at)},
                      {"ended_at", time_or_null(round.ended_at)},
                      {"stats", db.round_stats(round.id).to_dict()},
                      {"shots", std::move(shots)}});
  }
  return ordered_json{{"id", match->id},
                      {"game_type", match->game_type},
                      {"mode", match->mode},
                      {"nb_rounds", match->nb_rounds},
                      {"status", match->status},
                      {"final_score", score_or_null(match->final_score)},
                      {"is_challenge", match->is_challenge},
                      {"created_at", format_iso_time(match->created_at)},
                      {"rounds", std::move(rounds)}};
}

ordered_json get_shooter_history(MatchRecords& db, const std::string& shooter_id,
                                 const std::optional<std::string>& game_type, int limit) {
  ordered_json entries = ordered_json::array();
  // Entries keep the order in which the store returns them.
  for (const MatchRecord& match : db.matches_by_shooter(shooter_id, game_type, limit))
    entries.push_back({{"id", match.id},
                       {"game_type", match.game_type},
                       {"mode", match.mode},
                       {"status", match.status},
                       {"final_score", score_or_null(match.final_score)},
                       {"is_challenge", match.is_challenge},
                       {"created_at", format_iso_time(match.created_at)}});
  return entries;
}

ordered_json get_leaderboard(MatchRecords& db, const std::string& game_type, std::optional<int> nb_rounds,
                             std::optional<bool> is_challenge, int limit) {
  ordered_json entries = ordered_json::array();
  // Zero asks for nothing, and the store is not queried.
  if (limit == 0) return entries;
  const auto known = domain_kernel::game_type_from_string(game_type);
  // A game type that is recognized but not ranked has an empty leaderboard. An unrecognized name
  // goes on to the query and is ranked by score.
  if (known && !domain::is_ranked(*known)) return entries;
  const bool by_time = known && domain_kernel::is_time_based(*known);
  // The key tells the reader whether the value is a time or a score.
  const char* key = by_time ? "best_time" : "best_score";
  for (const ShooterBest& best : db.best_by_shooter(game_type, by_time, nb_rounds, is_challenge, limit))
    entries.push_back({{"shooter_id", best.shooter_id}, {key, best.value}});
  return entries;
}

}  // namespace quelzo::application
