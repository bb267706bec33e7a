// The rifle calibration group on a live state of its own, with profiles in a temporary database.
#include <gtest/gtest.h>

#include "route_group_fixture.hpp"

namespace quelzo::adapters {
namespace {
using nlohmann::ordered_json;
using testing::BadRequest;
using testing::LONG_TEXT;
using Strings = std::vector<std::string>;

// The helpers talk to the core directly, so a test can prepare or read state without going through
// the routes it is checking.
class CalibrationRoutes : public testing::RouteGroups {
 protected:
  // Shots are added one at a time in the given order, and that order gives the indices used by the
  // selection routes.
  void add_shots(const std::vector<domain::detection::ShotCoord>& points) {
    for (const auto& p : points) core.calibration().add_calibration_shot(p);
  }
  // Copies the settings out of the current state; an empty optional means that no settings have
  // been stored, which differs from a stored offset of zero.
  std::optional<domain::RifleSettings> rifle() const { return core.state().get_state()->rifle_settings; }
  // Replaces the whole settings value. The cooldown here is in nanoseconds, while the routes take
  // and answer milliseconds.
  void set_rifle(double x, double y, std::optional<std::int64_t> cooldown_ns) {
    core.calibration().set_rifle_settings(domain::RifleSettings{x, y, cooldown_ns});
  }
};

TEST_F(CalibrationRoutes, StatusWithoutShotsOrSettings) {
  const auto answer = get("/api/rifle/calibration/status");
  // Comparing the dumped text pins the key order and the number format as well as the values.
  // Missing settings are reported as a zero offset, not as null.
  EXPECT_EQ(answer.body.dump(),
            R"({"status":"success","active":false,"shots":[],"shot_count":0,"suggested_offset":{"x":0.0,"y":0.0},)"
            R"("current_offset":{"x":0.0,"y":0.0},"user_id":null})");
}

TEST_F(CalibrationRoutes, StartClearsBothShotListsAndEntersCollecting) {
  add_shots({{10, 10}});
  // Switched off by hand so that finding it on further down can only be the work of the start
  // route.
  core.state().set(&domain::AppState::calibration_mode, false);
  // Discards what the setup queued, so the next drain holds just the events of the start request.
  drain_events();
  const auto answer = post("/api/rifle/calibration/start");
  EXPECT_EQ(answer.body.dump(), R"({"status":"ok","message":"Rifle calibration started"})");
  // The comparison is exact: both lists are announced as cleared, in this order, before the start
  // itself is announced.
  EXPECT_EQ(drain_events(), (Strings{"clear", "calibration_shots_cleared", "rifle_calibration_started"}));
  const auto s = core.state().get_state();
  EXPECT_TRUE(s->rifle_calibration_mode);
  EXPECT_TRUE(s->calibration_mode);
  EXPECT_FALSE(s->aruco_auto_detect);
  EXPECT_TRUE(s->calibration_shots->empty());
  EXPECT_EQ(get("/api/rifle/calibration/status").body["active"], true);
}

TEST_F(CalibrationRoutes, StartLoadsTheProfilesSettingsOnlyWhenItHasSome) {
  const auto with_offset = profiles.create("A", "#000000", true);
  // Sets the offset but no cooldown, so loading this profile is expected to give an empty
  // cooldown.
  profiles.update(with_offset.id, {.rifle_offset_x = 4.5, .rifle_offset_y = -2.0});
  const auto with_cooldown = profiles.create("B", "#000000", true);
  // The mirror case, a cooldown without an offset, which is expected to load as offset 0, 0.
  profiles.update(with_cooldown.id, {.laser_cooldown_ms = std::optional<int>(350)});
  const auto plain = profiles.create("C", "#000000", false);

  // A case that leaves out user_id expects null in the status, as happens for an empty string, a
  // null and an empty body. An unknown id is still reported as given, although it loads no
  // settings.
  struct Case {
    std::string body;
    std::optional<domain::RifleSettings> expected;
    ordered_json user_id = nullptr;  // the calibration's shooter as the status reports it
  };
  // No field is zero or empty, so a field that was wrongly kept or wrongly cleared shows up.
  // Profile settings replace this value as a whole: the first case expects no cooldown, not the 7
  // from here. For the second, 350 ms becomes 350,000,000 ns.
  const domain::RifleSettings before{1.0, 2.0, 7};
  const std::vector<Case> cases{
      {R"({"user_id": ")" + with_offset.id + R"("})", domain::RifleSettings{4.5, -2.0, std::nullopt}, with_offset.id},
      {R"({"user_id": ")" + with_cooldown.id + R"("})", domain::RifleSettings{0.0, 0.0, 350'000'000}, with_cooldown.id},
      {R"({"user_id": ")" + plain.id + R"("})", before, plain.id},
      {R"({"user_id": "no-such-profile"})", before, "no-such-profile"},
      {R"({"user_id": ""})", before},
      {R"({"user_id": null})", before},
      {"", before},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Put back for each case, because the profiles with settings overwrite it and the later cases
    // expect to find it untouched.
    core.calibration().set_rifle_settings(before);
    EXPECT_EQ(post("/api/rifle/calibration/start", c.body).body["status"], "ok");
    EXPECT_EQ(rifle(), c.expected);
    EXPECT_EQ(get("/api/rifle/calibration/status").body["user_id"], c.user_id);
  }
}

TEST_F(CalibrationRoutes, OffsetAndCooldownDeriveFromTheCurrentSettings) {
  // With no settings stored the adjustment starts from 0, 0, giving 1.5 and -2.0. The identical
  // second request adds to that result and reaches 3.0 and -4.0.
  EXPECT_EQ(post("/api/rifle/calibration/adjust", R"({"dx": 1.5, "dy": -2})").body["offset"], (ordered_json{{"x", 1.5}, {"y", -2.0}}));
  EXPECT_EQ(post("/api/rifle/calibration/adjust", R"({"dx": 1.5, "dy": -2})").body.dump(),
            R"({"status":"ok","message":"Offset adjusted","offset":{"x":3.0,"y":-4.0}})");
  // Adjusting creates the settings when there were none, and leaves the cooldown empty instead of
  // filling in a default.
  EXPECT_EQ(rifle(), (domain::RifleSettings{3.0, -4.0, std::nullopt}));

  set_rifle(5, 6, 123);
  // A missing dx or dy counts as zero, so an empty object answers the current offset unchanged.
  EXPECT_EQ(post("/api/rifle/calibration/adjust", "{}").body["offset"], (ordered_json{{"x", 5.0}, {"y", 6.0}}));
  EXPECT_EQ(post("/api/rifle/calibration/set", R"({"x": 10, "y": -3.5})").body.dump(),
            R"({"status":"ok","message":"Offset set","offset":{"x":10.0,"y":-3.5}})");
  // Setting an offset replaces x and y but carries the cooldown of 123 ns over.
  EXPECT_EQ(rifle(), (domain::RifleSettings{10.0, -3.5, 123}));
  EXPECT_EQ(post("/api/rifle/calibration/set-cooldown", R"({"cooldown_ms": 350})").body.dump(),
            R"({"status":"ok","message":"Cooldown set","cooldown_ms":350})");
  // The reverse also holds: a new cooldown keeps the offset. The route's 350 ms is stored as
  // 350,000,000 ns.
  EXPECT_EQ(rifle(), (domain::RifleSettings{10.0, -3.5, 350'000'000}));

  core.calibration().set_rifle_settings(std::nullopt);
  // Without a value the cooldown defaults to 200 ms, and the settings created for it get a zero
  // offset.
  EXPECT_EQ(post("/api/rifle/calibration/set-cooldown", "{}").body["cooldown_ms"], 200);
  EXPECT_EQ(rifle(), (domain::RifleSettings{0.0, 0.0, 200'000'000}));
  // Cleared again so that the 200 ms just stored cannot carry over into the next expectation,
  // which wants an empty cooldown.
  core.calibration().set_rifle_settings(std::nullopt);
  // For this route a missing coordinate means 0, so the result is 1.0, 0.0.
  post("/api/rifle/calibration/set", R"({"x": 1})");
  EXPECT_EQ(rifle(), (domain::RifleSettings{1.0, 0.0, std::nullopt}));
}

TEST_F(CalibrationRoutes, AutoRoundsTheMeanOfTheSelectedShotsTiesToEven) {
  // The offset is the centre 320, 240 minus the rounded mean of the shots used. The message tells
  // how many shots were used, which is how a case shows whether its selection was applied.
  struct Case {
    std::vector<domain::detection::ShotCoord> shots;
    std::string selection;
    std::string message;
    ordered_json offset;
  };
  // In the first case the mean 100.5 rounds to the even 100, giving 320 - 100 = 220 and 240 - 100
  // = 140. In the last, 101.5 goes up to 102 and 99.5 to 100, giving 218 and 140; rounding halves
  // always up or always down would fail one of the two. Index 7 is skipped because no such shot
  // exists, leaving shot 0. When nothing usable is selected, as with [] or [9], all shots count:
  // the mean 200 gives 120 and 40.
  const std::vector<Case> cases{
      {{{100, 100}, {101, 101}}, "[]", "Offset computed from 2 selected shots", {{"x", 220}, {"y", 140}}},
      {{{100, 100}, {200, 200}, {300, 300}}, "[0, 7]", "Offset computed from 1 selected shots", {{"x", 220}, {"y", 140}}},
      {{{100, 100}, {200, 200}, {300, 300}}, "[9]", "Offset computed from 3 selected shots", {{"x", 120}, {"y", 40}}},
      {{{101, 99}, {102, 100}}, "[]", "Offset computed from 2 selected shots", {{"x", 218}, {"y", 140}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selection);
    // Removes the shots of the previous case, which would otherwise enter this mean.
    post("/api/rifle/calibration/reset");
    add_shots(c.shots);
    post("/api/rifle/calibration/set-selected-indices", R"({"indices": )" + c.selection + "}");
    // Gives the settings a known cooldown after the reset, so the final check can show that
    // computing the offset replaces x and y and keeps the 42.
    set_rifle(0, 0, 42);
    const auto answer = post("/api/rifle/calibration/auto");
    EXPECT_EQ(answer.body["message"], c.message);
    EXPECT_EQ(answer.body["offset"], c.offset);
    EXPECT_EQ(rifle(), (domain::RifleSettings{c.offset["x"].get<double>(), c.offset["y"].get<double>(), 42}));
  }
}

TEST_F(CalibrationRoutes, RemovingTheLastShotReportsWhatIsLeft) {
  add_shots({{300, 220}, {310, 230}});
  drain_events();
  // The first shot, 300, 220, is the one left, so the suggestion is 320 - 300 = 20 and 240 - 220 =
  // 20.
  EXPECT_EQ(post("/api/rifle/calibration/remove-last-shot").body.dump(),
            R"({"status":"ok","message":"Last shot removed","shot_count":1,"suggested_offset":{"x":20.0,"y":20.0}})");
  EXPECT_EQ(drain_events(), Strings{"calibration_shot_removed"});
  // Removing the final shot still succeeds, and with nothing left to average the suggestion falls
  // back to zero.
  EXPECT_EQ(post("/api/rifle/calibration/remove-last-shot").body["suggested_offset"],
            (ordered_json{{"x", 0.0}, {"y", 0.0}}));
}

TEST_F(CalibrationRoutes, AnalysisOfThreeShotsSelectsThemAllAndChangesNothing) {
  // Three shots are the fewest the analysis accepts; with two it is refused, as the table of bad
  // input below expects.
  add_shots({{300, 220}, {302, 221}, {301, 223}});
  // Taken after the shots are added, so the comparison at the end covers the analysis alone.
  const auto before = state_picture();
  const auto answer = post("/api/rifle/calibration/analyze");
  EXPECT_EQ(answer.body["message"], "Analysis complete");
  EXPECT_EQ(answer.body["selected_indices"], (ordered_json{0, 1, 2}));
  EXPECT_EQ(answer.body["suggested_cooldown_ms"], 1000);
  Strings keys;
  // The JSON type keeps insertion order, so the collected keys also pin the order in which the
  // fields are sent.
  for (const auto& [key, value] : answer.body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (Strings{"status", "message", "selected_indices", "excluded_indices", "suggested_offset",
                           "suggested_cooldown_ms", "suggested_box", "grouping_quality", "std_deviation"}));
  // The analysis merely suggests: its selection, offset and cooldown are in the answer but are not
  // stored.
  EXPECT_EQ(state_picture(), before);
}

TEST_F(CalibrationRoutes, ZoneBoxSelectionAndVisibility) {
  EXPECT_EQ(get("/api/rifle/calibration/zone").body.dump(), R"({"status":"ok","message":"Zone retrieved","zone":"full"})");
  drain_events();
  EXPECT_EQ(post("/api/rifle/calibration/set-zone", R"({"zone": "center"})").body.dump(),
            R"({"status":"ok","message":"Zone set","zone":"center"})");
  EXPECT_EQ(drain_events(), Strings{"shooting_zone_changed"});
  // The zone was just set to center, so reading full afterwards proves that a missing zone is
  // stored as the default and not ignored.
  post("/api/rifle/calibration/set-zone", "{}");
  EXPECT_EQ(get("/api/rifle/calibration/zone").body["zone"], "full");

  EXPECT_EQ(get("/api/rifle/calibration/box").body.dump(), R"({"status":"ok","message":"No box set","box":null})");
  drain_events();
  // Box values are converted leniently: 10.9 is cut to 10, the text "20" becomes 20 and true
  // becomes 1. A negative height is accepted as it is.
  EXPECT_EQ(post("/api/rifle/calibration/set-box", R"({"box": {"x": 10.9, "y": "20", "width": true, "height": -4}})").body.dump(),
            R"({"status":"ok","message":"Box set","box":{"x":10,"y":20,"width":1,"height":-4}})");
  EXPECT_EQ(drain_events(), Strings{"shooting_box_changed"});
  EXPECT_EQ(get("/api/rifle/calibration/box").body["message"], "Box retrieved");
  // An explicit null removes the box, and the answer then has no box key at all.
  EXPECT_EQ(post("/api/rifle/calibration/set-box", R"({"box": null})").body.dump(),
            R"({"status":"ok","message":"Box cleared"})");
  EXPECT_FALSE(core.state().get_state()->shooting_box);

  // The indices are stored as sent after conversion: duplicates, the negative value and the order
  // stay, "2" becomes 2 and 1.7 becomes 1. No shots exist here, so they are not checked against
  // the shot list.
  EXPECT_EQ(post("/api/rifle/calibration/set-selected-indices", R"({"indices": [3, 3, -1, "2", 1.7]})").body["indices"],
            (ordered_json{3, 3, -1, 2, 1}));

  // Both switches accept any JSON value and judge whether it is empty or zero. The text "false" is
  // therefore true because it is not empty, and [0] is true because the list has an element.
  struct Truth {
    std::string value;
    bool expected;
  };
  // The true case has to stay last, because the visual state checked after the loop expects
  // show_shots to be on.
  for (const auto& t : std::vector<Truth>{{"\"false\"", true}, {"0", false}, {"0.0", false}, {"\"\"", false},
                                          {"[]", false}, {"{}", false}, {"null", false}, {"[0]", true},
                                          {"2", true}, {"true", true}}) {
    SCOPED_TRACE(t.value);
    EXPECT_EQ(post("/api/rifle/calibration/set-show-shots", R"({"show": )" + t.value + "}").body["show"], t.expected);
    EXPECT_EQ(core.state().get_state()->show_calibration_shots, t.expected);
    EXPECT_EQ(post("/api/rifle/calibration/set-validation-mode", R"({"enabled": )" + t.value + "}").body["enabled"],
              t.expected);
    EXPECT_EQ(core.state().get_state()->rifle_validation_mode, t.expected);
  }
  // The box was cleared above and is set again for the combined answer; the selected indices are
  // still those stored before the loop.
  post("/api/rifle/calibration/set-box", R"({"box": {"x": 1, "y": 2, "width": 3, "height": 4}})");
  EXPECT_EQ(get("/api/rifle/calibration/visual-state").body.dump(),
            R"({"status":"ok","message":"Visual state retrieved","show_shots":true,"selected_indices":[3,3,-1,2,1],)"
            R"("box":{"x":1,"y":2,"width":3,"height":4}})");
}

TEST_F(CalibrationRoutes, StopKeepsTheShotsAndTheOffsetAndClearsTheRest) {
  post("/api/rifle/calibration/start");
  // Added after the start, since starting empties the shot list.
  add_shots({{100, 100}, {101, 101}});
  // Runs before index 1 is selected, so both shots count and the offset is 220, 140. Shot 1 alone
  // would give 219, 139.
  post("/api/rifle/calibration/auto");
  post("/api/rifle/calibration/set-box", R"({"box": {"x": 1, "y": 2, "width": 3, "height": 4}})");
  post("/api/rifle/calibration/set-validation-mode", R"({"enabled": true})");
  post("/api/rifle/calibration/set-show-shots", R"({"show": true})");
  post("/api/rifle/calibration/set-selected-indices", R"({"indices": [1]})");
  drain_events();
  EXPECT_EQ(post("/api/rifle/calibration/stop").body.dump(), R"({"status":"ok","message":"Rifle calibration stopped"})");
  EXPECT_EQ(drain_events(), (Strings{"rifle_calibration_stopped", "shooting_box_changed"}));
  const auto s = core.state().get_state();
  EXPECT_FALSE(s->rifle_calibration_mode);
  EXPECT_FALSE(s->calibration_mode);
  EXPECT_FALSE(s->rifle_validation_mode);
  EXPECT_FALSE(s->show_calibration_shots);
  EXPECT_FALSE(s->aruco_auto_detect);
  EXPECT_FALSE(s->shooting_box);
  EXPECT_TRUE(s->selected_shot_indices->empty());
  EXPECT_EQ(s->calibration_shots->size(), 2u);
  // The offset computed before stopping survives, still without a cooldown.
  EXPECT_EQ(rifle(), (domain::RifleSettings{220, 140, std::nullopt}));
  // Also when calibration was not on.
  EXPECT_EQ(post("/api/rifle/calibration/stop").body["status"], "ok");
  // Stopping again sends the same two events, even though there is no box left to clear.
  EXPECT_EQ(drain_events(), (Strings{"rifle_calibration_stopped", "shooting_box_changed"}));
}

TEST_F(CalibrationRoutes, BadInputIsRefusedAndChangesNothing) {
  // Shots and settings give the refused requests something they could damage.
  add_shots({{100, 100}, {101, 101}});
  set_rifle(1, 2, 3);
  // The message quotes at most 200 characters of the rejected zone: the first 197 and three dots.
  const std::string cut_zone = LONG_TEXT.substr(0, 197) + "...";
  std::vector<BadRequest> table;
  // Each of these routes needs a JSON object, so each gets no body, a list, a bare string and
  // broken JSON.
  for (const char* route : {"adjust", "set", "set-cooldown", "set-zone", "set-box", "set-selected-indices",
                            "set-show-shots", "set-validation-mode"}) {
    const std::string path = std::string("/api/rifle/calibration/") + route;
    table.push_back({"POST", path, std::nullopt});
    table.push_back({"POST", path, "[1, 2]"});
    table.push_back({"POST", path, "\"text\""});
    table.push_back({"POST", path, "{not json"});
  }
  // Rows with a 200 are refusals reported by message under a successful HTTP status. Offsets are
  // stricter than boxes: "10" and true are refused here as coordinates. Where one field is good
  // and another bad, as with dx 1 and dy true, the good one must not be applied either.
  const std::vector<BadRequest> rows{
      {"POST", "/api/rifle/calibration/start", "[]"},
      {"POST", "/api/rifle/calibration/start", R"({"user_id": 5})"},
      {"POST", "/api/rifle/calibration/adjust", R"({"dx": "abc"})"},
      {"POST", "/api/rifle/calibration/adjust", R"({"dx": 1, "dy": true})"},
      {"POST", "/api/rifle/calibration/adjust", R"({"dx": [1]})"},
      {"POST", "/api/rifle/calibration/adjust", R"({"dx": 1e300})"},
      {"POST", "/api/rifle/calibration/set", R"({"x": "10"})"},
      {"POST", "/api/rifle/calibration/set", R"({"x": 0, "y": {"v": 1}})"},
      {"POST", "/api/rifle/calibration/set", R"({"y": -1e9})"},
      {"POST", "/api/rifle/calibration/set-cooldown", R"({"cooldown_ms": "fast"})"},
      {"POST", "/api/rifle/calibration/set-cooldown", R"({"cooldown_ms": -1})"},
      {"POST", "/api/rifle/calibration/set-cooldown", R"({"cooldown_ms": 1e20})"},
      {"POST", "/api/rifle/calibration/set-zone", R"({"zone": "middle"})", 200,
       "Invalid zone: middle. Must be 'full' or 'center'"},
      {"POST", "/api/rifle/calibration/set-zone", R"({"zone": "\"full\"'"})", 200,
       "Invalid zone: \"full\"'. Must be 'full' or 'center'"},
      {"POST", "/api/rifle/calibration/set-zone", R"({"zone": ")" + LONG_TEXT + R"("})", 200,
       "Invalid zone: " + cut_zone + ". Must be 'full' or 'center'"},
      {"POST", "/api/rifle/calibration/set-box", R"({"box": {"x": 10, "y": 20, "width": 30}})", 200,
       "Invalid box data: 'height'"},
      {"POST", "/api/rifle/calibration/set-box", R"({"box": "10,20,30,40"})", 200,
       "Invalid box data: box must be an object"},
      {"POST", "/api/rifle/calibration/set-box", R"({"box": {"x": "ten", "y": 20, "width": 30, "height": 4}})", 200,
       "Invalid box data: x not a whole number: ten"},
      {"POST", "/api/rifle/calibration/set-box", R"({"box": {"x": 1, "y": 2, "width": 1e20, "height": 4}})", 200,
       "Invalid box data: width out of range: 1e+20"},
      {"POST", "/api/rifle/calibration/set-box", R"({"box": {"x": 1, "y": null, "width": 3, "height": 4}})", 200,
       "Invalid box data: y not a whole number: null"},
      {"POST", "/api/rifle/calibration/set-selected-indices", R"({"indices": "0,1"})", 200, "indices must be a list"},
      {"POST", "/api/rifle/calibration/set-selected-indices", R"({"indices": [0, "one"]})", 200,
       "Invalid indices: not a whole number: one"},
      {"POST", "/api/rifle/calibration/set-selected-indices", R"({"indices": [99999999999]})", 200,
       "Invalid indices: out of range: 99999999999"},
      {"POST", "/api/rifle/calibration/analyze", std::nullopt, 200, "Need at least 3 shots for analysis"},
  };
  table.insert(table.end(), rows.begin(), rows.end());
  expect_refused_without_change(table);

  // Both requests below would succeed while the two shots are there, so the list is emptied first.
  post("/api/rifle/calibration/reset");
  expect_refused_without_change({
      {"POST", "/api/rifle/calibration/auto", std::nullopt, 200, "No calibration shots to compute offset from"},
      {"POST", "/api/rifle/calibration/remove-last-shot", std::nullopt, 200, "No calibration shots to remove"},
  });
}

}  // namespace
}  // namespace quelzo::adapters
