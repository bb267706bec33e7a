/*
 * Registers the HTTP routes for the shooters' local profiles: listing, creating, changing and
 * deleting them, linking them to a cloud account, and computing match statistics. The router
 * checks types, lengths and ranges before a handler runs; the handlers then apply the rules that
 * need stored data, such as a cloud account held by another profile or a shooter who is still
 * playing. Profiles go out through serialize_user, so the routes agree on their shape. The
 * handlers keep pointers to the stores and services, which must outlive the router's use of them.
 */
#include "quelzo/adapters/routes/user_routes.hpp"

#include <map>
#include <string>

#include <fmt/format.h>

#include "quelzo/adapters/middleware.hpp"
#include "quelzo/adapters/response_utils.hpp"
#include "quelzo/adapters/routes/calibration_routes.hpp"
#include "quelzo/application/match_statistics.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::adapters::routes {
namespace {

using application::Profile;

// How many of the shooter's newest matches the statistics look at, and how many of them are listed.
constexpr int STATS_HISTORY_LIMIT = 100;
// The lengths the profile's columns declare.
constexpr std::size_t PROFILE_NAME_MAX_CHARS = 100;
constexpr std::size_t AVATAR_COLOR_MAX_CHARS = 7;
constexpr std::size_t REMOTE_USER_ID_MAX_CHARS = 36;
constexpr std::size_t CLOUD_EMAIL_MAX_CHARS = 255;
constexpr std::size_t STATS_RECENT_MATCHES = 10;

Json match_summary(const application::MatchRecord& m) {
  return {{"id", m.id},         {"game_type", m.game_type},       {"mode", m.mode},
          {"status", m.status}, {"final_score", or_null(m.final_score)}, {"is_challenge", m.is_challenge},
          {"created_at", application::format_iso_time(m.created_at)}};
}

// Scores come from finished matches only, while total_matches and recent_matches take in the whole
// history given, which the stats route caps at STATS_HISTORY_LIMIT. Two finished matches of 80 and
// 91 plus one unfinished give a total score of 171, an average of 85.5, finished_matches 2 and
// total_matches 3.
Json user_stats(const std::string& user_id, const std::vector<application::MatchRecord>& history) {
  int finished = 0;
  long long total = 0;
  Json best = Json::object();
  for (const auto& m : history) {
    if (m.status != "finished") continue;
    ++finished;
    // A finished match without a score counts as 0, so it lowers the average.
    const int score = m.final_score.value_or(0);
    total += score;
    // The contains test must come first: operator[] would insert a null for a new game type, and
    // reading that as an int throws.
    if (!best.contains(m.game_type) || best[m.game_type].get<int>() < score) best[m.game_type] = score;
  }
  Json recent = Json::array();
  // Takes the head of the list as it stands, so the history has to arrive newest first.
  for (std::size_t i = 0; i < history.size() && i < STATS_RECENT_MATCHES; ++i) recent.push_back(match_summary(history[i]));
  Json stats = Json::object();
  stats["user_id"] = user_id;
  stats["total_matches"] = history.size();
  stats["finished_matches"] = finished;
  stats["total_score"] = total;
  // The cast keeps the fraction, and the test avoids 0 divided by 0, which is not a number and has
  // no form in JSON.
  stats["average_score"] = finished > 0 ? Json(static_cast<double>(total) / finished) : Json(0);
  stats["best_scores"] = std::move(best);
  stats["recent_matches"] = std::move(recent);
  return stats;
}

}  // namespace

Json serialize_user(const Profile& p) {
  Json user = Json::object();
  user["id"] = p.id;
  user["name"] = p.name;
  user["avatar_color"] = p.avatar_color;
  user["remote_user_id"] = or_null(p.remote_user_id);
  user["cloud_email"] = or_null(p.cloud_email);
  // The token is not sent, whatever the profile holds: clients learn from has_cloud_link whether a
  // link exists.
  user["cloud_refresh_token"] = nullptr;
  user["has_cloud_link"] = p.has_cloud_link();
  user["created_at"] = application::format_iso_time(p.created_at);
  user["is_biathlete"] = p.is_biathlete;
  user["rifle_offset_x"] = p.rifle_offset_x;
  user["rifle_offset_y"] = p.rifle_offset_y;
  user["laser_cooldown_ms"] = or_null(p.laser_cooldown_ms);
  return user;
}

void setup_user_routes(Router& router, application::ProfileStore& profiles, application::HistoryRecords& history,
                       application::RemoteAuthManager& auth, application::MatchService& matches) {
  auto log = logging::get_logger("adapters.routes.user_routes");
  application::ProfileStore* store = &profiles;
  application::HistoryRecords* records = &history;
  application::RemoteAuthManager* manager = &auth;
  // Both rifle offsets share this rule: a number within the same limit on either side of zero, or
  // nothing.
  const auto offset = [](const char* name) {
    return Param::number(name).range(-RIFLE_OFFSET_LIMIT_PX, RIFLE_OFFSET_LIMIT_PX).optional();
  };

  router.get("/api/users").handle([store](const RouteRequest&) {
    Json users = Json::array();
    for (const auto& p : store->all()) users.push_back(serialize_user(p));
    return Json{{"users", std::move(users)}};
  });

  router.post("/api/users")
      .body(Body::object()
                .field(Param::text("name").max_length(PROFILE_NAME_MAX_CHARS).optional())
                .field(Param::text("avatar_color").max_length(AVATAR_COLOR_MAX_CHARS).fallback(application::DEFAULT_PROFILE_COLOR))
                .field(Param::boolean("is_biathlete").fallback(false)))
      .handle([store, log](const RouteRequest& req) {
        // The name is optional for the router, so that a missing one reaches this test and gets
        // the route's own message instead of a 422.
        const auto name = given_text(req.body, "name");
        if (!name) return error_response("name is required");
        // The colour and the biathlete flag can be read without a test, because the router has put
        // their fallbacks in when the keys were absent.
        const auto created =
            store->create(*name, req.body["avatar_color"].get<std::string>(), req.body["is_biathlete"].get<bool>());
        log->info("Created local user: {} ({})", created.id, created.name);
        return success_response("User created", {{"user", serialize_user(created)}});
      });

  router.get("/api/users/{user_id}").handle([store](const RouteRequest& req) {
    const auto profile = store->get(req.path["user_id"].get<std::string>());
    if (!profile) return error_response("User not found");
    return serialize_user(*profile);
  });

  router.put("/api/users/{user_id}")
      .body(Body::object()
                .field(Param::text("name").max_length(PROFILE_NAME_MAX_CHARS).optional())
                .field(Param::text("avatar_color").max_length(AVATAR_COLOR_MAX_CHARS).optional())
                .field(Param::boolean("is_biathlete").optional())
                .field(offset("rifle_offset_x"))
                .field(offset("rifle_offset_y"))
                .field(Param::integer("laser_cooldown_ms").range(0, RIFLE_COOLDOWN_MAX_MS).optional()))
      .handle([store, log](const RouteRequest& req) {
        const Json& body = req.body;
        // Fields that were not sent become empty optionals, so the store can tell them from fields
        // sent with a value.
        application::ProfileUpdate update{given<std::string>(body, "name"),
                                          given<std::string>(body, "avatar_color"),
                                          given<bool>(body, "is_biathlete"),
                                          given<double>(body, "rifle_offset_x"),
                                          given<double>(body, "rifle_offset_y"),
                                          std::nullopt};
        // The contains test keeps an absent cooldown apart from one sent as null: the router
        // leaves a null in the body of an optional field, and only a key that is present assigns
        // anything to the update.
        if (body.contains("laser_cooldown_ms")) update.laser_cooldown_ms = given<int>(body, "laser_cooldown_ms");
        const std::string user_id = req.path["user_id"].get<std::string>();
        const auto updated = store->update(user_id, update);
        if (!updated) return error_response("User not found");
        log->info("Updated local user: {}", user_id);
        return success_response("User updated", {{"user", serialize_user(*updated)}});
      });

  router.del("/api/users/{user_id}").handle([store, playing = &matches, log](const RouteRequest& req) {
    const std::string user_id = req.path["user_id"].get<std::string>();
    // Their session's rows are still being written: the shots that follow would have nowhere to go.
    if (playing->is_playing(user_id)) return error_response("This shooter is in a session in progress: end it first");
    if (!store->remove(user_id)) return error_response("User not found");
    log->info("Deleted local user: {}", user_id);
    return success_response("User deleted");
  });

  router.post("/api/users/{user_id}/link-cloud")
      .body(Body::object()
                .field(Param::text("remote_user_id").max_length(REMOTE_USER_ID_MAX_CHARS).optional())
                .field(Param::text("cloud_email").max_length(CLOUD_EMAIL_MAX_CHARS).optional())
                .field(Param::text("access_token").optional()))
      .handle([store, log](const RouteRequest& req) {
        const auto remote_user_id = given_text(req.body, "remote_user_id");
        const auto token = given_text(req.body, "access_token");
        // Both are optional for the router, so either one missing ends here with the same message.
        if (!remote_user_id || !token) return error_response("Credentials manquantes");
        const std::string user_id = req.path["user_id"].get<std::string>();
        // A cloud account belongs to one local profile at a time. The profile that already holds
        // it may link again, which passes the new email and token on to the store.
        if (const auto holder = store->get_by_remote_id(*remote_user_id); holder && holder->id != user_id)
          return error_response(fmt::format("Ce compte cloud est déjà lié au profil '{}'", holder->name));
        const std::string email = given<std::string>(req.body, "cloud_email").value_or("");
        const auto linked = store->set_cloud_link(user_id, *remote_user_id, email, *token);
        if (!linked) return error_response("Profil local non trouvé");
        log->info("Linked local user {} to cloud account {} ({})", user_id, *remote_user_id, email);
        return success_response("Profil lié au compte cloud", {{"user", serialize_user(*linked)}});
      });

  router.post("/api/users/{user_id}/unlink-cloud").handle([store, manager, log](const RouteRequest& req) {
    const std::string user_id = req.path["user_id"].get<std::string>();
    const auto unlinked = store->clear_cloud_link(user_id);
    if (!unlinked) return error_response("Profil local non trouvé");
    // Only the active profile is deactivated: unlinking one profile while another is active leaves
    // the active one alone. The link is cleared first, so an unknown id returns before this point.
    if (manager->active_profile_id() == user_id) manager->deactivate_profile();
    log->info("Unlinked local user {} from cloud account", user_id);
    return success_response("Profil délié du compte cloud", {{"user", serialize_user(*unlinked)}});
  });

  router.get("/api/users/{user_id}/stats").handle([records](const RouteRequest& req) {
    const std::string user_id = req.path["user_id"].get<std::string>();
    // The profile itself is not looked up, so an empty history is answered with zero counts and
    // empty lists, not with "User not found".
    return user_stats(user_id, records->shooter_matches(user_id, STATS_HISTORY_LIMIT));
  });
}

}  // namespace quelzo::adapters::routes
