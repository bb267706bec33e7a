#pragma once
// The stream group: the live video, clearing the series and switching target set-up mode.
#include <memory>

#include "quelzo/adapters/routing.hpp"
#include "quelzo/application/core.hpp"
#include "quelzo/application/video/streamer.hpp"

namespace quelzo::adapters::routes {

struct StreamRouteOptions {
  // Every viewer's stream takes its parts from this cache, so each display frame is encoded once. Null: the
  // process-wide cache.
  std::shared_ptr<application::video::MjpegPartCache> part_cache;
};

// The core must outlive the router's server.
void setup_stream_routes(Router& router, application::ApplicationCore& core, StreamRouteOptions options = {});

}  // namespace quelzo::adapters::routes
