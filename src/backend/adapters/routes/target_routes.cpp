/*
 * Registers the HTTP commands that move, resize, reset and save the target, and those that read,
 * apply or re-enable ArUco markers. The handlers share one TargetSetup, which does the work; where
 * it returns a result that can fail, the failure's text becomes an error envelope and a success
 * reports the new values. They keep a pointer into the core, so the core must outlive the router's
 * use of them.
 */
#include "quelzo/adapters/routes/target_routes.hpp"

#include <optional>
#include <string>

#include "quelzo/adapters/response_utils.hpp"
#include "quelzo/adapters/serializers.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::adapters::routes {
namespace {

// Returns a pointer into the body, valid only while that body lives unchanged, or nullptr when the
// key is absent or null. {"direction": null} is thus answered like a body without "direction".
const Json* field(const Json& body, const char* name) {
  auto it = body.find(name);
  return it == body.end() || it->is_null() ? nullptr : &*it;
}

Json target_type_json(const std::optional<domain::TargetType>& type) {
  return type ? Json(std::string(domain::to_string(*type))) : Json(nullptr);
}

}  // namespace

void setup_target_routes(Router& router, application::ApplicationCore& core) {
  auto log = logging::get_logger("adapters.routes.target_routes");
  application::TargetSetup* targets = &core.targets();

  router.post("/api/save_config").handle([targets, log](const RouteRequest&) {
    const auto saved = targets->save_config();
    if (!saved) {
      log->error("Failed to save config: {}", saved.error());
      return error_response(saved.error());
    }
    return success_response("Configuration saved");
  });

  router.post("/api/move_target").body(Body::object()).handle([targets, log](const RouteRequest& req) {
    const Json* value = field(req.body, "direction");
    if (!value) return error_response("Missing 'direction' parameter");
    // The route declares no fields, so the router has not checked this value's type: it is turned
    // into text here, and move_target accepts or refuses it.
    const std::string direction = client_text(*value);
    const auto moved = targets->move_target(direction);
    if (!moved) return error_response(moved.error());
    log->info("Target moved {} to ({}, {})", direction, moved->center_x(), moved->center_y());
    return success_response("Target moved", {{"center", serialize_center(*moved)}});
  });

  router.post("/api/resize_target").body(Body::object()).handle([targets, log](const RouteRequest& req) {
    const Json* value = field(req.body, "action");
    if (!value) return error_response("Missing 'action' parameter");
    const auto resized = targets->resize_target(client_text(*value));
    if (!resized) return error_response(resized.error());
    log->info("Target resized to radius {}", resized->outer_radius());
    return success_response("Target resized", {{"radius", resized->outer_radius()}});
  });

  // Optional for the router, so that a missing radius gets this group's own answer.
  router.post("/api/set_radius")
      .body(Body::object().field(Param::whole_number("radius").optional()))
      .handle([targets, log](const RouteRequest& req) {
        const Json* value = field(req.body, "radius");
        if (!value) return error_response("Missing 'radius' parameter");
        // The router has already made the value a whole number held as a double: 12.7 arrives as
        // 12 and the text "150" as 150. It is read as a double because a very long digit text
        // arrives as an infinity, which an int cannot hold. The log and the answer give the radius
        // that set_radius returns, not the one asked for.
        const int radius = targets->set_radius(value->get<double>());
        log->info("Target radius set to {}", radius);
        return success_response("Target radius set", {{"radius", radius}});
      });

  router.post("/api/reset_target").handle([targets, log](const RouteRequest&) {
    const auto reset = targets->reset_target();
    if (!reset) return error_response(reset.error());
    log->info("Target reset to center ({}, {})", reset->center_x(), reset->center_y());
    return success_response("Target reset", {{"center", serialize_center(*reset)}});
  });

  router.get("/api/aruco/status").handle([targets](const RouteRequest&) {
    const auto markers = targets->marker_status();
    if (!markers) return error_response(markers.error());
    return success_response("ArUco detection complete", markers->to_dict());
  });

  router.post("/api/aruco/apply").handle([targets, log](const RouteRequest&) {
    const auto placed = targets->apply_markers();
    if (!placed) return error_response(placed.error());
    const domain::TargetConfig& config = placed->config;
    // Built once for both uses: a missing type is null in the answer and "None" in the log.
    const Json target_type = target_type_json(placed->target_type);
    log->info("ArUco applied: center=({}, {}), radius={}, type={}", config.center_x(), config.center_y(),
              config.outer_radius(), target_type.is_null() ? std::string("None") : target_type.get<std::string>());
    return success_response("ArUco configuration applied", {{"center", serialize_center(config)},
                                                             {"radius", config.outer_radius()},
                                                             {"target_type", target_type}});
  });

  router.post("/api/aruco/enable").handle([targets, log](const RouteRequest&) {
    targets->enable_marker_auto_detect();
    log->info("ArUco auto-detect re-enabled");
    return success_response("ArUco auto-detect enabled");
  });
}

}  // namespace quelzo::adapters::routes
