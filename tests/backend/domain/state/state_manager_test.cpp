// StateManager: readers, writers, their events and log lines, the bounded queue, the hand-off of shots to storage.
#include <chrono>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "quelzo/domain/state.hpp"
#include "support/log_capture.hpp"

namespace quelzo::domain {
namespace {

using detection::Shot;
using detection::ShotCoord;
using json = nlohmann::ordered_json;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;
using support::LogCapture;
using ::testing::_;
using ::testing::Return;

constexpr std::chrono::milliseconds kNoWait{0};

class StateManagerTest : public ::testing::Test {
 protected:
  LogCapture logs{"domain.state", {.replace_sinks = true}};
  StateManager manager{AppState::create_initial(TargetConfig(320, 240, 100))};

  std::vector<std::string> drain() {
    std::vector<std::string> texts;
    while (auto event = manager.get_event(kNoWait)) texts.push_back(event->to_json().dump());
    return texts;
  }
};

// --- Writers that queue an event ----------------------------------------------------------------------------

struct EmittingCase {
  std::string name;
  std::function<void(StateManager&)> prepare;  // before the logs and the queue are looked at
  std::function<void(StateManager&)> act;
  std::string event;  // the queued event's exact text
  std::string log;    // the info line it writes
};
// Test names and failure messages show the case's name, not the bytes of its functions.
void PrintTo(const EmittingCase& c, std::ostream* os) { *os << c.name; }

class EmittingWriterTest : public StateManagerTest, public ::testing::WithParamInterface<EmittingCase> {};

TEST_P(EmittingWriterTest, QueuesItsEventWithKeysInOrderAndLogs) {
  const EmittingCase& c = GetParam();
  if (c.prepare) c.prepare(manager);
  drain();
  c.act(manager);
  EXPECT_THAT(drain(), ::testing::ElementsAre(c.event));
  if (!c.log.empty()) {
    EXPECT_TRUE(logs.contains(info, c.log)) << c.log;
  }
}

void three_calibration_shots(StateManager& m) {
  m.add_calibration_shot({1, 2});
  m.add_calibration_shot({3, 4});
  m.add_calibration_shot({5, 6});
}

INSTANTIATE_TEST_SUITE_P(
    Catalogue, EmittingWriterTest,
    ::testing::Values(
        EmittingCase{"clear_shots",
                     [](StateManager& m) {
                       m.add_shot(Shot{{1, 1}, {1, 1}, 5, 10.0, false});
                       m.add_shot(Shot{{2, 2}, {2, 2}, 6, 11.0, false});
                     },
                     [](StateManager& m) { m.clear_shots(); }, R"({"type":"clear","data":{}})",
                     "[SHOT_LIFECYCLE] clear_shots: cleared 2 shots"},
        EmittingCase{"enter_rifle_calibration", nullptr, [](StateManager& m) { m.enter_rifle_calibration(); },
                     R"({"type":"rifle_calibration_started","data":{}})", "Entered rifle calibration mode"},
        EmittingCase{"exit_rifle_calibration", nullptr, [](StateManager& m) { m.exit_rifle_calibration(); },
                     R"({"type":"rifle_calibration_stopped","data":{}})", "Exited rifle calibration mode"},
        EmittingCase{"add_calibration_shot", [](StateManager& m) { m.add_calibration_shot({1, 2}); },
                     [](StateManager& m) { m.add_calibration_shot({310, 245}); },
                     R"({"type":"calibration_shot","data":{"position":{"x":310,"y":245},"count":2}})",
                     "Calibration shot added: (310, 245), total=2"},
        EmittingCase{"clear_calibration_shots", three_calibration_shots,
                     [](StateManager& m) { m.clear_calibration_shots(); },
                     R"({"type":"calibration_shots_cleared","data":{}})", "Calibration shots cleared"},
        EmittingCase{"remove_last_calibration_shot", three_calibration_shots,
                     [](StateManager& m) { EXPECT_TRUE(m.remove_last_calibration_shot()); },
                     R"({"type":"calibration_shot_removed","data":{"count":2}})",
                     "Last calibration shot removed, remaining=2"},
        EmittingCase{"set_shooting_zone", nullptr, [](StateManager& m) { m.set_shooting_zone("center"); },
                     R"({"type":"shooting_zone_changed","data":{"zone":"center"}})", "Shooting zone set to: center"},
        EmittingCase{"set_shooting_box", nullptr,
                     [](StateManager& m) { m.set_shooting_box(ShootingBox{98, 96, 50, 60}); },
                     R"({"type":"shooting_box_changed","data":{"box":{"x":98,"y":96,"width":50,"height":60}}})",
                     "Shooting box set: (98, 96) 50x60"},
        EmittingCase{"set_shooting_box_absent", nullptr, [](StateManager& m) { m.set_shooting_box(std::nullopt); },
                     R"({"type":"shooting_box_changed","data":{"box":null}})", "Shooting box cleared"},
        EmittingCase{"clear_shooting_box", [](StateManager& m) { m.set_shooting_box(ShootingBox{1, 1, 1, 1}); },
                     [](StateManager& m) { m.clear_shooting_box(); },
                     R"({"type":"shooting_box_changed","data":{"box":null}})", "Shooting box cleared"},
        EmittingCase{"emit_aruco_status_keeps_the_given_order", nullptr,
                     [](StateManager& m) {
                       json data;
                       data["markers_detected"] = 4;
                       data["target_type"] = "biathlon";
                       data["zoom_status"] = "ok";
                       data["estimated_center"] = {{"x", 320}, {"y", 240}};
                       data["estimated_radius"] = 88;
                       data["marker_positions"] = json::array();
                       m.emit_aruco_status(data);
                     },
                     R"({"type":"aruco_status","data":{"markers_detected":4,"target_type":"biathlon",)"
                     R"("zoom_status":"ok","estimated_center":{"x":320,"y":240},"estimated_radius":88,)"
                     R"("marker_positions":[]}})",
                     ""}),
    [](const ::testing::TestParamInfo<EmittingCase>& info) { return info.param.name; });

TEST_F(StateManagerTest, WritersThatChangeTheStateApplyIt) {
  three_calibration_shots(manager);
  manager.set_shooting_zone("center");
  manager.set_shooting_box(ShootingBox{1, 2, 3, 4});
  EXPECT_EQ(manager.get_calibration_shots()->size(), 3u);
  EXPECT_TRUE(manager.remove_last_calibration_shot());
  EXPECT_EQ(*manager.get_calibration_shots(), (std::vector<ShotCoord>{{1, 2}, {3, 4}}));
  EXPECT_EQ(manager.get_shooting_zone(), "center");
  EXPECT_EQ(manager.get_shooting_box(), (ShootingBox{1, 2, 3, 4}));

  manager.enter_rifle_calibration();
  EXPECT_TRUE(manager.is_rifle_calibration_mode());
  EXPECT_TRUE(manager.get_calibration_shots()->empty());
  manager.add_calibration_shot({9, 9});
  manager.exit_rifle_calibration();
  EXPECT_FALSE(manager.is_rifle_calibration_mode());
  EXPECT_EQ(*manager.get_calibration_shots(), (std::vector<ShotCoord>{{9, 9}}));
  manager.clear_calibration_shots();
  EXPECT_TRUE(manager.get_calibration_shots()->empty());
  manager.clear_shooting_box();
  EXPECT_EQ(manager.get_shooting_box(), std::nullopt);
}

TEST_F(StateManagerTest, ClearingShotsKeepsFrameRateAndFrameCount) {
  manager.update_stats(ProcessingStats{200.0, 999, 0, std::nullopt});
  manager.add_shot(Shot{{1, 1}, {1, 1}, 5, 10.0, false});
  EXPECT_EQ(manager.get_stats(), (ProcessingStats{200.0, 999, 1, 10.0}));
  manager.clear_shots();
  EXPECT_EQ(manager.get_stats(), (ProcessingStats{200.0, 999, 0, std::nullopt}));
  EXPECT_TRUE(manager.get_shots()->empty());
}

TEST_F(StateManagerTest, RemovingWithNoCalibrationShotChangesNothingAndQueuesNothing) {
  const auto before = manager.get_state();
  EXPECT_FALSE(manager.remove_last_calibration_shot());
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(manager.get_state()->calibration_shots.get(), before->calibration_shots.get());
  for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("removed"), std::string::npos) << line;
}

TEST_F(StateManagerTest, BadShootingZoneIsRefusedAndChangesNothing) {
  manager.set_shooting_zone("center");
  drain();
  for (const std::string zone : {"left", "", "Full", "CENTER"}) {
    try {
      manager.set_shooting_zone(zone);
      ADD_FAILURE() << "accepted " << zone;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), "Invalid zone: " + zone + ". Must be 'full' or 'center'");
    }
    EXPECT_EQ(manager.get_shooting_zone(), "center");
  }
  EXPECT_TRUE(drain().empty());
}

// --- add_shot ----------------------------------------------------------------------------------------------------

TEST_F(StateManagerTest, ShotWithoutOffsetHasNoDetectedPositionInItsEvent) {
  manager.add_shot(Shot{{370, 190}, {370, 190}, 7, 1700000000.5, false});
  EXPECT_THAT(drain(), ::testing::ElementsAre(
                           R"({"type":"shot_detected","data":{"position":{"x":370,"y":190},"score":7,)"
                           R"("timestamp":1700000000.5,"normalized_position":{"x":0.5,"y":-0.5}}})"));
  EXPECT_TRUE(logs.contains(debug, "[SHOT_LIFECYCLE] add_shot: score=7 pos=(370, 190) total_shots=1"));
  EXPECT_TRUE(logs.contains(
      info, "[NORMALIZATION] pos=(370, 190), center=(320, 240), radius=100, normalized=(0.500, -0.500)"));
}

TEST_F(StateManagerTest, AdjustedShotCarriesItsDetectedPositionBeforeTheNormalizedOne) {
  manager.add_shot(Shot{{300, 250}, {315, 241}, 10, 12.25, true});
  manager.add_shot(Shot{{300, 250}, {345, 215}, 8, 13.0, true});
  EXPECT_THAT(drain(), ::testing::ElementsAre(
                           R"({"type":"shot_detected","data":{"position":{"x":315,"y":241},"score":10,)"
                           R"("timestamp":12.25,"detected_position":{"x":300,"y":250},"is_adjusted":true,)"
                           R"("normalized_position":{"x":-0.05,"y":0.01}}})",
                           R"({"type":"shot_detected","data":{"position":{"x":345,"y":215},"score":8,)"
                           R"("timestamp":13.0,"detected_position":{"x":300,"y":250},"is_adjusted":true,)"
                           R"("normalized_position":{"x":0.25,"y":-0.25}}})"));
  EXPECT_TRUE(logs.contains(debug, "[SHOT_LIFECYCLE] add_shot: score=8 pos=(345, 215) total_shots=2"));
  EXPECT_EQ(manager.get_shots()->size(), 2u);
  EXPECT_EQ(manager.get_stats().shot_count, 2);
  EXPECT_EQ(manager.get_stats().last_shot_time, 13.0);
}

TEST_F(StateManagerTest, NormalizationUsesTheCurrentTarget) {
  manager.set_target_config(TargetConfig(100, 100, 50));
  manager.add_shot(Shot{{150, 75}, {150, 75}, 3, 1.0, false});
  const auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::parse(events[0])["data"]["normalized_position"].dump(), R"({"x":1.0,"y":-0.5})");
  EXPECT_TRUE(logs.contains(
      info, "[NORMALIZATION] pos=(150, 75), center=(100, 100), radius=50, normalized=(1.000, -0.500)"));
}

class MockHandoff : public MatchServiceHandoff {
 public:
  MOCK_METHOD(bool, is_multi_mode, (), (override));
  MOCK_METHOD(bool, has_active_round, (), (override));
  MOCK_METHOD(bool, persist_shot, (const ShotHandoff&), (override));
  MOCK_METHOD(bool, persist_shot_multi, (const ShotHandoff&), (override));
};

struct HandoffCase {
  std::string name;
  bool multi;
  bool active_round;
  int single_calls;
  int multi_calls;
};
void PrintTo(const HandoffCase& c, std::ostream* os) { *os << c.name; }

class HandoffTest : public StateManagerTest, public ::testing::WithParamInterface<HandoffCase> {};

TEST_P(HandoffTest, GoesToTheStoreThatOwnsTheShot) {
  const HandoffCase& c = GetParam();
  ::testing::NiceMock<MockHandoff> service;
  manager.set_match_service(&service);
  ON_CALL(service, is_multi_mode()).WillByDefault(Return(c.multi));
  ON_CALL(service, has_active_round()).WillByDefault(Return(c.active_round));
  EXPECT_CALL(service, persist_shot(_)).Times(c.single_calls);
  EXPECT_CALL(service, persist_shot_multi(_)).Times(c.multi_calls);
  manager.add_shot(Shot{{1, 2}, {3, 4}, 9, 100.0, true});
  EXPECT_EQ(manager.get_shots()->size(), 1u);
  EXPECT_EQ(drain().size(), 1u);
  manager.set_match_service(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Rules, HandoffTest,
                         ::testing::Values(HandoffCase{"multi_player_game", true, false, 0, 1},
                                           HandoffCase{"multi_player_game_wins_over_a_round", true, true, 0, 1},
                                           HandoffCase{"round_in_progress", false, true, 1, 0},
                                           HandoffCase{"nothing_in_progress", false, false, 0, 0}),
                         [](const ::testing::TestParamInfo<HandoffCase>& info) { return info.param.name; });

TEST_F(StateManagerTest, HandoffReceivesTheAdjustedShotAndItsFrames) {
  ::testing::StrictMock<MockHandoff> service;
  manager.set_match_service(&service);
  EXPECT_TRUE(logs.contains(info, "MatchService connected to StateManager"));

  const std::vector<FrameCandidate> frames{{300, 250, 0.9, 40}, {301, 251, 0.95, 0}};
  ShotHandoff received;
  EXPECT_CALL(service, is_multi_mode()).WillOnce(Return(false));
  EXPECT_CALL(service, has_active_round()).WillOnce(Return(true));
  EXPECT_CALL(service, persist_shot(_)).WillOnce([&](const ShotHandoff& shot) {
    received = shot;
    EXPECT_EQ(manager.queued_event_count(), 1u) << "the event is queued before storage";
    return true;
  });
  manager.add_shot(Shot{{300, 250}, {315, 241}, 10, 1700000000.25, true}, frames, 1);

  EXPECT_EQ(received.x, 315.0);
  EXPECT_EQ(received.y, 241.0);
  EXPECT_EQ(received.points, 10);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(received.timestamp.time_since_epoch()).count(),
            1700000000250);
  EXPECT_EQ(received.frame_candidates, frames);
  EXPECT_EQ(received.best_frame_index, 1);
  manager.set_match_service(nullptr);
}

TEST_F(StateManagerTest, HandoffWithoutFramesPassesThemAbsent) {
  ::testing::NiceMock<MockHandoff> service;
  manager.set_match_service(&service);
  ON_CALL(service, is_multi_mode()).WillByDefault(Return(true));
  std::optional<std::vector<FrameCandidate>> received{std::vector<FrameCandidate>{}};
  int best = -1;
  EXPECT_CALL(service, persist_shot_multi(_)).WillOnce([&](const ShotHandoff& shot) {
    received = shot.frame_candidates;
    best = shot.best_frame_index;
    return false;
  });
  manager.add_shot(Shot{{1, 1}, {1, 1}, 0, 1.0, false});
  EXPECT_EQ(received, std::nullopt);
  EXPECT_EQ(best, 0);
  manager.set_match_service(nullptr);
}

TEST_F(StateManagerTest, StorageFailureIsLoggedAndTheShotStays) {
  ::testing::NiceMock<MockHandoff> service;
  manager.set_match_service(&service);
  ON_CALL(service, has_active_round()).WillByDefault(Return(true));
  EXPECT_CALL(service, persist_shot(_)).WillOnce([](const ShotHandoff&) -> bool {
    throw std::runtime_error("database is locked");
  });
  EXPECT_NO_THROW(manager.add_shot(Shot{{1, 1}, {1, 1}, 4, 1.0, false}));
  EXPECT_TRUE(logs.contains(err, "Failed to persist shot: database is locked"));
  EXPECT_EQ(manager.get_shots()->size(), 1u);
  EXPECT_EQ(drain().size(), 1u);

  // A failing question about the service is a hand-off failure too.
  EXPECT_CALL(service, is_multi_mode()).WillOnce([]() -> bool { throw std::runtime_error("gone"); });
  EXPECT_NO_THROW(manager.add_shot(Shot{{1, 1}, {1, 1}, 4, 2.0, false}));
  EXPECT_TRUE(logs.contains(err, "Failed to persist shot: gone"));
  EXPECT_EQ(manager.get_shots()->size(), 2u);
  manager.set_match_service(nullptr);
}

// --- Writers without an event, readers ------------------------------------------------------------------------

TEST_F(StateManagerTest, SilentWritersQueueNothingAndReadersSeeTheirValues) {
  const FramePtr display = share_frame(cv::Mat(360, 640, CV_8UC3, cv::Scalar(1, 1, 1)));
  const FramePtr raw = share_frame(cv::Mat(360, 640, CV_8UC3, cv::Scalar(2, 2, 2)));
  manager.set_frames(display, raw);
  EXPECT_EQ(manager.get_latest_frame(), display);
  EXPECT_EQ(manager.get_latest_raw_frame(), raw);
  manager.set_frame(raw);
  manager.set_raw_frame(display);
  EXPECT_EQ(manager.get_latest_frame(), raw);
  EXPECT_EQ(manager.get_latest_raw_frame(), display);

  manager.set_target_config(TargetConfig(1, 2, 3));
  EXPECT_EQ(manager.get_target_config(), TargetConfig(1, 2, 3));
  EXPECT_TRUE(manager.is_calibration_mode());
  EXPECT_FALSE(manager.toggle_calibration_mode());
  EXPECT_FALSE(manager.is_calibration_mode());
  EXPECT_TRUE(manager.toggle_calibration_mode());
  manager.set_calibration_mode(false);
  EXPECT_FALSE(manager.is_calibration_mode());
  manager.disable_aruco_auto_detect();
  EXPECT_FALSE(manager.is_aruco_auto_detect());
  manager.enable_aruco_auto_detect();
  EXPECT_TRUE(manager.is_aruco_auto_detect());
  manager.update_stats(ProcessingStats{55.5, 10, 0, std::nullopt});
  EXPECT_EQ(manager.get_stats(), (ProcessingStats{55.5, 10, 0, std::nullopt}));
  manager.set_rifle_settings(RifleSettings{1.0, 2.0, 5});
  EXPECT_EQ(manager.get_rifle_settings(), (RifleSettings{1.0, 2.0, 5}));
  manager.set_rifle_validation_mode(true);
  EXPECT_TRUE(manager.is_rifle_validation_mode());
  manager.set_selected_shot_indices({0, 1, 4});
  EXPECT_EQ(*manager.get_selected_shot_indices(), (std::vector<int>{0, 1, 4}));
  manager.set_show_calibration_shots(true);
  EXPECT_TRUE(manager.is_showing_calibration_shots());

  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(logs.contains(info, "Rifle validation mode: true"));
  EXPECT_TRUE(logs.contains(info, "Selected shot indices: [0, 1, 4]"));
  EXPECT_TRUE(logs.contains(info, "Show calibration shots: true"));
}

TEST_F(StateManagerTest, RifleSettingsLogTheirOffsetAndCooldown) {
  struct Case {
    std::optional<RifleSettings> settings;
    std::string log;
  };
  const Case cases[] = {
      {RifleSettings{15.5, -8.2, 300'000'000}, "Rifle settings applied: offset=(15.5, -8.2), cooldown=300000000ns"},
      {RifleSettings{0.0, 3.0, std::nullopt}, "Rifle settings applied: offset=(0.0, 3.0), cooldown=defaultns"},
      {RifleSettings{-1.0, 0.25, 0}, "Rifle settings applied: offset=(-1.0, 0.25), cooldown=defaultns"},
      {std::nullopt, "Rifle settings cleared"},
  };
  for (const auto& c : cases) {
    manager.set_rifle_settings(c.settings);
    EXPECT_EQ(manager.get_rifle_settings(), c.settings);
    EXPECT_TRUE(logs.contains(info, c.log)) << c.log;
  }
}

TEST_F(StateManagerTest, HeldSnapshotNeverChanges) {
  manager.add_calibration_shot({1, 1});
  const auto held = manager.get_state();
  manager.add_calibration_shot({2, 2});
  manager.set_shooting_zone("center");
  manager.set_frame(share_frame(cv::Mat(4, 4, CV_8UC1)));
  EXPECT_EQ(held->calibration_shots->size(), 1u);
  EXPECT_EQ(held->shooting_zone, "full");
  EXPECT_EQ(held->latest_frame, nullptr);
}

TEST_F(StateManagerTest, FrameUpdateSharesTheLists) {
  three_calibration_shots(manager);
  manager.add_shot(Shot{{1, 1}, {1, 1}, 5, 10.0, false});
  const auto before = manager.get_state();
  manager.set_frame(share_frame(cv::Mat(4, 4, CV_8UC1)));
  const auto after = manager.get_state();
  EXPECT_EQ(after->shots.get(), before->shots.get());
  EXPECT_EQ(after->calibration_shots.get(), before->calibration_shots.get());
}

TEST_F(StateManagerTest, ThrowingTransitionLeavesTheStateAlone) {
  const auto before = manager.get_state();
  const auto zero_radius = [](const AppState& s) {
    return s.with_target_config(s.target_config.with_outer_radius(0));
  };
  EXPECT_THROW(manager.update(zero_radius), std::invalid_argument);
  EXPECT_EQ(manager.get_state(), before);
  // The lock was released: the manager still works.
  manager.set_calibration_mode(false);
  EXPECT_FALSE(manager.is_calibration_mode());
}

TEST_F(StateManagerTest, UpdateReturnsTheSnapshotItStored) {
  const auto stored = manager.update([](const AppState& s) { return s.with_calibration_shot({5, 5}); });
  EXPECT_EQ(stored, manager.get_state());
}

// --- Queries ---------------------------------------------------------------------------------------------------

TEST_F(StateManagerTest, OffsetMovesTheCalibrationShotsMeanOntoTheCentre) {
  manager.set_target_config(TargetConfig(320, 240, 100));
  EXPECT_EQ(manager.compute_offset_from_calibration(), (std::pair<double, double>{0.0, 0.0}));
  manager.add_calibration_shot({100, 100});
  manager.add_calibration_shot({110, 120});
  EXPECT_EQ(manager.compute_offset_from_calibration(), (std::pair<double, double>{215.0, 130.0}));
  EXPECT_TRUE(logs.contains(info, "Computed offset from 2 shots: (215.0, 130.0)"));
  manager.add_calibration_shot({101, 100});
  const auto [dx, dy] = manager.compute_offset_from_calibration();
  EXPECT_DOUBLE_EQ(dx, 320.0 - 311.0 / 3.0);  // unrounded
  EXPECT_DOUBLE_EQ(dy, 240.0 - 320.0 / 3.0);
}

TEST_F(StateManagerTest, ShootingZoneCentreIsTheMiddleHalfBoundsIncluded) {
  struct Case {
    int x, y;
    bool inside;
  };
  const Case cases[] = {{160, 120, true}, {480, 360, true},  {320, 240, true},  {159, 240, false},
                        {481, 240, false}, {320, 119, false}, {320, 361, false}, {0, 0, false}};
  // Zone "full", or no frame yet: everywhere.
  manager.set_shooting_zone("center");
  EXPECT_TRUE(manager.is_position_in_shooting_zone(0, 0));
  manager.set_frame(share_frame(cv::Mat(480, 640, CV_8UC3)));
  for (const auto& c : cases) EXPECT_EQ(manager.is_position_in_shooting_zone(c.x, c.y), c.inside) << c.x << "," << c.y;
  manager.set_shooting_zone("full");
  for (const auto& c : cases) EXPECT_TRUE(manager.is_position_in_shooting_zone(c.x, c.y));
}

TEST_F(StateManagerTest, ShootingBoxIncludesAllFourEdges) {
  EXPECT_TRUE(manager.is_position_in_shooting_box(-100, 5000));
  manager.set_shooting_box(ShootingBox{10, 20, 30, 40});
  struct Case {
    int x, y;
    bool inside;
  };
  const Case cases[] = {{10, 20, true}, {40, 60, true},  {25, 40, true},  {9, 20, false},
                        {41, 60, false}, {10, 19, false}, {40, 61, false}};
  for (const auto& c : cases) EXPECT_EQ(manager.is_position_in_shooting_box(c.x, c.y), c.inside) << c.x << "," << c.y;
}

// --- The queue -------------------------------------------------------------------------------------------------

TEST_F(StateManagerTest, FullQueueDropsTheNewestEventsAndKeepsTheStateChanges) {
  for (int i = 0; i < 100; ++i) manager.emit_aruco_status(json{{"seq", i}});
  for (int i = 0; i < 3; ++i) manager.add_calibration_shot({i, i});
  manager.clear_shots();

  EXPECT_EQ(manager.queued_event_count(), 100u);
  EXPECT_EQ(logs.count(warn, "Event queue full, dropping calibration_shot event"), 3u);
  EXPECT_EQ(logs.count(warn, "Event queue full, dropping clear event"), 1u);
  EXPECT_EQ(manager.get_calibration_shots()->size(), 3u);

  const auto events = drain();
  ASSERT_EQ(events.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(events[i], json({{"type", "aruco_status"}, {"data", {{"seq", i}}}}).dump());

  // Room again once the consumer has taken events.
  manager.clear_calibration_shots();
  EXPECT_THAT(drain(), ::testing::ElementsAre(R"({"type":"calibration_shots_cleared","data":{}})"));
}

TEST_F(StateManagerTest, GetEventGivesUpAfterItsTimeout) {
  EXPECT_EQ(manager.get_event(std::chrono::milliseconds(20)), std::nullopt);
  EXPECT_EQ(manager.get_event(), std::nullopt);
  EXPECT_EQ(manager.get_event(kNoWait), std::nullopt);
}

TEST_F(StateManagerTest, GetEventWakesForAnEventQueuedWhileItWaits) {
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    manager.enter_rifle_calibration();
  });
  const auto event = manager.get_event(std::chrono::seconds(30));
  producer.join();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->type, "rifle_calibration_started");
}

TEST(EventQueueTest, FifoUpToItsLimit) {
  EventQueue queue(3);
  EXPECT_EQ(queue.max_size(), 3u);
  for (const char* type : {"a", "b", "c"}) EXPECT_TRUE(queue.offer(Event{type}));
  EXPECT_FALSE(queue.offer(Event{"d"}));
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.take(kNoWait)->type, "a");
  EXPECT_TRUE(queue.offer(Event{"e"}));
  std::string order;
  while (auto e = queue.take(kNoWait)) order += e->type;
  EXPECT_EQ(order, "bce");
}

TEST(EventTest, WireFormIsTypeThenData) {
  EXPECT_EQ(make_clear_event().to_json().dump(), R"({"type":"clear","data":{}})");
  EXPECT_EQ(make_aruco_status_event(nullptr).to_json().dump(), R"({"type":"aruco_status","data":{}})");
  EXPECT_EQ(std::size(EVENT_TYPES), 10u);
}

}  // namespace
}  // namespace quelzo::domain
