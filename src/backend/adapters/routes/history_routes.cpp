/*
 * Answers GET requests over the stored history, going down from sessions to matches, rounds, shots
 * and the frames of one shot. A handler reads its path and query values, asks HistoryRecords for
 * rows and turns them into JSON through the small helpers at the top. That work runs inside
 * answer_or_log, so a failing read becomes a logged error answer instead of an exception leaving
 * the handler. Nothing is kept between requests except the records pointer and the logger.
 */
#include "quelzo/adapters/routes/history_routes.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "quelzo/adapters/middleware.hpp"
#include "quelzo/adapters/response_utils.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::adapters::routes {
namespace {

using application::format_iso_time;

// Shared by the shot list and the single-shot frames route, so both give a frame the same keys.
Json frames_json(const std::vector<application::HistoryFrame>& frames) {
  Json list = Json::array();
  for (const auto& f : frames)
    list.push_back({{"frame_index", f.frame_index}, {"x", f.x}, {"y", f.y}, {"confidence", f.confidence}, {"area", f.area}});
  return list;
}

// A session that has no end time gives null for ended_at, and a missing shooter name is null as
// well, so clients can count on both keys.
Json session_json(const application::SessionSummary& s) {
  return {{"id", s.id},
          {"shooter_id", s.shooter_id},
          {"shooter_name", or_null(s.shooter_name)},
          {"started_at", format_iso_time(s.started_at)},
          {"ended_at", s.ended_at ? Json(format_iso_time(*s.ended_at)) : Json(nullptr)},
          {"match_count", s.match_count},
          {"total_shots", s.total_shots}};
}

// The score and the time are null while the record has none. The time is published as
// final_time_cs, a different key from the final_time that the match end route answers.
Json match_json(const application::MatchRecord& m) {
  return {{"id", m.id},
          {"game_type", m.game_type},
          {"mode", m.mode},
          {"nb_rounds", m.nb_rounds},
          {"status", m.status},
          {"final_score", or_null(m.final_score)},
          {"final_time_cs", or_null(m.final_time)},
          {"created_at", format_iso_time(m.created_at)}};
}

Json round_json(const application::HistoryRound& r) {
  return {{"id", r.id},
          {"round_number", r.round_number},
          {"status", r.status},
          {"shot_count", r.shot_count},
          {"total_score", r.total_score}};
}

Json shot_json(const application::HistoryShot& s) {
  Json shot = {{"id", s.id},          {"points", s.points},
               {"x", s.x},            {"y", s.y},
               {"timestamp", format_iso_time(s.timestamp)},
               {"best_frame_index", s.best_frame_index}};
  // The target it was scored against, so a card draws it where it scored; null on older rows.
  shot["target"] = s.target ? Json{{"center_x", s.target->center_x},
                                   {"center_y", s.target->center_y},
                                   {"outer_radius", s.target->radius}}
                            : Json(nullptr);
  // Without frames the key is left out altogether, so a client must test for "frames" rather than
  // expect an empty list.
  if (!s.frames.empty()) shot["frames"] = frames_json(s.frames);
  return shot;
}

// Answers what `read` gives, or logs `what` with the error's text and answers it.
template <typename Read>
Json answer_or_log(const logging::Logger& log, const std::string& what, Read read) {
  // The read and the conversion to JSON both happen inside the try, so a bad row is reported the
  // same way as a failed query. Only exceptions derived from std::exception are turned into
  // answers.
  try {
    return read();
  } catch (const std::exception& e) {
    log->error("{}: {}", what, e.what());
    return error_response(e.what());
  }
}

}  // namespace

void setup_history_routes(Router& router, application::HistoryRecords& history) {
  auto log = logging::get_logger("adapters.routes.history_routes");
  // Handlers run after this function has returned, so they copy this pointer; the records object
  // must outlive the router.
  application::HistoryRecords* records = &history;

  router.get("/api/history/sessions")
      .query(Param::text("shooter_id").optional())
      .query(Param::integer("limit").range(1, 200).fallback(50))
      .query(Param::integer("offset").at_least(0).fallback(0))
      .handle([records, log](const RouteRequest& req) {
        // Capturing by reference works here because answer_or_log calls the lambda before it
        // returns.
        return answer_or_log(log, "Failed to get sessions", [&] {
          std::optional<std::string> shooter_id;
          // The parameter has no fallback, so it has to be looked for first; left unset, the query
          // is not narrowed to one shooter.
          if (req.query.contains("shooter_id")) shooter_id = req.query["shooter_id"].get<std::string>();
          // Read as 64 bits because the rule sets only a lower bound. An offset of 3000000000 is
          // above the int maximum of 2147483647, so the query is skipped and the page comes back
          // empty with a count of 0.
          const auto offset = req.query["offset"].get<std::int64_t>();
          Json sessions = Json::array();
          // An offset past every stored session (or past what SQLite counts in) is an empty page.
          if (offset <= std::numeric_limits<int>::max())
            for (const auto& s : records->sessions(shooter_id, req.query["limit"].get<int>(), static_cast<int>(offset)))
              sessions.push_back(session_json(s));
          // Taken before the list is moved into the answer; afterwards its size would no longer be
          // reliable. It counts this page, not the whole history.
          const auto count = sessions.size();
          return success_response("ok", {{"sessions", std::move(sessions)}, {"count", count}});
        });
      });

  router.get("/api/history/sessions/{session_id}/matches").handle([records, log](const RouteRequest& req) {
    const std::string id = req.path["session_id"].get<std::string>();
    return answer_or_log(log, fmt::format("Failed to get matches for session {}", id), [&] {
      Json matches = Json::array();
      for (const auto& m : records->matches(id)) matches.push_back(match_json(m));
      return success_response("ok", {{"matches", std::move(matches)}});
    });
  });

  router.get("/api/history/matches/{match_id}/rounds").handle([records, log](const RouteRequest& req) {
    const std::string id = req.path["match_id"].get<std::string>();
    return answer_or_log(log, fmt::format("Failed to get rounds for match {}", id), [&] {
      Json rounds = Json::array();
      for (const auto& r : records->rounds(id)) rounds.push_back(round_json(r));
      return success_response("ok", {{"rounds", std::move(rounds)}});
    });
  });

  router.get("/api/history/rounds/{round_id}/shots")
      .query(Param::boolean("include_frames").fallback(false))
      .handle([records, log](const RouteRequest& req) {
        const std::string id = req.path["round_id"].get<std::string>();
        return answer_or_log(log, fmt::format("Failed to get shots for round {}", id), [&] {
          Json shots = Json::array();
          for (const auto& s : records->shots(id, req.query["include_frames"].get<bool>())) shots.push_back(shot_json(s));
          return success_response("ok", {{"shots", std::move(shots)}});
        });
      });

  router.get("/api/history/shots/{shot_id}/frames").handle([records, log](const RouteRequest& req) {
    const std::string id = req.path["shot_id"].get<std::string>();
    return answer_or_log(log, fmt::format("Failed to get frames for shot {}", id), [&] {
      const auto shot = records->shot(id);
      // An unknown id is an ordinary answer, not a failure, so it is not logged.
      if (!shot) return error_response(fmt::format("Shot {} not found", id));
      return success_response("ok", {{"shot_id", id},
                                     {"best_frame_index", shot->best_frame_index},
                                     {"frames", frames_json(shot->frames)},
                                     {"frame_count", shot->frames.size()}});
    });
  });
}

}  // namespace quelzo::adapters::routes
