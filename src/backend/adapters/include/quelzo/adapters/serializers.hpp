#pragma once
// JSON forms of domain records that answers carry.
#include <nlohmann/json.hpp>

#include "quelzo/domain/detection/types.hpp"
#include "quelzo/domain/target.hpp"

namespace quelzo::adapters {

// {center_x, center_y, outer_radius}; diameter and scoring mode are not sent.
nlohmann::ordered_json serialize_target_config(const domain::TargetConfig& config);

// {x, y} of the target centre.
nlohmann::ordered_json serialize_center(const domain::TargetConfig& config);

}  // namespace quelzo::adapters
