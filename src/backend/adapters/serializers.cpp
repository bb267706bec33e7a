#include "quelzo/adapters/serializers.hpp"

namespace quelzo::adapters {

nlohmann::ordered_json serialize_target_config(const domain::TargetConfig& config) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["center_x"] = config.center_x();
  out["center_y"] = config.center_y();
  out["outer_radius"] = config.outer_radius();
  return out;
}

nlohmann::ordered_json serialize_center(const domain::TargetConfig& config) {
  return domain::detection::ShotCoord{config.center_x(), config.center_y()}.to_dict();
}

}  // namespace quelzo::adapters
