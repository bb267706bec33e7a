// StateManager: the snapshot it holds and replaces; the snapshot's queries.
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "quelzo/domain/events.hpp"
#include "quelzo/domain/state.hpp"

namespace quelzo::domain {
namespace {

using detection::Shot;
using detection::ShotCoord;

// Each test gets its own manager over the initial state, with the target's centre at (320, 240).
class StateManagerTest : public ::testing::Test {
 protected:
  StateManager manager{AppState::create_initial(TargetConfig(320, 240, 100))};

  // Takes the general update() path: the lambda receives the current snapshot and returns its
  // successor, which the manager then stores.
  void add_calibration_shot(ShotCoord point) {
    manager.update([&](const AppState& s) { return s.with_calibration_shot(point); });
  }
};

TEST_F(StateManagerTest, SetReplacesOneFieldAndReturnsTheSnapshotItStored) {
  const auto stored = manager.set(&AppState::calibration_mode, false);
  // Compares the pointers, so a second snapshot with equal fields would not pass.
  EXPECT_EQ(stored, manager.get_state());
  EXPECT_FALSE(manager.get_state()->calibration_mode);
  manager.set(&AppState::shooting_box, ShootingBox{1, 2, 3, 4});
  EXPECT_EQ(manager.get_state()->shooting_box, (ShootingBox{1, 2, 3, 4}));
  // The box is optional; nullopt takes it away again instead of leaving the earlier one in place.
  manager.set(&AppState::shooting_box, std::nullopt);
  EXPECT_EQ(manager.get_state()->shooting_box, std::nullopt);
}

// Holds one snapshot while a list, a plain field and a frame are replaced behind it. Readers
// depend on this: they use a snapshot without a lock after get_state() returns.
TEST_F(StateManagerTest, HeldSnapshotNeverChanges) {
  add_calibration_shot({1, 1});
  const auto held = manager.get_state();
  add_calibration_shot({2, 2});
  manager.set(&AppState::shooting_zone, ShootingZone::CENTER);
  manager.set(&AppState::latest_frame, share_frame(cv::Mat(4, 4, CV_8UC1)));
  // One, not two: if the second shot were appended to the existing list in place, the held
  // snapshot would see it as well.
  EXPECT_EQ(held->calibration_shots->size(), 1u);
  EXPECT_EQ(held->shooting_zone, ShootingZone::FULL);
  EXPECT_EQ(held->latest_frame, nullptr);
}

// Frames change far more often than the lists here, so with_frames() must hand on the list
// pointers. Both lists are filled first, so the check covers lists with content.
TEST_F(StateManagerTest, FrameUpdateSharesTheLists) {
  add_calibration_shot({1, 1});
  manager.update([](const AppState& s) { return s.with_shot(Shot{{1, 1}, {1, 1}, 5, 10.0, false}); });
  const auto before = manager.get_state();
  manager.update([](const AppState& s) {
    return s.with_frames(share_frame(cv::Mat(4, 4, CV_8UC1)), share_frame(cv::Mat(4, 4, CV_8UC1)));
  });
  const auto after = manager.get_state();
  // Address comparison; a copied list with the same shots would fail.
  EXPECT_EQ(after->shots.get(), before->shots.get());
  EXPECT_EQ(after->calibration_shots.get(), before->calibration_shots.get());
}

TEST_F(StateManagerTest, ThrowingTransitionLeavesTheStateAlone) {
  const auto before = manager.get_state();
  // with_outer_radius(0) throws while the new snapshot is still being built, so update() has
  // nothing to store.
  const auto zero_radius = [](const AppState& s) {
    return s.with(&AppState::target_config, s.target_config.with_outer_radius(0));
  };
  // The exception must pass through update() to the caller and not be swallowed there.
  EXPECT_THROW(manager.update(zero_radius), std::invalid_argument);
  EXPECT_EQ(manager.get_state(), before);
  // The lock was released: the manager still works.
  manager.set(&AppState::calibration_mode, false);
  EXPECT_FALSE(manager.get_state()->calibration_mode);
}

TEST_F(StateManagerTest, UpdateReturnsTheSnapshotItStored) {
  const auto stored = manager.update([](const AppState& s) { return s.with_calibration_shot({5, 5}); });
  EXPECT_EQ(stored, manager.get_state());
}

// --- The snapshot's queries ------------------------------------------------------------------------------------

TEST(AppStateQueries, OffsetMovesTheCalibrationShotsMeanOntoTheCentre) {
  AppState s = AppState::create_initial(TargetConfig(320, 240, 100));
  // Without calibration shots there is no mean to take; the offset is zero instead of a division
  // by zero.
  EXPECT_EQ(s.offset_from_calibration(), (std::pair<double, double>{0.0, 0.0}));
  s = s.with_calibration_shot({100, 100}).with_calibration_shot({110, 120});
  // The mean of (100, 100) and (110, 120) is (105, 110), so the offset is 320 - 105 = 215 and 240
  // - 110 = 130.
  EXPECT_EQ(s.offset_from_calibration(), (std::pair<double, double>{215.0, 130.0}));
  s = s.with_calibration_shot({101, 100});
  const auto [dx, dy] = s.offset_from_calibration();
  // The x values add up to 311, a mean of about 103.67 and an offset of about 216.33; an integer
  // mean of 103 would give 217.
  EXPECT_DOUBLE_EQ(dx, 320.0 - 311.0 / 3.0);  // unrounded
  EXPECT_DOUBLE_EQ(dy, 240.0 - 320.0 / 3.0);
}

TEST(AppStateQueries, ShootingZoneCentreIsTheMiddleHalfBoundsIncluded) {
  struct Case {
    int x, y;
    bool inside;
  };
  // For a 640x480 frame the zone runs from 160 to 480 in x and from 120 to 360 in y. The first two
  // cases are its corners; the next but one onwards step one pixel over a single edge, and (0, 0)
  // lies far outside.
  const Case cases[] = {{160, 120, true}, {480, 360, true},  {320, 240, true},  {159, 240, false},
                        {481, 240, false}, {320, 119, false}, {320, 361, false}, {0, 0, false}};
  // Zone "full", or no frame yet: everywhere.
  AppState s = AppState::create_initial(TargetConfig(320, 240, 100)).with(&AppState::shooting_zone, ShootingZone::CENTER);
  EXPECT_TRUE(s.is_position_in_shooting_zone(0, 0));
  // cv::Mat takes rows first, so this frame is 640 wide and 480 high. The zone's bounds come from
  // the frame, which is why the same query passed before there was one.
  s = s.with(&AppState::latest_frame, share_frame(cv::Mat(480, 640, CV_8UC3)));
  for (const auto& c : cases) EXPECT_EQ(s.is_position_in_shooting_zone(c.x, c.y), c.inside) << c.x << "," << c.y;
  s = s.with(&AppState::shooting_zone, ShootingZone::FULL);
  for (const auto& c : cases) EXPECT_TRUE(s.is_position_in_shooting_zone(c.x, c.y));
}

TEST(AppStateQueries, ShootingBoxIncludesAllFourEdges) {
  AppState s = AppState::create_initial(TargetConfig(320, 240, 100));
  // With no box set every position counts as inside, even one outside any image.
  EXPECT_TRUE(s.is_position_in_shooting_box(-100, 5000));
  s = s.with(&AppState::shooting_box, ShootingBox{10, 20, 30, 40});
  struct Case {
    int x, y;
    bool inside;
  };
  // The box starts at (10, 20) with size 30 by 40, so its far edges are x = 40 and y = 60. Both
  // still count as inside; 41 and 61 do not.
  const Case cases[] = {{10, 20, true}, {40, 60, true},  {25, 40, true},  {9, 20, false},
                        {41, 60, false}, {10, 19, false}, {40, 61, false}};
  for (const auto& c : cases) EXPECT_EQ(s.is_position_in_shooting_box(c.x, c.y), c.inside) << c.x << "," << c.y;
}

// Compares the dumped text, so the key order is part of what is checked, not just the values.
TEST(EventTest, WireFormIsTypeThenData) {
  EXPECT_EQ(make_clear_event().to_json().dump(), R"({"type":"clear","data":{}})");
  // A null payload still goes out as an empty object, so the data key holds an object in this case
  // too.
  EXPECT_EQ(make_aruco_status_event(nullptr).to_json().dump(), R"({"type":"aruco_status","data":{}})");
  EXPECT_EQ(make_shooting_zone_changed_event(ShootingZone::CENTER).to_json().dump(),
            R"({"type":"shooting_zone_changed","data":{"zone":"center"}})");
  EXPECT_EQ(make_scene_too_bright_event(3000, cv::Rect(470, 50, 61, 62)).to_json().dump(),
            R"({"type":"scene_too_bright","data":{"bright_area_px":3000,"box":{"x":470,"y":50,"width":61,"height":62}}})");
  // Adding or removing an event type fails here until the number is changed with it.
  EXPECT_EQ(std::size(EVENT_TYPES), 11u);
}

TEST(DetectionHealthTest, StatusFormAndTheLoopsReportKeepTheModeAskedFor) {
  AppState s = AppState::create_initial(TargetConfig(320, 240, 100));
  EXPECT_EQ(s.detection.to_dict().dump(),
            R"({"mode":"auto","active":"absolute","scene_too_bright":false,"bright_area_px":0})");
  // The mode asked for is set to differ from the one in the report below, so it shows which of the
  // two survives.
  s.detection.mode = detection::DetectionMode::ABSOLUTE;
  const DetectionHealth report{.mode = detection::DetectionMode::AUTO,
                               .active = detection::DetectionMode::ADAPTIVE,
                               .scene_too_bright = true,
                               .bright_area_px = 812,
                               .bright_box = cv::Rect(1, 2, 30, 40)};
  // Takes over the active mode and the brightness findings from the report but keeps the
  // snapshot's own mode, so a report made under an older setting cannot undo a newer choice.
  const AppState next = s.with_detection_report(report);
  EXPECT_EQ(next.detection.mode, detection::DetectionMode::ABSOLUTE);
  EXPECT_EQ(next.detection.to_dict().dump(),
            R"({"mode":"absolute","active":"adaptive","scene_too_bright":true,"bright_area_px":812})");
  // The box is carried in the record although the status form above leaves it out.
  EXPECT_EQ(next.detection.bright_box, cv::Rect(1, 2, 30, 40));
}

}  // namespace
}  // namespace quelzo::domain
