// Where an offered shot goes: the writer takes it for the round in progress, for the active player while a
// multi-player game runs (also beside a solo round), and not at all while nothing is in progress.
#include "quelzo/application/shot_writer.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quelzo::application {
namespace {

struct RouteCase {
  std::string name;
  bool multi;
  bool round_in_progress;
  bool taken;
  bool stored_as_multi;
};
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class ShotWriterRoutes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(ShotWriterRoutes, AShotGoesWhereThePositionSays) {
  const RouteCase& c = GetParam();
  std::mutex owner;  // the owner's lock, as its operations and turns hold it
  std::vector<bool> stored;  // multi, per stored shot
  ShotWriter writer({}, logging::get_logger("application.match_service"));
  writer.start(
      [&](const ShotHandoff&, bool multi) { stored.push_back(multi); },
      [&](bool) {
        std::lock_guard lock(owner);
        writer.drain_locked();
      });
  writer.position_changed(c.round_in_progress, c.multi);
  EXPECT_EQ(writer.offer({.x = 1, .y = 2, .points = 9}), c.taken);
  writer.stop();  // stores what is still queued
  std::lock_guard lock(owner);
  if (c.taken)
    EXPECT_EQ(stored, std::vector<bool>{c.stored_as_multi});
  else
    EXPECT_TRUE(stored.empty());
}

INSTANTIATE_TEST_SUITE_P(Rules, ShotWriterRoutes,
                         ::testing::Values(RouteCase{"multi_player_game", true, false, true, true},
                                           RouteCase{"multi_player_game_wins_over_a_round", true, true, true, true},
                                           RouteCase{"round_in_progress", false, true, true, false},
                                           RouteCase{"nothing_in_progress", false, false, false, false}),
                         [](const ::testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quelzo::application
