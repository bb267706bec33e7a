// The core's state writers (shot series, rifle calibration): their events and log lines, the bounded queue, the
// hand-off of shots to storage.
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

#include "quelzo/application/core.hpp"
#include "support/log_capture.hpp"

namespace quelzo::application {
namespace {

using domain::AppState;
using domain::Event;
using domain::ProcessingStats;
using domain::RifleSettings;
using domain::ShootingBox;
using domain::ShootingZone;
using domain::TargetConfig;
using domain::detection::Shot;
using domain::detection::ShotCoord;
using json = nlohmann::ordered_json;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;
using support::LogCapture;
using ::testing::_;
using ::testing::Return;

// Drives an ApplicationCore through its shot series and calibration writers and checks what comes
// out: the state snapshot, the queued events as JSON text, and the captured log lines. The
// fixture's target, centre (320, 240) and radius 100, is the source of the expected normalized
// positions and offsets unless a test replaces it. Reading events consumes them, so tests drain
// the queue before the step they judge, or keep the drained list. Storage tests connect a mock
// store by raw pointer and disconnect it before the mock goes out of scope. The last tests cover
// the queue's limit, order and waiting.
constexpr std::chrono::milliseconds kNoWait{0};

// GoogleTest builds a new fixture object for each test, so state, queue and captured logs do not
// carry over between tests. Member order matters, because members are initialised in declaration
// order and destroyed in reverse.
class CoreStateTest : public ::testing::Test {
 protected:
  // Shooting, not placing the target (the backend starts in target set-up).
  CoreStateTest() { core.state().set(&AppState::calibration_mode, false); }

  // Comes before the core so that the capture already exists while the core is built and is still
  // there while the core is destroyed.
  LogCapture logs{"application.state", {.replace_sinks = true}};
  ApplicationCore core{TargetConfig(320, 240, 100)};
  // This reference and the next point into the core, so they have to be declared after it.
  ShotSeries& series = core.shots();
  RifleCalibration& calibration = core.calibration();

  // Fetches the current snapshot on every call. A pointer kept from an earlier call can be
  // compared with a later one, as the test of removing with no calibration shot does.
  std::shared_ptr<const AppState> state() const { return core.state().get_state(); }
  // Takes events with no waiting until none is left, oldest first, and returns their exact JSON
  // text. It empties the queue, so a second call sees only what was queued in between.
  std::vector<std::string> drain() {
    std::vector<std::string> texts;
    while (auto event = core.events().take(kNoWait)) texts.push_back(event->to_json().dump());
    return texts;
  }
};

// --- Writers that queue an event ----------------------------------------------------------------------------

struct EmittingCase {
  // Also used as the suffix of the generated test name, so it must be unique in the suite and made
  // of letters, digits and underscores.
  std::string name;
  // May be null when the case needs no earlier state; the test checks for that, since calling an
  // empty std::function throws.
  std::function<void(ApplicationCore&)> prepare;  // before the logs and the queue are looked at
  std::function<void(ApplicationCore&)> act;
  std::string event;  // the queued event's exact text
  // Left empty when no log line is expected, which skips the log check.
  std::string log;    // the info line it writes
};
// Test names and failure messages show the case's name, not the bytes of its functions.
void PrintTo(const EmittingCase& c, std::ostream* os) { *os << c.name; }

// Combines the fixture with the table's parameter, so each case runs against its own fresh core.
class EmittingWriterTest : public CoreStateTest, public ::testing::WithParamInterface<EmittingCase> {};

// Runs one table row: set up, discard the events of the set-up, act, then compare. The captured
// log is not reset between the steps, so a row's log text should be one that its set-up does not
// write itself.
TEST_P(EmittingWriterTest, QueuesItsEventWithKeysInOrderAndLogs) {
  const EmittingCase& c = GetParam();
  if (c.prepare) c.prepare(core);
  // Without this the set-up's own events would come first; the clear_shots row, for example, would
  // also see two shot_detected events.
  drain();
  c.act(core);
  // ElementsAre with one element also fails on extra events, so the writer must queue exactly one.
  EXPECT_THAT(drain(), ::testing::ElementsAre(c.event));
  if (!c.log.empty()) {
    EXPECT_TRUE(logs.contains(info, c.log)) << c.log;
  }
}

// Serves as a table row's set-up and as a plain helper. The three points differ, so a test can
// tell which one was removed. It also leaves three events in the queue.
void three_calibration_shots(ApplicationCore& m) {
  m.calibration().add_calibration_shot({1, 2});
  m.calibration().add_calibration_shot({3, 4});
  m.calibration().add_calibration_shot({5, 6});
}

// Counts in the expected texts include the set-up: one prepared shot plus one added gives count 2,
// and three prepared shots less one removed also gives 2. The closing lambda turns each row's name
// into its test name.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, EmittingWriterTest,
    ::testing::Values(
        EmittingCase{"clear_shots",
                     [](ApplicationCore& m) {
                       // Two shots are added so that the log line has a count to report: "cleared
                       // 2 shots".
                       m.shots().add_shot(Shot{{1, 1}, {1, 1}, 5, 10.0, false});
                       m.shots().add_shot(Shot{{2, 2}, {2, 2}, 6, 11.0, false});
                     },
                     [](ApplicationCore& m) { m.shots().clear_shots(); }, R"({"type":"clear","data":{}})",
                     "[SHOT_LIFECYCLE] clear_shots: cleared 2 shots"},
        EmittingCase{"enter_rifle_calibration", nullptr, [](ApplicationCore& m) { m.calibration().enter_rifle_calibration(); },
                     R"({"type":"rifle_calibration_started","data":{}})", "Entered rifle calibration mode"},
        EmittingCase{"exit_rifle_calibration", nullptr, [](ApplicationCore& m) { m.calibration().exit_rifle_calibration(); },
                     R"({"type":"rifle_calibration_stopped","data":{}})", "Exited rifle calibration mode"},
        EmittingCase{"add_calibration_shot", [](ApplicationCore& m) { m.calibration().add_calibration_shot({1, 2}); },
                     [](ApplicationCore& m) { m.calibration().add_calibration_shot({310, 245}); },
                     R"({"type":"calibration_shot","data":{"position":{"x":310,"y":245},"count":2}})",
                     "Calibration shot added: (310, 245), total=2"},
        EmittingCase{"clear_calibration_shots", three_calibration_shots,
                     [](ApplicationCore& m) { m.calibration().clear_calibration_shots(); },
                     R"({"type":"calibration_shots_cleared","data":{}})", "Calibration shots cleared"},
        EmittingCase{"remove_last_calibration_shot", three_calibration_shots,
                     [](ApplicationCore& m) { EXPECT_TRUE(m.calibration().remove_last_calibration_shot()); },
                     R"({"type":"calibration_shot_removed","data":{"count":2}})",
                     "Last calibration shot removed, remaining=2"},
        EmittingCase{"set_shooting_zone", nullptr, [](ApplicationCore& m) { EXPECT_TRUE(m.calibration().set_shooting_zone("center")); },
                     R"({"type":"shooting_zone_changed","data":{"zone":"center"}})", "Shooting zone set to: center"},
        EmittingCase{"set_shooting_box", nullptr,
                     [](ApplicationCore& m) { m.calibration().set_shooting_box(ShootingBox{98, 96, 50, 60}); },
                     R"({"type":"shooting_box_changed","data":{"box":{"x":98,"y":96,"width":50,"height":60}}})",
                     "Shooting box set: (98, 96) 50x60"},
        EmittingCase{"set_shooting_box_absent", nullptr, [](ApplicationCore& m) { m.calibration().set_shooting_box(std::nullopt); },
                     R"({"type":"shooting_box_changed","data":{"box":null}})", "Shooting box cleared"},
        EmittingCase{"set_shooting_box_absent_clears_a_set_box", [](ApplicationCore& m) { m.calibration().set_shooting_box(ShootingBox{1, 1, 1, 1}); },
                     [](ApplicationCore& m) { m.calibration().set_shooting_box(std::nullopt); },
                     R"({"type":"shooting_box_changed","data":{"box":null}})", "Shooting box cleared"},
        EmittingCase{"emit_aruco_status_keeps_the_given_order", nullptr,
                     [](ApplicationCore& m) {
                       // This alias is nlohmann::ordered_json, which keeps keys in insertion
                       // order. The default json type sorts keys, which would put estimated_center
                       // first and break the exact text below.
                       json data;
                       data["markers_detected"] = 4;
                       data["target_type"] = "biathlon";
                       data["zoom_status"] = "ok";
                       // A braced list of string-and-value pairs becomes a JSON object, here
                       // {"x":320,"y":240}.
                       data["estimated_center"] = {{"x", 320}, {"y", 240}};
                       data["estimated_radius"] = 88;
                       // An explicit empty array dumps as []; a default-constructed value would
                       // dump as null.
                       data["marker_positions"] = json::array();
                       // Goes straight to the queue rather than through a state writer, hence the
                       // empty log text in this row.
                       m.events().publish(domain::make_aruco_status_event(data));
                     },
                     R"({"type":"aruco_status","data":{"markers_detected":4,"target_type":"biathlon",)"
                     R"("zoom_status":"ok","estimated_center":{"x":320,"y":240},"estimated_radius":88,)"
                     R"("marker_positions":[]}})",
                     ""}),
    [](const ::testing::TestParamInfo<EmittingCase>& info) { return info.param.name; });

// Checks the state behind the events, in one sequence where each step builds on the one before.
TEST_F(CoreStateTest, WritersThatChangeTheStateApplyIt) {
  three_calibration_shots(core);
  ASSERT_TRUE(calibration.set_shooting_zone("center"));
  calibration.set_shooting_box(ShootingBox{1, 2, 3, 4});
  EXPECT_EQ(state()->calibration_shots->size(), 3u);
  EXPECT_TRUE(calibration.remove_last_calibration_shot());
  // The newest shot, (5, 6), is the one removed; the older two keep their order.
  EXPECT_EQ(*state()->calibration_shots, (std::vector<ShotCoord>{{1, 2}, {3, 4}}));
  EXPECT_EQ(state()->shooting_zone, ShootingZone::CENTER);
  EXPECT_EQ(state()->shooting_box, (ShootingBox{1, 2, 3, 4}));

  calibration.enter_rifle_calibration();
  EXPECT_TRUE(state()->rifle_calibration_mode);
  // Entering the mode discards the two shots still held from before.
  EXPECT_TRUE(state()->calibration_shots->empty());
  calibration.add_calibration_shot({9, 9});
  calibration.exit_rifle_calibration();
  EXPECT_FALSE(state()->rifle_calibration_mode);
  // Leaving the mode keeps the shots gathered in it; emptying the list takes an explicit clear or
  // a new entry.
  EXPECT_EQ(*state()->calibration_shots, (std::vector<ShotCoord>{{9, 9}}));
  calibration.clear_calibration_shots();
  EXPECT_TRUE(state()->calibration_shots->empty());
  calibration.set_shooting_box(std::nullopt);
  EXPECT_EQ(state()->shooting_box, std::nullopt);
}

TEST_F(CoreStateTest, ClearingShotsKeepsFrameRateAndFrameCount) {
  // Seeds a frame rate of 200.0 and a frame count of 999 with no shots, so that any reset of these
  // two would show.
  core.state().set(&AppState::stats, ProcessingStats{200.0, 999, 0, std::nullopt});
  series.add_shot(Shot{{1, 1}, {1, 1}, 5, 10.0, false});
  // Adding a shot raises the shot count to 1 and copies the shot's timestamp, 10.0, into the last
  // shot time.
  EXPECT_EQ(state()->stats, (ProcessingStats{200.0, 999, 1, 10.0}));
  series.clear_shots();
  EXPECT_EQ(state()->stats, (ProcessingStats{200.0, 999, 0, std::nullopt}));
  EXPECT_TRUE(state()->shots->empty());
}

TEST_F(CoreStateTest, RemovingWithNoCalibrationShotChangesNothingAndQueuesNothing) {
  // Holding this snapshot keeps its shot list alive, so a newly allocated list could not reuse the
  // address compared below.
  const auto before = state();
  EXPECT_FALSE(calibration.remove_last_calibration_shot());
  EXPECT_TRUE(drain().empty());
  // Compares pointers, not contents: a refused removal must leave the very same list in place, not
  // an equal copy.
  EXPECT_EQ(state()->calibration_shots.get(), before->calibration_shots.get());
  for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("removed"), std::string::npos) << line;
}

TEST_F(CoreStateTest, BadShootingZoneIsRefusedAndChangesNothing) {
  ASSERT_TRUE(calibration.set_shooting_zone("center"));
  // Drops the event of the valid change above, so the final check sees only what the refused calls
  // queued.
  drain();
  // Covers an unknown word, an empty name and wrong letter case: names are matched
  // case-sensitively, so "Full" and "CENTER" are refused.
  for (const std::string zone : {"left", "", "Full", "CENTER"}) {
    const auto refused = calibration.set_shooting_zone(zone);
    EXPECT_FALSE(refused) << zone;
    // The message quotes the refused name unchanged, so the empty name leaves nothing between the
    // colon and the full stop.
    EXPECT_EQ(refused.error(), "Invalid zone: " + zone + ". Must be 'full' or 'center'");
    EXPECT_EQ(state()->shooting_zone, ShootingZone::CENTER);
  }
  EXPECT_TRUE(drain().empty());
}

// --- add_shot ----------------------------------------------------------------------------------------------------

TEST_F(CoreStateTest, ShotWithoutOffsetHasNoDetectedPositionInItsEvent) {
  // Normalizing subtracts the centre and divides by the radius: (370-320)/100 = 0.5 and
  // (190-240)/100 = -0.5. The y axis is not flipped, so a shot above the centre in image
  // coordinates is negative.
  series.add_shot(Shot{{370, 190}, {370, 190}, 7, 1700000000.5, false});
  EXPECT_THAT(drain(), ::testing::ElementsAre(
                           R"({"type":"shot_detected","data":{"position":{"x":370,"y":190},"score":7,)"
                           R"("timestamp":1700000000.5,"normalized_position":{"x":0.5,"y":-0.5}}})"));
  EXPECT_TRUE(logs.contains(debug, "[SHOT_LIFECYCLE] add_shot: score=7 pos=(370, 190) total_shots=1"));
  EXPECT_TRUE(logs.contains(
      info, "[NORMALIZATION] pos=(370, 190), center=(320, 240), radius=100, normalized=(0.500, -0.500)"));
}

TEST_F(CoreStateTest, AdjustedShotCarriesItsDetectedPositionBeforeTheNormalizedOne) {
  // The first pair is the detected position and the second the adjusted one. Scoring position and
  // normalization use the second: (315-320)/100 = -0.05 and (241-240)/100 = 0.01. The true flag
  // brings detected_position and is_adjusted into the event.
  series.add_shot(Shot{{300, 250}, {315, 241}, 10, 12.25, true});
  series.add_shot(Shot{{300, 250}, {345, 215}, 8, 13.0, true});
  EXPECT_THAT(drain(), ::testing::ElementsAre(
                           R"({"type":"shot_detected","data":{"position":{"x":315,"y":241},"score":10,)"
                           R"("timestamp":12.25,"detected_position":{"x":300,"y":250},"is_adjusted":true,)"
                           R"("normalized_position":{"x":-0.05,"y":0.01}}})",
                           R"({"type":"shot_detected","data":{"position":{"x":345,"y":215},"score":8,)"
                           R"("timestamp":13.0,"detected_position":{"x":300,"y":250},"is_adjusted":true,)"
                           R"("normalized_position":{"x":0.25,"y":-0.25}}})"));
  EXPECT_TRUE(logs.contains(debug, "[SHOT_LIFECYCLE] add_shot: score=8 pos=(345, 215) total_shots=2"));
  EXPECT_EQ(state()->shots->size(), 2u);
  EXPECT_EQ(state()->stats.shot_count, 2);
  EXPECT_EQ(state()->stats.last_shot_time, 13.0);
}

TEST_F(CoreStateTest, NormalizationUsesTheCurrentTarget) {
  // With the replaced target the same formula gives (150-100)/50 = 1.0 and (75-100)/50 = -0.5; the
  // fixture's target would give -1.7 and -1.65.
  core.state().set(&AppState::target_config, TargetConfig(100, 100, 50));
  series.add_shot(Shot{{150, 75}, {150, 75}, 3, 1.0, false});
  // Kept in a variable because draining consumes the events and both the count and the text are
  // needed.
  const auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::parse(events[0])["data"]["normalized_position"].dump(), R"({"x":1.0,"y":-0.5})");
  EXPECT_TRUE(logs.contains(
      info, "[NORMALIZATION] pos=(150, 75), center=(100, 100), radius=50, normalized=(1.000, -0.500)"));
}

// Stands in for storage. The two questions decide which persist call, if any, a shot gets.
class MockStore : public ShotStore {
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
  // Expected number of persist_shot calls; zero means that a call fails the test. The next field
  // does the same for persist_shot_multi.
  int single_calls;
  int multi_calls;
};
void PrintTo(const HandoffCase& c, std::ostream* os) { *os << c.name; }

class HandoffTest : public CoreStateTest, public ::testing::WithParamInterface<HandoffCase> {};

TEST_P(HandoffTest, GoesToTheStoreThatOwnsTheShot) {
  const HandoffCase& c = GetParam();
  ::testing::NiceMock<MockStore> store;
  // The series is given a raw pointer to a local object, while the fixture's core outlives this
  // function. That is why the test ends by connecting nullptr.
  series.connect_store(&store);
  ON_CALL(store, is_multi_mode()).WillByDefault(Return(c.multi));
  ON_CALL(store, has_active_round()).WillByDefault(Return(c.active_round));
  // The persist calls have no programmed result, so gMock returns false from them. The shot still
  // stays in the state and its event is still queued, as the checks after add_shot show.
  EXPECT_CALL(store, persist_shot(_)).Times(c.single_calls);
  EXPECT_CALL(store, persist_shot_multi(_)).Times(c.multi_calls);
  series.add_shot(Shot{{1, 2}, {3, 4}, 9, 100.0, true});
  EXPECT_EQ(state()->shots->size(), 1u);
  EXPECT_EQ(drain().size(), 1u);
  series.connect_store(nullptr);
}

// Multi mode is decisive even when a round is active. With neither, the shot goes to no store but
// is still recorded and announced.
INSTANTIATE_TEST_SUITE_P(Rules, HandoffTest,
                         ::testing::Values(HandoffCase{"multi_player_game", true, false, 0, 1},
                                           HandoffCase{"multi_player_game_wins_over_a_round", true, true, 0, 1},
                                           HandoffCase{"round_in_progress", false, true, 1, 0},
                                           HandoffCase{"nothing_in_progress", false, false, 0, 0}),
                         [](const ::testing::TestParamInfo<HandoffCase>& info) { return info.param.name; });

// The strict mock fails on any call without an expectation, so this also pins the exact calls made
// for one shot: each question once, then one persist.
TEST_F(CoreStateTest, HandoffReceivesTheAdjustedShotAndItsFrames) {
  ::testing::StrictMock<MockStore> store;
  series.connect_store(&store);
  EXPECT_TRUE(logs.contains(info, "MatchService connected to StateManager"));

  const std::vector<FrameCandidate> frames{{300, 250, 0.9, 40}, {301, 251, 0.95, 0}};
  ShotHandoff received;
  EXPECT_CALL(store, is_multi_mode()).WillOnce(Return(false));
  EXPECT_CALL(store, has_active_round()).WillOnce(Return(true));
  // The copy is read right after add_shot returns, so the hand-off has to happen inside that call
  // and not later on another thread.
  EXPECT_CALL(store, persist_shot(_)).WillOnce([&](const ShotHandoff& shot) {
    received = shot;
    EXPECT_EQ(core.events().size(), 1u) << "the event is queued before storage";
    return true;
  });
  series.add_shot(Shot{{300, 250}, {315, 241}, 10, 1700000000.25, true}, frames, 1);

  // Storage gets the adjusted position (315, 241), not the detected (300, 250).
  EXPECT_EQ(received.x, 315.0);
  EXPECT_EQ(received.y, 241.0);
  EXPECT_EQ(received.points, 10);
  // The shot's time is in seconds since the epoch, so 1700000000.25 becomes 1700000000250 ms. A
  // quarter is exact in binary, which keeps rounding out of the comparison.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(received.timestamp.time_since_epoch()).count(),
            1700000000250);
  EXPECT_EQ(received.frame_candidates, frames);
  EXPECT_EQ(received.best_frame_index, 1);
  series.connect_store(nullptr);
}

TEST_F(CoreStateTest, HandoffWithoutFramesPassesThemAbsent) {
  ::testing::NiceMock<MockStore> store;
  series.connect_store(&store);
  ON_CALL(store, is_multi_mode()).WillByDefault(Return(true));
  // Starts as a present but empty list, and the index below as -1, so the expected absent list and
  // index 0 can only come from the hand-off.
  std::optional<std::vector<FrameCandidate>> received{std::vector<FrameCandidate>{}};
  int best = -1;
  EXPECT_CALL(store, persist_shot_multi(_)).WillOnce([&](const ShotHandoff& shot) {
    received = shot.frame_candidates;
    best = shot.best_frame_index;
    return false;
  });
  series.add_shot(Shot{{1, 1}, {1, 1}, 0, 1.0, false});
  EXPECT_EQ(received, std::nullopt);
  EXPECT_EQ(best, 0);
  series.connect_store(nullptr);
}

TEST_F(CoreStateTest, AShotKeepsTheTargetItWasScoredAgainstAndOneDuringSetUpIsMarkedAndNotStored) {
  ::testing::NiceMock<MockStore> store;
  series.connect_store(&store);
  // Multi mode is left unset and so answers false, which sends the shots to persist_shot.
  ON_CALL(store, has_active_round()).WillByDefault(Return(true));
  std::vector<ShotHandoff> stored;
  ON_CALL(store, persist_shot(_)).WillByDefault([&](const ShotHandoff& shot) {
    stored.push_back(shot);
    return true;
  });
  series.add_shot(Shot{{370, 190}, {370, 190}, 7, 1.0, false});
  // The target moves between the first and second shot, so each shot must carry the target that
  // was current when it was added.
  core.state().set(&AppState::target_config, TargetConfig(100, 100, 50));
  core.state().set(&AppState::calibration_mode, true);
  series.add_shot(Shot{{150, 75}, {150, 75}, 3, 2.0, false});
  core.state().set(&AppState::calibration_mode, false);
  series.add_shot(Shot{{150, 75}, {150, 75}, 3, 3.0, false});
  series.connect_store(nullptr);

  // The set-up shot counts in no round.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].target, (ShotTarget{320, 240, 100}));
  EXPECT_EQ(stored[1].target, (ShotTarget{100, 100, 50}));
  // The stored shots are the first and the third, timed 1.0 and 3.0, hence the two seconds between
  // them.
  EXPECT_EQ(stored[1].timestamp, stored[0].timestamp + std::chrono::seconds(2));
  const auto& live = *state()->shots;
  // Normalizing again with the new target would give ((370-100)/50, (190-100)/50) = (5.4, 1.8), so
  // the value must be fixed when the shot is added.
  EXPECT_EQ(live[0].normalized_position, (std::pair{0.5, -0.5})) << "drawn where it scored after the target moved";
  EXPECT_FALSE(live[0].setup);
  EXPECT_TRUE(live[1].setup);
  const auto events = drain();
  // Three shots give three events: the set-up shot is announced like the others, and the direct
  // state changes in between queue nothing.
  ASSERT_EQ(events.size(), 3u);
  // For an ordinary shot the key is left out altogether, not sent as false.
  EXPECT_FALSE(json::parse(events[0])["data"].contains("setup"));
  EXPECT_EQ(json::parse(events[1])["data"]["setup"], true);
}

TEST_F(CoreStateTest, StorageFailureIsLoggedAndTheShotStays) {
  ::testing::NiceMock<MockStore> store;
  series.connect_store(&store);
  ON_CALL(store, has_active_round()).WillByDefault(Return(true));
  // The lambda needs its written return type: its body only throws, so the deduced type would be
  // void, which does not fit a bool method.
  EXPECT_CALL(store, persist_shot(_)).WillOnce([](const ShotHandoff&) -> bool {
    throw std::runtime_error("database is locked");
  });
  // The exception must end inside add_shot, with the state change and the event kept; it reaches
  // the caller only as an error line in the log.
  EXPECT_NO_THROW(series.add_shot(Shot{{1, 1}, {1, 1}, 4, 1.0, false}));
  EXPECT_TRUE(logs.contains(err, "Failed to persist shot: database is locked"));
  EXPECT_EQ(state()->shots->size(), 1u);
  EXPECT_EQ(drain().size(), 1u);

  // A failing question about the store is a hand-off failure too.
  EXPECT_CALL(store, is_multi_mode()).WillOnce([]() -> bool { throw std::runtime_error("gone"); });
  // The expected single persist_shot call is already used up, so the throw from is_multi_mode must
  // also keep this shot from being persisted.
  EXPECT_NO_THROW(series.add_shot(Shot{{1, 1}, {1, 1}, 4, 2.0, false}));
  EXPECT_TRUE(logs.contains(err, "Failed to persist shot: gone"));
  EXPECT_EQ(state()->shots->size(), 2u);
  series.connect_store(nullptr);
}

// --- Changes without an event ----------------------------------------------------------------------------------

TEST_F(CoreStateTest, SilentWritersQueueNothingAndLogTheirValues) {
  calibration.set_rifle_settings(RifleSettings{1.0, 2.0, 5});
  EXPECT_EQ(state()->rifle_settings, (RifleSettings{1.0, 2.0, 5}));
  calibration.set_rifle_validation_mode(true);
  EXPECT_TRUE(state()->rifle_validation_mode);
  // Indices are taken as given: no calibration shot exists here, yet 0, 1 and 4 are accepted and
  // kept in order.
  calibration.set_selected_shot_indices({0, 1, 4});
  EXPECT_EQ(*state()->selected_shot_indices, (std::vector<int>{0, 1, 4}));
  calibration.set_show_calibration_shots(true);
  EXPECT_TRUE(state()->show_calibration_shots);

  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(logs.contains(info, "Rifle validation mode: true"));
  EXPECT_TRUE(logs.contains(info, "Selected shot indices: [0, 1, 4]"));
  EXPECT_TRUE(logs.contains(info, "Show calibration shots: true"));
}

TEST_F(CoreStateTest, RifleSettingsLogTheirOffsetAndCooldown) {
  struct Case {
    std::optional<RifleSettings> settings;
    std::string log;
  };
  // The log prints "default" both for an absent cooldown and for 0. Offsets keep at least one
  // decimal and are not padded, as in 3.0 and 0.25.
  const Case cases[] = {
      {RifleSettings{15.5, -8.2, 300'000'000}, "Rifle settings applied: offset=(15.5, -8.2), cooldown=300000000ns"},
      {RifleSettings{0.0, 3.0, std::nullopt}, "Rifle settings applied: offset=(0.0, 3.0), cooldown=defaultns"},
      {RifleSettings{-1.0, 0.25, 0}, "Rifle settings applied: offset=(-1.0, 0.25), cooldown=defaultns"},
      {std::nullopt, "Rifle settings cleared"},
  };
  for (const auto& c : cases) {
    calibration.set_rifle_settings(c.settings);
    // The state keeps the settings exactly as given: a cooldown of 0 stays 0 and is not turned
    // into an absent one.
    EXPECT_EQ(state()->rifle_settings, c.settings);
    EXPECT_TRUE(logs.contains(info, c.log)) << c.log;
  }
}

TEST_F(CoreStateTest, OffsetFromCalibrationIsLogged) {
  // With no calibration shots the offset is zero, so the average is not taken over an empty list.
  EXPECT_EQ(calibration.compute_offset_from_calibration(), (std::pair<double, double>{0.0, 0.0}));
  calibration.add_calibration_shot({100, 100});
  calibration.add_calibration_shot({110, 120});
  // The offset is the target centre minus the mean shot: the mean is (105, 110), and (320-105,
  // 240-110) = (215, 130).
  EXPECT_EQ(calibration.compute_offset_from_calibration(), (std::pair<double, double>{215.0, 130.0}));
  EXPECT_TRUE(logs.contains(info, "Computed offset from 2 shots: (215.0, 130.0)"));
}

// --- The queue -------------------------------------------------------------------------------------------------

TEST_F(CoreStateTest, FullQueueDropsTheNewestEventsAndKeepsTheStateChanges) {
  // Exactly fills the core's queue, whose limit is 100, so the four events that follow find no
  // room.
  for (int i = 0; i < 100; ++i) core.events().publish(domain::make_aruco_status_event(json{{"seq", i}}));
  for (int i = 0; i < 3; ++i) calibration.add_calibration_shot({i, i});
  series.clear_shots();

  EXPECT_EQ(core.events().size(), 100u);
  EXPECT_EQ(logs.count(warn, "Event queue full, dropping calibration_shot event"), 3u);
  EXPECT_EQ(logs.count(warn, "Event queue full, dropping clear event"), 1u);
  // A dropped event does not undo its write: all three shots are in the state although no consumer
  // will hear of them.
  EXPECT_EQ(state()->calibration_shots->size(), 3u);

  const auto events = drain();
  ASSERT_EQ(events.size(), 100u);
  // The sequence numbers 0 to 99 show that the oldest events survive, in order, and that the
  // newcomers were the ones dropped.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(events[i], json({{"type", "aruco_status"}, {"data", {{"seq", i}}}}).dump());

  // Room again once the consumer has taken events.
  calibration.clear_calibration_shots();
  EXPECT_THAT(drain(), ::testing::ElementsAre(R"({"type":"calibration_shots_cleared","data":{}})"));
}

TEST_F(CoreStateTest, TakeGivesUpAfterItsTimeout) {
  // On an empty queue take returns an absent value after the wait, rather than throwing or
  // blocking on.
  EXPECT_EQ(core.events().take(std::chrono::milliseconds(20)), std::nullopt);
  EXPECT_EQ(core.events().take(kNoWait), std::nullopt);
}

TEST_F(CoreStateTest, TakeWakesForAnEventQueuedWhileItWaits) {
  std::thread producer([&] {
    // Gives the main thread time to start waiting. If it is late, take finds the event already
    // queued and the test still passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    calibration.enter_rifle_calibration();
  });
  // The 30 seconds are only an upper bound for a slow machine; take returns as soon as the event
  // arrives.
  const auto event = core.events().take(std::chrono::seconds(30));
  // Joined before the ASSERT, which returns from the test on failure: destroying a thread that is
  // still joinable would terminate the whole program.
  producer.join();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->type, "rifle_calibration_started");
}

TEST(EventQueueTest, FifoUpToItsLimit) {
  EventQueue queue(3);
  EXPECT_EQ(queue.max_size(), 3u);
  for (const char* type : {"a", "b", "c"}) EXPECT_TRUE(queue.offer(Event{type}));
  // A full queue refuses the new event by returning false; "d" is lost and not kept for later.
  EXPECT_FALSE(queue.offer(Event{"d"}));
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.take(kNoWait)->type, "a");
  // Taking "a" freed one place, so "e" is accepted and joins behind "b" and "c", giving "bce".
  EXPECT_TRUE(queue.offer(Event{"e"}));
  std::string order;
  while (auto e = queue.take(kNoWait)) order += e->type;
  EXPECT_EQ(order, "bce");
}

}  // namespace
}  // namespace quelzo::application
