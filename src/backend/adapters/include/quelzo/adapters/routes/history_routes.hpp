#pragma once
// The history group: the stored sessions, their matches, rounds and shots, and a shot's frames. Read-only.
#include "quelzo/adapters/routing.hpp"
#include "quelzo/application/history_records.hpp"

namespace quelzo::adapters::routes {

// The records must outlive the router's server.
void setup_history_routes(Router& router, application::HistoryRecords& history);

}  // namespace quelzo::adapters::routes
