/*
 * Registers the HTTP routes through which a client runs a rifle calibration: starting and stopping
 * it, correcting the offset, choosing zone, box and shots, and reading the result. Handlers that
 * change something convert the request body first and then call the calibration object or update
 * the shared application state. The GET handlers only read that state. A calibration begins with
 * the start route, which empties the shot lists and enters the mode, and the stop route leaves the
 * mode and resets what was displayed or selected.
 */
#include "quelzo/adapters/routes/calibration_routes.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quelzo/adapters/response_utils.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::adapters::routes {
namespace {

using domain::AppState;

// Offsets read with a decimal point (3.0, not 3), as reals do in these lines.
Json xy(double x, double y) { return {{"x", x}, {"y", y}}; }

Json box_json(const std::optional<domain::ShootingBox>& box) { return box ? Json(box->to_dict()) : Json(nullptr); }

// false, null, 0, 0.0, "", [] and {} are false; every other value is true, the text "false" included.
bool truth_value(const Json& value) {
  // The type is tested before each get, because reading a JSON value as the wrong type throws.
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  // Integers are compared as doubles too, so 0 and 0.0 take the same path.
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// A number truncated toward zero, true and false as 1 and 0, or a text holding a whole number; within int. The
// failure's description otherwise.
struct WholeNumber {
  // Empty exactly when the conversion failed; error then holds a phrase that callers put after
  // their own prefix, and is empty otherwise.
  std::optional<int> value;
  std::string error;
};
WholeNumber whole_number(const Json& value) {
  // Booleans are answered here, before the parameter check sees them: true gives 1 and false gives
  // 0.
  if (value.is_boolean()) return {value.get<bool>() ? 1 : 0, ""};
  const auto checked = Param::whole_number("value").check_json(value);
  if (!checked.value) return {std::nullopt, fmt::format("not a whole number: {}", client_text(value))};
  const double number = checked.value->get<double>();
  // The range is tested before the cast, since converting a double outside int is undefined
  // behaviour. Writing it as a negated <= also refuses NaN, for which every such comparison is
  // false. The limit is symmetric: 2147483647 passes, while -2147483648 is refused although an int
  // could hold it.
  if (!(std::abs(number) <= std::numeric_limits<int>::max()))
    return {std::nullopt, fmt::format("out of range: {}", client_text(value))};
  return {static_cast<int>(number), ""};
}

// Shared by the adjust and set routes. The 0.0 fallback means "no change" on that axis for adjust,
// but an offset of zero for set.
Param offset(const char* name) {
  return Param::number(name).range(-RIFLE_OFFSET_LIMIT_PX, RIFLE_OFFSET_LIMIT_PX).fallback(0.0);
}

}  // namespace

// The handlers capture plain pointers into core and profiles, so both must outlive the router's
// use of these handlers. The logger is captured by value.
void setup_calibration_routes(Router& router, application::ApplicationCore& core, application::ProfileStore& profiles) {
  auto log = logging::get_logger("adapters.routes.calibration_routes");
  domain::StateManager* state = &core.state();
  application::RifleCalibration* calibration = &core.calibration();
  application::ShotSeries* shots = &core.shots();
  application::ProfileStore* store = &profiles;

  router.get("/api/rifle/calibration/status").handle([state](const RouteRequest&) {
    // One snapshot serves the whole answer, so the shots, their count and both offsets describe
    // the same moment.
    const auto s = state->get_state();
    Json points = Json::array();
    for (const auto& shot : *s->calibration_shots) points.push_back(shot.to_dict());
    const auto [suggested_x, suggested_y] = s->offset_from_calibration();
    Json answer = Json::object();
    // This route answers "success", not the "ok" that success_response writes, so clients must
    // compare against a different word here.
    answer["status"] = "success";
    answer["active"] = s->rifle_calibration_mode;
    answer["shots"] = std::move(points);
    answer["shot_count"] = s->calibration_shots->size();
    answer["suggested_offset"] = xy(suggested_x, suggested_y);
    // Without rifle settings the current offset is reported as zero on both axes rather than null.
    answer["current_offset"] =
        s->rifle_settings ? xy(s->rifle_settings->offset_x, s->rifle_settings->offset_y) : xy(0.0, 0.0);
    answer["user_id"] = s->rifle_user_id ? Json(*s->rifle_user_id) : Json(nullptr);
    return answer;
  });

  router.post("/api/rifle/calibration/start")
      .body(Body::optional_object().field(Param::text("user_id").optional()))
      .handle([state, calibration, shots, store, log](const RouteRequest& req) {
        // A missing, non-text or empty user_id counts as no shooter: no profile is loaded, and the
        // calibration still starts.
        const auto user_id = given_text(req.body, "user_id");
        if (user_id) {
          // Loading the profile is best effort. An exception from the store or from applying the
          // settings is logged, and the start goes on below.
          try {
            const auto profile = store->get(*user_id);
            // A profile with zero offsets and no cooldown has nothing to apply, so the rifle
            // settings in force are not replaced.
            if (profile && (profile->rifle_offset_x != 0.0 || profile->rifle_offset_y != 0.0 ||
                            profile->laser_cooldown_ms)) {
              std::optional<std::int64_t> cooldown_ns;
              // The multiplication is done in 64 bits: 3000 ms become 3'000'000'000 ns, more than
              // a 32-bit int holds.
              if (profile->laser_cooldown_ms) cooldown_ns = std::int64_t{*profile->laser_cooldown_ms} * 1'000'000;
              calibration->set_rifle_settings(
                  domain::RifleSettings{profile->rifle_offset_x, profile->rifle_offset_y, cooldown_ns});
              log->info("Rifle settings loaded for calibration: offset=({}, {}), cooldown={}ms",
                        real(profile->rifle_offset_x), real(profile->rifle_offset_y),
                        profile->laser_cooldown_ms ? std::to_string(*profile->laser_cooldown_ms) : "None");
            }
          } catch (const std::exception& e) {
            log->warn("Failed to load rifle settings for calibration: {}", e.what());
          }
        }
        // Ordinary shots and calibration shots are separate lists. Both are emptied before the
        // mode is entered, so the new calibration does not begin with earlier hits.
        shots->clear_shots();
        calibration->clear_calibration_shots();
        calibration->enter_rifle_calibration();
        // The calibration's shooter stays known to a page that reloads.
        state->update([&](const AppState& s) {
          // user_id is stored even when absent, which replaces the shooter of an earlier
          // calibration with none.
          return s.with(&AppState::calibration_mode, true)
              .with(&AppState::aruco_auto_detect, false)
              .with(&AppState::rifle_user_id, user_id);
        });
        return success_response("Rifle calibration started");
      });

  router.post("/api/rifle/calibration/stop").handle([state, calibration](const RouteRequest&) {
    calibration->exit_rifle_calibration();
    // The flags and the selection change in a single update, built from the state that update
    // passes in. Reading the state beforehand and writing it back could lose a change made in
    // between.
    state->update([](const AppState& s) {
      return s.with(&AppState::calibration_mode, false)
          .with(&AppState::show_calibration_shots, false)
          .with(&AppState::rifle_validation_mode, false)
          .with(&AppState::aruco_auto_detect, false)
          .with_selected_shot_indices({});
    });
    calibration->set_shooting_box(std::nullopt);
    return success_response("Rifle calibration stopped");
  });

  router.post("/api/rifle/calibration/reset").handle([calibration, shots](const RouteRequest&) {
    // Empties the same two lists as the start route, but touches neither the mode flags nor the
    // shooter, so a running calibration can begin again in place.
    shots->clear_shots();
    calibration->clear_calibration_shots();
    return success_response("Calibration shots cleared");
  });

  router.post("/api/rifle/calibration/adjust")
      .body(Body::object().field(offset("dx")).field(offset("dy")))
      .handle([calibration, log](const RouteRequest& req) {
        const double dx = req.body["dx"].get<double>();
        const double dy = req.body["dy"].get<double>();
        // A body with only dx 2.5 calls adjust_offset(2.5, 0.0). The log and the answer use the
        // returned settings, because the request holds only the step and not the resulting offset.
        const auto settings = calibration->adjust_offset(dx, dy);
        log->info("Rifle offset adjusted by ({}, {}) to ({}, {})", real(dx), real(dy), real(settings.offset_x),
                  real(settings.offset_y));
        return success_response("Offset adjusted", {{"offset", xy(settings.offset_x, settings.offset_y)}});
      });

  router.post("/api/rifle/calibration/set")
      .body(Body::object().field(offset("x")).field(offset("y")))
      .handle([calibration, log](const RouteRequest& req) {
        const double x = req.body["x"].get<double>();
        const double y = req.body["y"].get<double>();
        const auto settings = calibration->set_offset(x, y);
        log->info("Rifle offset set to ({}, {})", real(x), real(y));
        return success_response("Offset set", {{"offset", xy(settings.offset_x, settings.offset_y)}});
      });

  router.post("/api/rifle/calibration/set-cooldown")
      .body(Body::object().field(Param::number("cooldown_ms").range(0, RIFLE_COOLDOWN_MAX_MS).fallback(200)))
      .handle([calibration, log](const RouteRequest& req) {
        const Json& cooldown_ms = req.body["cooldown_ms"];
        // The factor is applied before the cast, so fractions of a millisecond survive: 0.5 gives
        // 500000 ns, and the default 200 gives 200000000 ns.
        calibration->set_cooldown(static_cast<std::int64_t>(cooldown_ms.get<double>() * 1'000'000));
        log->info("Rifle cooldown set to {}ms", cooldown_ms.dump());
        return success_response("Cooldown set", {{"cooldown_ms", cooldown_ms}});
      });

  router.post("/api/rifle/calibration/auto").handle([calibration, log](const RouteRequest&) {
    const auto computed = calibration->auto_offset();
    if (!computed) return error_response(computed.error());
    log->info("Auto-calibrated offset from {}/{} shots: ({:.1f}, {:.1f})", computed->used, computed->total,
              computed->offset_x, computed->offset_y);
    // The answer drops the fraction toward zero, so 12.7 is sent as 12 and -3.9 as -3, while the
    // log line keeps one decimal.
    return success_response(
        fmt::format("Offset computed from {} selected shots", computed->used),
        {{"offset", {{"x", static_cast<int>(computed->offset_x)}, {"y", static_cast<int>(computed->offset_y)}}}});
  });

  router.post("/api/rifle/calibration/remove-last-shot").handle([state, calibration](const RouteRequest&) {
    if (!calibration->remove_last_calibration_shot()) return error_response("No calibration shots to remove");
    // Read after the removal, so the count and the suggested offset below describe the shots that
    // remain.
    const auto remaining = state->get_state()->calibration_shots->size();
    const auto [x, y] = calibration->compute_offset_from_calibration();
    return success_response("Last shot removed", {{"shot_count", remaining}, {"suggested_offset", xy(x, y)}});
  });

  router.get("/api/rifle/calibration/zone").handle([state](const RouteRequest&) {
    return success_response("Zone retrieved", {{"zone", domain::to_string(state->get_state()->shooting_zone)}});
  });

  router.post("/api/rifle/calibration/set-zone")
      .body(Body::object())
      .handle([calibration](const RouteRequest& req) {
        // Only a missing zone means "full"; null is a value like any other and is refused.
        const auto zone = req.body.find("zone");
        // client_text hands a string over without quotes, so "full" arrives as the bare word.
        // Other types become their JSON text, null as the word null and 5 as the digit, leaving
        // the refusal to set_shooting_zone.
        const auto set = calibration->set_shooting_zone(zone == req.body.end() ? "full" : client_text(*zone));
        if (!set) return error_response(set.error());
        return success_response("Zone set", {{"zone", domain::to_string(*set)}});
      });

  router.post("/api/rifle/calibration/analyze").handle([calibration](const RouteRequest&) {
    const auto analysis = calibration->analyze();
    if (!analysis) return error_response(analysis.error());
    // The analysis is merged into the answer beside status and message rather than nested. It must
    // therefore be a JSON object, or success_response throws.
    return success_response("Analysis complete", analysis->to_dict());
  });

  router.get("/api/rifle/calibration/box").handle([state](const RouteRequest&) {
    const auto& box = state->get_state()->shooting_box;
    if (!box) return success_response("No box set", {{"box", nullptr}});
    return success_response("Box retrieved", {{"box", box->to_dict()}});
  });

  router.post("/api/rifle/calibration/set-box")
      .body(Body::object().field(Param::any("box").optional()))
      .handle([calibration](const RouteRequest& req) {
        const auto box = req.body.find("box");
        // A missing box and an explicit null mean the same here: remove the box.
        if (box == req.body.end() || box->is_null()) {
          calibration->set_shooting_box(std::nullopt);
          return success_response("Box cleared");
        }
        if (!box->is_object()) return error_response("Invalid box data: box must be an object");
        int values[4] = {};
        const char* names[4] = {"x", "y", "width", "height"};
        // All four fields are converted before anything is stored, so a bad one leaves the
        // previous box in place. The first failure in the order of names is the one reported:
        // without height, the message ends in 'height' in quotes.
        for (int i = 0; i < 4; ++i) {
          const auto field = box->find(names[i]);
          if (field == box->end()) return error_response(fmt::format("Invalid box data: '{}'", names[i]));
          const auto converted = whole_number(*field);
          if (!converted.value) return error_response(fmt::format("Invalid box data: {} {}", names[i], converted.error));
          values[i] = *converted.value;
        }
        const domain::ShootingBox stored{values[0], values[1], values[2], values[3]};
        calibration->set_shooting_box(stored);
        // Echoes the converted integers, not the client's input: a width sent as true comes back
        // as 1.
        return success_response("Box set", {{"box", stored.to_dict()}});
      });

  router.post("/api/rifle/calibration/set-selected-indices")
      .body(Body::object().field(Param::any("indices").fallback(Json::array())))
      .handle([calibration](const RouteRequest& req) {
        const Json& indices = req.body["indices"];
        if (!indices.is_array()) return error_response("indices must be a list");
        // Indices are gathered first and handed over together, so one bad entry refuses the whole
        // list and keeps the earlier selection. An empty or missing list is valid and selects
        // nothing.
        std::vector<int> converted;
        converted.reserve(indices.size());
        for (const auto& index : indices) {
          const auto value = whole_number(index);
          if (!value.value) return error_response("Invalid indices: " + value.error);
          converted.push_back(*value.value);
        }
        calibration->set_selected_shot_indices(converted);
        return success_response("Selected indices set", {{"indices", converted}});
      });

  router.post("/api/rifle/calibration/set-show-shots")
      .body(Body::object().field(Param::any("show").fallback(false)))
      .handle([calibration](const RouteRequest& req) {
        // Any JSON type is accepted, and the answer returns the boolean it was reduced to: 1
        // becomes true, an empty text false.
        const bool show = truth_value(req.body["show"]);
        calibration->set_show_calibration_shots(show);
        return success_response("Show calibration shots updated", {{"show", show}});
      });

  router.post("/api/rifle/calibration/set-validation-mode")
      .body(Body::object().field(Param::any("enabled").fallback(false)))
      .handle([calibration](const RouteRequest& req) {
        const bool enabled = truth_value(req.body["enabled"]);
        calibration->set_rifle_validation_mode(enabled);
        return success_response("Validation mode updated", {{"enabled", enabled}});
      });

  router.get("/api/rifle/calibration/visual-state").handle([state](const RouteRequest&) {
    // The snapshot is held in s while the answer is built, which keeps the index list it points to
    // alive and the three values consistent.
    const auto s = state->get_state();
    return success_response("Visual state retrieved", {{"show_shots", s->show_calibration_shots},
                                                       {"selected_indices", *s->selected_shot_indices},
                                                       {"box", box_json(s->shooting_box)}});
  });
}

}  // namespace quelzo::adapters::routes
