/*
 * Exposes the detection mode and the camera exposure over HTTP, passing requests on to the core's
 * DetectionControl. Router rules check the shape of a body before a handler reads it, so handlers
 * take required fields without checking again. The mode names offered to clients come from the
 * domain's own to_string, and both exposure routes share one JSON shape.
 */
#include "quelzo/adapters/routes/detection_routes.hpp"

#include <string>

#include "quelzo/adapters/response_utils.hpp"

namespace quelzo::adapters::routes {
namespace {

using domain::detection::DetectionMode;

}  // namespace

Json exposure_json(const application::ExposureReport& report) {
  Json out = Json::object();
  out["supported"] = report.supported;
  // Null stands for a value the report does not have, so the key is still present in the answer.
  out["auto_exposure"] = or_null(report.auto_exposure);
  out["exposure"] = or_null(report.exposure);
  return out;
}

void setup_detection_routes(Router& router, application::ApplicationCore& core) {
  application::DetectionControl* detection = &core.detection();
  std::vector<std::string> modes;
  for (const DetectionMode mode : {DetectionMode::ABSOLUTE, DetectionMode::ADAPTIVE, DetectionMode::AUTO})
    modes.emplace_back(domain::detection::to_string(mode));

  router.post("/api/detection/mode")
      .body(Body::object().field(Param::text("mode").one_of(modes)))
      .handle([detection](const RouteRequest& req) {
        const std::string text = req.body["mode"].get<std::string>();
        // The dereference relies on one_of above: text outside the listed mode names does not get
        // this far.
        detection->set_mode(*domain::detection::detection_mode_from_string(text));
        return success_response("Detection mode set", {{"mode", text}});
      });

  router.get("/api/camera/exposure").handle([detection](const RouteRequest&) {
    return success_response("Camera exposure", exposure_json(detection->exposure()));
  });

  // {"auto": true}, or {"auto": false} with an optional "exposure" in the camera's own units.
  router.post("/api/camera/exposure")
      .body(Body::object().field(Param::boolean("auto")).field(Param::number("exposure").optional()))
      .handle([detection](const RouteRequest& req) {
        // Support is asked first, so an unsupported camera gets its own message and set_exposure
        // is not called.
        if (!detection->exposure().supported) return error_response("The camera offers no exposure settings");
        application::ExposureRequest request;
        request.auto_exposure = req.body["auto"].get<bool>();
        // An explicit null counts the same as a missing exposure.
        if (const auto value = req.body.find("exposure"); value != req.body.end() && !value->is_null())
          request.exposure = value->get<double>();
        const application::ExposureChange change = detection->set_exposure(request);
        if (!change.accepted) return error_response("The camera did not take the exposure setting");
        return success_response("Camera exposure set", exposure_json(change.report));
      });
}

}  // namespace quelzo::adapters::routes
