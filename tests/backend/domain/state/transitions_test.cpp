// AppState's records and its pure transitions.
#include <functional>
#include <ostream>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "quelzo/domain/state.hpp"

namespace quelzo::domain {
namespace {

using detection::Shot;
using detection::ShotCoord;
using json = nlohmann::ordered_json;

// Uses the same point for both of the shot's coordinates, as these tests only need shots they can
// tell apart.
Shot make_shot(int x, int y, int score, double timestamp) {
  return Shot{ShotCoord{x, y}, ShotCoord{x, y}, score, timestamp, false};
}

// The address stands for the image, so two frames with equal pixels still differ and an absent
// frame becomes null. This holds as long as the frames are alive; the constants below keep theirs
// for the whole run.
json frame_identity(const FramePtr& frame) {
  return frame ? json(reinterpret_cast<std::uintptr_t>(frame.get())) : json(nullptr);
}

// Every field of a snapshot in a comparable form; frames by identity, lists by content.
json describe(const AppState& s) {
  // The ordered json type keeps keys in the order they are written, and the tests compare dumped
  // text. A field moved here must move in InitialStateHoldsTheStartValues too, and the transition
  // tests notice a change only in what is written here.
  json out;
  out["latest_frame"] = frame_identity(s.latest_frame);
  out["latest_raw_frame"] = frame_identity(s.latest_raw_frame);
  out["shots"] = json::array();
  for (const auto& shot : *s.shots) out["shots"].push_back(shot.to_dict());
  out["target_config"] = s.target_config.to_json();
  out["calibration_mode"] = s.calibration_mode;
  out["stats"] = s.stats.to_dict();
  // Absent settings become a plain null, while settings without their own cooldown stay an object
  // with a null inside, so the two cases cannot be confused.
  out["rifle_settings"] = s.rifle_settings
                              ? json{{"offset_x", s.rifle_settings->offset_x},
                                     {"offset_y", s.rifle_settings->offset_y},
                                     {"cooldown_ns", s.rifle_settings->cooldown_ns
                                                         ? json(*s.rifle_settings->cooldown_ns)
                                                         : json(nullptr)}}
                              : json(nullptr);
  out["rifle_calibration_mode"] = s.rifle_calibration_mode;
  out["rifle_validation_mode"] = s.rifle_validation_mode;
  out["calibration_shots"] = json::array();
  for (const auto& p : *s.calibration_shots) out["calibration_shots"].push_back(p.to_dict());
  out["selected_shot_indices"] = *s.selected_shot_indices;
  out["show_calibration_shots"] = s.show_calibration_shots;
  out["aruco_auto_detect"] = s.aruco_auto_detect;
  out["shooting_zone"] = std::string(to_string(s.shooting_zone));
  out["shooting_box"] = s.shooting_box ? s.shooting_box->to_dict() : json(nullptr);
  return out;
}

// Three images of the same size and type at different addresses. busy_state() uses the first two;
// the third is kept out of it, so a transition that sets it always changes the snapshot.
const FramePtr kFrame = share_frame(cv::Mat(480, 640, CV_8UC3, cv::Scalar(1, 2, 3)));
const FramePtr kRawFrame = share_frame(cv::Mat(480, 640, CV_8UC3, cv::Scalar(4, 5, 6)));
const FramePtr kOtherFrame = share_frame(cv::Mat(480, 640, CV_8UC3, cv::Scalar(7, 8, 9)));

// A snapshot with every field away from its initial value, so each transition's effect is visible.
AppState busy_state() {
  // Each call returns a new snapshot that the next one builds on. calibration_mode and
  // aruco_auto_detect are set to false because they start as true. The three calibration shots and
  // the selection {0, 2} give the list transitions something to empty, shorten or replace.
  AppState s = AppState::create_initial(TargetConfig(320, 240, 120))
                   .with_frames(kFrame, kRawFrame)
                   .with_shot(make_shot(300, 250, 9, 1000.5))
                   .with_shot(make_shot(310, 230, 8, 1001.5))
                   .with(&AppState::calibration_mode, false)
                   .with(&AppState::aruco_auto_detect, false)
                   .with(&AppState::rifle_settings, RifleSettings{1.5, -2.0, 300'000'000})
                   .with(&AppState::rifle_validation_mode, true)
                   .with_calibration_shot({100, 100})
                   .with_calibration_shot({110, 120})
                   .with_calibration_shot({105, 95})
                   .with_selected_shot_indices({0, 2})
                   .with(&AppState::show_calibration_shots, true)
                   .with(&AppState::shooting_zone, ShootingZone::CENTER)
                   .with(&AppState::shooting_box, ShootingBox{10, 20, 30, 40});
  // Works on a copy of the stats that the two with_shot() calls have built up, a count of 2 and a
  // last time of 1001.5. Only the frame figures are overwritten, so the count still fits the shot
  // list.
  ProcessingStats stats = s.stats;
  stats.fps = 205.5;
  stats.frame_count = 4321;
  return s.with(&AppState::stats, stats);
}

TEST(AppStateTest, InitialStateHoldsTheStartValues) {
  const AppState s = AppState::create_initial(TargetConfig(320, 240, 120));
  // Compared as text, so key order and number form count as well: a frame_count written as 0.0
  // would not match 0.
  EXPECT_EQ(describe(s).dump(),
            json({{"latest_frame", nullptr},
                  {"latest_raw_frame", nullptr},
                  {"shots", json::array()},
                  {"target_config", TargetConfig(320, 240, 120).to_json()},
                  {"calibration_mode", true},
                  {"stats", {{"fps", 0.0}, {"frame_count", 0}, {"shot_count", 0}, {"last_shot_time", nullptr}}},
                  {"rifle_settings", nullptr},
                  {"rifle_calibration_mode", false},
                  {"rifle_validation_mode", false},
                  {"calibration_shots", json::array()},
                  {"selected_shot_indices", json::array()},
                  {"show_calibration_shots", false},
                  {"aruco_auto_detect", true},
                  {"shooting_zone", "full"},
                  {"shooting_box", nullptr}})
                .dump());
}

struct TransitionCase {
  // Becomes part of the test's name, so it must be unique within the suite and use only letters,
  // digits and underscores.
  std::string name;
  // Gets the busy snapshot and returns the result; it must leave its argument as it was, which the
  // test checks.
  std::function<AppState(const AppState&)> apply;
  json changed;  // the fields the transition must change, with their new values; all others stay
};
// Test names and failure messages show the case's name, not the bytes of its function.
void PrintTo(const TransitionCase& c, std::ostream* os) { *os << c.name; }

// Needs no state of its own: each case brings its transition and the expected change as the
// parameter.
class TransitionTest : public ::testing::TestWithParam<TransitionCase> {};

// Builds the expected result from the snapshot's own description with the case's fields patched
// in, so a transition that also touches some other described field fails without the case having
// to list it.
TEST_P(TransitionTest, ChangesItsFieldsOnlyAndSharesTheRest) {
  const TransitionCase& c = GetParam();
  const AppState before = busy_state();
  const json before_fields = describe(before);
  const AppState after = c.apply(before);

  json expected = before_fields;
  for (const auto& [key, value] : c.changed.items()) {
    // A misspelt key in a case stops the test here with that key; otherwise it would be added as a
    // new field and show up only as a confusing difference.
    ASSERT_TRUE(expected.contains(key)) << key;
    // Assigning to an existing key keeps its position, which the text comparison below needs.
    expected[key] = value;
  }
  // Indented output puts each field on its own line, so a failure shows the field that differs.
  EXPECT_EQ(describe(after).dump(2), expected.dump(2));
  EXPECT_EQ(describe(before).dump(), before_fields.dump()) << "the source snapshot must not change";

  // Lists nobody changed are the same objects, not copies.
  if (!c.changed.contains("shots")) {
    // Compares addresses, since equal content was checked above. Sharing is what keeps a new
    // snapshot cheap: a frame update need not copy the shots. Cases that change the list are left
    // out, as they need a new one.
    EXPECT_EQ(after.shots.get(), before.shots.get());
  }
  if (!c.changed.contains("calibration_shots")) {
    EXPECT_EQ(after.calibration_shots.get(), before.calibration_shots.get());
  }
  if (!c.changed.contains("selected_shot_indices")) {
    EXPECT_EQ(after.selected_shot_indices.get(), before.selected_shot_indices.get());
  }
}

// The keys must stand in the order ProcessingStats::to_dict() writes them. The last argument is
// json so that it can be a time or null.
json stats_json(double fps, int frames, int shots, json last) {
  return json{{"fps", fps}, {"frame_count", frames}, {"shot_count", shots}, {"last_shot_time", last}};
}

// Goes through the shots' own to_dict(), as describe() does, so both sides have the same form.
json shots_json(std::initializer_list<Shot> shots) {
  json out = json::array();
  for (const auto& s : shots) out.push_back(s.to_dict());
  return out;
}

json points_json(std::initializer_list<ShotCoord> points) {
  json out = json::array();
  for (const auto& p : points) out.push_back(p.to_dict());
  return out;
}

// Each case gives its expected fields under the keys of describe(). In the braces, a list of pairs
// that start with a string becomes an object, and {1} an array with one element. Some transitions
// reach further than their name: adding a shot takes the count from 2 to 3 and sets the last time
// to 2000.25, and clearing the shots resets both but keeps fps and frame_count.
INSTANTIATE_TEST_SUITE_P(
    AllTransitions, TransitionTest,
    ::testing::Values(
        TransitionCase{"with_frame", [](const AppState& s) { return s.with(&AppState::latest_frame, kOtherFrame); },
                       {{"latest_frame", frame_identity(kOtherFrame)}}},
        TransitionCase{"with_frame_absent", [](const AppState& s) { return s.with(&AppState::latest_frame, nullptr); },
                       {{"latest_frame", nullptr}}},
        TransitionCase{"with_raw_frame",
                       [](const AppState& s) { return s.with(&AppState::latest_raw_frame, kOtherFrame); },
                       {{"latest_raw_frame", frame_identity(kOtherFrame)}}},
        TransitionCase{"with_frames", [](const AppState& s) { return s.with_frames(kOtherFrame, kFrame); },
                       {{"latest_frame", frame_identity(kOtherFrame)}, {"latest_raw_frame", frame_identity(kFrame)}}},
        TransitionCase{"with_shot", [](const AppState& s) { return s.with_shot(make_shot(1, 2, 3, 2000.25)); },
                       {{"shots", shots_json({make_shot(300, 250, 9, 1000.5), make_shot(310, 230, 8, 1001.5),
                                              make_shot(1, 2, 3, 2000.25)})},
                        {"stats", stats_json(205.5, 4321, 3, 2000.25)}}},
        TransitionCase{"with_cleared_shots", [](const AppState& s) { return s.with_cleared_shots(); },
                       {{"shots", json::array()}, {"stats", stats_json(205.5, 4321, 0, nullptr)}}},
        TransitionCase{"with_target_config",
                       [](const AppState& s) {
                         return s.with(&AppState::target_config, TargetConfig(10, 20, 30, 100.0, false));
                       },
                       {{"target_config", TargetConfig(10, 20, 30, 100.0, false).to_json()}}},
        TransitionCase{"with_calibration_mode",
                       [](const AppState& s) { return s.with(&AppState::calibration_mode, true); },
                       {{"calibration_mode", true}}},
        TransitionCase{"with_aruco_auto_detect",
                       [](const AppState& s) { return s.with(&AppState::aruco_auto_detect, true); },
                       {{"aruco_auto_detect", true}}},
        TransitionCase{"with_stats",
                       [](const AppState& s) { return s.with(&AppState::stats, ProcessingStats{30.0, 7, 1, 5.5}); },
                       {{"stats", stats_json(30.0, 7, 1, 5.5)}}},
        TransitionCase{"with_rifle_settings",
                       [](const AppState& s) {
                         // The busy snapshot has a cooldown of 300'000'000, so the null expected
                         // here shows that the settings are replaced as a whole and not merged
                         // with the old ones.
                         return s.with(&AppState::rifle_settings, RifleSettings{3.0, 4.0, std::nullopt});
                       },
                       {{"rifle_settings", {{"offset_x", 3.0}, {"offset_y", 4.0}, {"cooldown_ns", nullptr}}}}},
        TransitionCase{"with_rifle_settings_absent",
                       [](const AppState& s) { return s.with(&AppState::rifle_settings, std::nullopt); },
                       {{"rifle_settings", nullptr}}},
        TransitionCase{"entering_rifle_calibration_empties_its_shots",
                       [](const AppState& s) { return s.with_rifle_calibration_mode(true); },
                       {{"rifle_calibration_mode", true}, {"calibration_shots", json::array()}}},
        TransitionCase{"leaving_rifle_calibration_keeps_its_shots",
                       [](const AppState& s) {
                         // The busy snapshot is not in rifle calibration, so the flag is switched
                         // on in a copy first. After leaving, the result must equal the busy
                         // snapshot again, hence the empty set of changes.
                         AppState in_calibration = s;
                         in_calibration.rifle_calibration_mode = true;
                         // Only entering empties the calibration shots. Leaving keeps them, so the
                         // offset can still be worked out from them afterwards.
                         return in_calibration.with_rifle_calibration_mode(false);
                       },
                       json::object()},
        TransitionCase{"with_rifle_validation_mode",
                       [](const AppState& s) { return s.with(&AppState::rifle_validation_mode, false); },
                       {{"rifle_validation_mode", false}}},
        TransitionCase{"with_calibration_shot", [](const AppState& s) { return s.with_calibration_shot({7, 8}); },
                       {{"calibration_shots", points_json({{100, 100}, {110, 120}, {105, 95}, {7, 8}})}}},
        TransitionCase{"with_cleared_calibration_shots",
                       [](const AppState& s) { return s.with_cleared_calibration_shots(); },
                       {{"calibration_shots", json::array()}}},
        TransitionCase{"with_last_calibration_shot_removed",
                       [](const AppState& s) { return s.with_last_calibration_shot_removed(); },
                       {{"calibration_shots", points_json({{100, 100}, {110, 120}})}}},
        TransitionCase{"with_shooting_zone",
                       [](const AppState& s) { return s.with(&AppState::shooting_zone, ShootingZone::FULL); },
                       {{"shooting_zone", "full"}}},
        TransitionCase{"with_shooting_box",
                       [](const AppState& s) { return s.with(&AppState::shooting_box, ShootingBox{1, 2, 3, 4}); },
                       {{"shooting_box", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}}}},
        TransitionCase{"with_shooting_box_absent",
                       [](const AppState& s) { return s.with(&AppState::shooting_box, std::nullopt); },
                       {{"shooting_box", nullptr}}},
        TransitionCase{"with_selected_shot_indices",
                       [](const AppState& s) { return s.with_selected_shot_indices({1}); },
                       {{"selected_shot_indices", {1}}}},
        TransitionCase{"with_show_calibration_shots",
                       [](const AppState& s) { return s.with(&AppState::show_calibration_shots, false); },
                       {{"show_calibration_shots", false}}}),
    [](const ::testing::TestParamInfo<TransitionCase>& info) { return info.param.name; });

// Covers the empty list, where there is no last element to take off: the call must neither fail
// nor build anything new.
TEST(AppStateTest, RemovingTheLastCalibrationShotOfNoneGivesTheSameSnapshot) {
  const AppState s = AppState::create_initial(TargetConfig(320, 240, 120));
  const AppState after = s.with_last_calibration_shot_removed();
  EXPECT_EQ(describe(after).dump(), describe(s).dump());
  // Even the list object stays the same one, which equal content alone would not show.
  EXPECT_EQ(after.calibration_shots.get(), s.calibration_shots.get());
}

TEST(AppStateTest, FrameChangeSharesTheImageInsteadOfCopyingIt) {
  const AppState s = busy_state();
  const AppState after = s.with(&AppState::latest_frame, kOtherFrame);
  // Compares the pixel buffers, not the pixels, so a deep copy of the image would fail.
  EXPECT_EQ(after.latest_frame->data, kOtherFrame->data);
  // The frame that was not replaced is handed on as the same object.
  EXPECT_EQ(after.latest_raw_frame.get(), s.latest_raw_frame.get());
}

// These texts leave the program, for example as the zone in the shooting_zone_changed event, so
// changing one breaks whoever reads them.
TEST(ShootingZoneTest, ItsTextsAreFullAndCenter) {
  EXPECT_EQ(to_string(ShootingZone::FULL), "full");
  EXPECT_EQ(to_string(ShootingZone::CENTER), "center");
  EXPECT_EQ(shooting_zone_from_string("full"), ShootingZone::FULL);
  EXPECT_EQ(shooting_zone_from_string("center"), ShootingZone::CENTER);
  // Parsing is exact and respects case. Unknown text gives nullopt and not a default zone, so the
  // caller can tell bad input from a real choice.
  for (const char* text : {"left", "", "Full", "CENTER", "centre"}) EXPECT_EQ(shooting_zone_from_string(text), std::nullopt);
}

TEST(ShareFrameTest, EmptyImageIsAbsent) {
  // An image without data becomes a null pointer, so code that holds a frame needs to test only
  // the pointer and not also ask whether the image is empty.
  EXPECT_EQ(share_frame(cv::Mat()), nullptr);
  const cv::Mat image(2, 2, CV_8UC1, cv::Scalar(9));
  const FramePtr shared = share_frame(image);
  // Ends the test on null, because the next line reads through the pointer.
  ASSERT_NE(shared, nullptr);
  // The shared frame uses the source's pixel buffer. Writing into an image after sharing it would
  // therefore change the snapshots that hold it.
  EXPECT_EQ(shared->data, image.data);
}

TEST(ProcessingStatsTest, DictHasItsFourKeysInOrder) {
  // A default record has no last shot time, and the key is still written with null instead of
  // being left out.
  EXPECT_EQ(ProcessingStats{}.to_dict().dump(),
            R"({"fps":0.0,"frame_count":0,"shot_count":0,"last_shot_time":null})");
  // The fractions .5 and .25 are exact in binary, so the dumped text is predictable.
  EXPECT_EQ((ProcessingStats{29.5, 120, 3, 1700000000.25}).to_dict().dump(),
            R"({"fps":29.5,"frame_count":120,"shot_count":3,"last_shot_time":1700000000.25})");
}

TEST(RifleSettingsTest, EffectiveCooldownFallsBackToTheGlobalDefault) {
  // Without a cooldown of its own the record yields 200 ms, given in nanoseconds.
  EXPECT_EQ(RifleSettings{}.effective_cooldown_ns(), 200'000'000);
  // A cooldown that is set wins over the default, here 1.5 s.
  EXPECT_EQ((RifleSettings{0.0, 0.0, 1'500'000'000}).effective_cooldown_ns(), 1'500'000'000);
}

TEST(RifleSettingsTest, OffsetIsAddedAndTruncatedTowardZero) {
  struct Case {
    double dx, dy;
    ShotCoord in, out;
  };
  // The sum is truncated, not the offset: 100 - 8.2 = 91.8 gives 91, while cutting -8.2 to -8
  // first would give 92. Negative sums move up towards zero: 5 - 10.7 = -5.7 gives -5 and -3 + 0.7
  // = -2.3 gives -2, where rounding down would give -6 and -3.
  const Case cases[] = {
      {15.5, -8.2, {100, 100}, {115, 91}},
      {0.0, 0.0, {42, 17}, {42, 17}},
      {-0.5, -0.9, {0, 0}, {0, 0}},      // toward zero, not down
      {-10.7, 0.7, {5, -3}, {-5, -2}},
      {2.99, 3.01, {1, 1}, {3, 4}},
  };
  for (const auto& c : cases) {
    // The message names the offset and the point, since the cases share this one line and a
    // failure would not otherwise say which of them it was.
    EXPECT_EQ((RifleSettings{c.dx, c.dy, std::nullopt}).apply_offset(c.in), c.out)
        << "offset (" << c.dx << ", " << c.dy << ") on (" << c.in.x << ", " << c.in.y << ")";
  }
}

}  // namespace
}  // namespace quelzo::domain
