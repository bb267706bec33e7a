#pragma once
// The answer of GET /api/status, built from one snapshot of the live state.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quelzo/application/storage_health.hpp"
#include "quelzo/domain/state.hpp"

namespace quelzo::adapters::routes {

// What the build settings say about this build.
struct BuildInfo {
  std::string env = "dev";
  std::string date = "dev";
};

// stats, shots, calibration_mode, resolution ({width, height} of the display frame, or null), target_config,
// build_info {env, date}, detection, ws_port (where the events are served: a page cannot guess it from its own
// address), database_notice (what happened to the database file at its opening, for the page to show; null when
// nothing did), storage (the shot storage's health).
nlohmann::ordered_json status_payload(const domain::AppState& state, const BuildInfo& build_info, int ws_port,
                                      const std::optional<std::string>& database_notice = std::nullopt,
                                      const application::StorageHealth& storage = {});

}  // namespace quelzo::adapters::routes
