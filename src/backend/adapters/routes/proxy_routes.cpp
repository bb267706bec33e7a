/*
 * Forwards challenge and leaderboard requests to the cloud on behalf of the local client. Handlers
 * describe only the path, method, query or body, plus the messages for their own refusals; pass_on
 * then adds the address, the headers and the timeout, sends the request and translates the
 * outcome. A good answer is passed through unchanged in content, while a failure becomes an error
 * envelope with a French message. Without a cloud connection nothing is sent.
 */
#include "quelzo/adapters/routes/proxy_routes.hpp"

#include <string>

#include <fmt/format.h>

#include "quelzo/adapters/middleware.hpp"
#include "quelzo/adapters/response_utils.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::adapters::routes {
namespace {

using application::CloudFailure;
using application::CloudReply;
using application::CloudRequest;

// Sent to the client as they stand, whereas the English texts given by the routes go to the log.
constexpr const char* NOT_CONNECTED_CHALLENGES = "Non connecté au cloud - RizizOdad requis pour les challenges";
constexpr const char* NOT_CONNECTED_LEADERBOARD = "Non connecté au cloud - RizizOdad requis pour le classement online";

// What a route says for a 400 and a 404 of its own; empty where it has no message of its own.
struct Refusals {
  const char* not_connected;
  const char* log_text;
  // Left empty, a 400 gets no special treatment and is answered as "Erreur serveur (400)".
  std::string bad_request = {};  // the fallback when the answer carries no detail
  // Off by default, in which case a 404 is answered with the general server error and its number.
  bool not_found = false;        // "Match non trouvé"
};

// Prefers the cloud's own explanation: {"detail": "Score trop bas"} gives that text. A detail that
// is a list or an object keeps its structure, and a missing or null one gives the fallback.
Json detail_or(const CloudReply& reply, const std::string& fallback) {
  try {
    const auto body = reply.json_object();
    if (const auto detail = body.find("detail"); detail != body.end() && !detail->is_null())
      return detail->is_string() ? Json(detail->get<std::string>()) : Json::parse(detail->dump());
  } catch (const std::exception&) {  // an answer that is no JSON object has no detail
  }
  return fallback;
}

// Takes Json and not text, so that a structured detail can sit under "message" without being
// flattened to a string.
Json error_with(const Json& message) {
  Json body = Json::object();
  body["status"] = "error";
  body["message"] = message;
  return body;
}

// The cloud's answer as it came, or the error envelope of its failure.
Json pass_on(application::RemoteAuthManager& auth, application::OnlineService& service, CloudRequest request,
             const Refusals& refusals, const logging::Logger& log) {
  if (!auth.is_connected()) return error_response(refusals.not_connected);
  // These are filled in for each request, so a route cannot miss them and a change of account or
  // address counts from the next call.
  request.base_url = auth.backend_url();
  request.headers = auth.get_auth_headers();
  request.timeout = auth.timeouts().proxy;
  const CloudReply reply = service.send(request);
  switch (reply.failure) {
    case CloudFailure::NONE:
      try {
        // A successful status does not prove that the body is JSON. A parse failure is caught here
        // and answered as an error.
        return Json::parse(reply.body);
      } catch (const std::exception& e) {
        log->error("{}: {}", refusals.log_text, e.what());
        return error_response(std::string("Erreur: ") + e.what());
      }
    case CloudFailure::BAD_STATUS:
      // Tested ahead of the route's own refusals, because an expired session means the same for
      // all of them.
      if (reply.status == 401) return error_response("Session expirée - veuillez re-lier votre compte");
      if (reply.status == 400 && !refusals.bad_request.empty()) return error_with(detail_or(reply, refusals.bad_request));
      if (reply.status == 404 && refusals.not_found) return error_response("Match non trouvé");
      return error_response(fmt::format("Erreur serveur ({})", reply.status));
    case CloudFailure::TIMEOUT: return error_response("Délai d'attente dépassé");
    // A refused connection and a failed name lookup are the same to the user: the cloud cannot be
    // reached.
    case CloudFailure::CONNECTION_REFUSED:
    case CloudFailure::NAME_RESOLUTION: return error_response("Pas de connexion internet");
    // Leaves the switch for the logged answer at the end. The failures handled above return
    // without a log entry.
    case CloudFailure::OTHER: break;
  }
  log->error("{}: {}", refusals.log_text, reply.error);
  return error_response("Erreur: " + reply.error);
}

}  // namespace

void setup_proxy_routes(Router& router, application::RemoteAuthManager& auth, application::OnlineService& service) {
  auto log = logging::get_logger("adapters.routes.proxy_routes");
  // The background handlers copy these pointers, so both objects must stay alive as long as such a
  // handler can run.
  application::RemoteAuthManager* manager = &auth;
  application::OnlineService* cloud = &service;

  // Registered as a background handler, as the others here are, because send waits for a remote
  // answer.
  router.get("/api/challenges/today").handle_in_background([manager, cloud, log](const RouteRequest&) {
    return pass_on(*manager, *cloud, {.path = "/api/challenges/today"},
                   {NOT_CONNECTED_CHALLENGES, "Error fetching today's challenges"}, log);
  });

  router.get("/api/challenges/can-play/{game_type}").handle_in_background([manager, cloud, log](const RouteRequest& req) {
    const std::string game_type = req.path["game_type"].get<std::string>();
    // The game type is handed over as a path segment of its own instead of being joined into the
    // text here.
    return pass_on(*manager, *cloud, {.path = application::cloud_path({"api", "challenges", "can-play", game_type})},
                   {NOT_CONNECTED_CHALLENGES, "Error checking challenge availability"}, log);
  });

  router.post("/api/challenges/validate").body(Body::object()).handle_in_background([manager, cloud, log](const RouteRequest& req) {
    // The checked body is forwarded as it is. This is the one route with its own answers for both
    // 400 and 404.
    return pass_on(*manager, *cloud, {.method = "POST", .path = "/api/challenges/validate", .json = req.body},
                   {NOT_CONNECTED_CHALLENGES, "Error validating challenge", "Erreur de validation", true}, log);
  });

  router.get("/api/leaderboards/{game_type}/{period}")
      .query(Param::integer("limit").fallback(50))
      .handle_in_background([manager, cloud, log](const RouteRequest& req) {
        const std::string game_type = req.path["game_type"].get<std::string>();
        const std::string period = req.path["period"].get<std::string>();
        // The limit has a fallback but no range here, so the number goes to the cloud as given, as
        // decimal text; left out, it is "50". An unknown type of game can come back as a 400,
        // which has its own fallback, while a 404 gives the general server error.
        return pass_on(*manager, *cloud,
                       {.path = application::cloud_path({"api", "leaderboards", game_type, period}),
                        .query = {{"limit", std::to_string(req.query["limit"].get<std::int64_t>())}}},
                       {NOT_CONNECTED_LEADERBOARD, "Error fetching online leaderboard", "Type de jeu invalide"}, log);
      });
}

}  // namespace quelzo::adapters::routes
