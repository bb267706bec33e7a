/*
 * Gathers the application state, build details, port, database notice and storage health into one
 * JSON object, whose keys keep the order in which they are set here.
 */
#include "quelzo/adapters/routes/status.hpp"

#include "quelzo/adapters/serializers.hpp"

namespace quelzo::adapters::routes {

nlohmann::ordered_json status_payload(const domain::AppState& state, const BuildInfo& build_info, int ws_port,
                                      const std::optional<std::string>& database_notice,
                                      const application::StorageHealth& storage) {
  using Json = nlohmann::ordered_json;
  Json shots = Json::array();
  for (const auto& shot : *state.shots) shots.push_back(shot.to_dict());
  Json resolution = nullptr;
  // A missing or empty frame leaves the resolution null, so a client never reads a size of 0 by 0.
  if (state.latest_frame && !state.latest_frame->empty())
    resolution = Json{{"width", state.latest_frame->cols}, {"height", state.latest_frame->rows}};
  Json body = Json::object();
  body["stats"] = state.stats.to_dict();
  body["shots"] = std::move(shots);
  body["calibration_mode"] = state.calibration_mode;
  body["resolution"] = std::move(resolution);
  body["target_config"] = serialize_target_config(state.target_config);
  body["build_info"] = Json{{"env", build_info.env}, {"date", build_info.date}};
  body["detection"] = state.detection.to_dict();
  body["ws_port"] = ws_port;
  // The key is present even without a notice, with null as its value.
  body["database_notice"] = database_notice ? Json(*database_notice) : Json(nullptr);
  body["storage"] = serialize_storage_health(storage);
  return body;
}

}  // namespace quelzo::adapters::routes
