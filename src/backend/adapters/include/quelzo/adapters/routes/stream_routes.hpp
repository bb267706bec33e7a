#pragma once
// The stream group: the live video, clearing the series and switching target set-up mode.
#include <memory>

#include "quelzo/adapters/routing.hpp"
#include "quelzo/application/video/streamer.hpp"

namespace quelzo::domain {
class StateManager;
}

namespace quelzo::adapters::routes {

struct StreamRouteOptions {
  // Every viewer's stream takes its parts from this cache, so each display frame is encoded once. Null: the
  // process-wide cache.
  std::shared_ptr<application::video::MjpegPartCache> part_cache;
};

void setup_stream_routes(Router& router, domain::StateManager& state_manager, StreamRouteOptions options = {});

}  // namespace quelzo::adapters::routes
