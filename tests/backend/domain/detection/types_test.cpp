/*
 * Fixes the small rules and the written forms of the detection types: the correction by area, the
 * JSON of a shot, the texts of the enumerations and the values derived from the ellipse settings.
 * JSON is compared as text, so a changed key order or number format fails as well as a changed
 * value.
 */
#include "quelzo/domain/detection/types.hpp"

#include <gtest/gtest.h>

namespace quelzo::domain::detection {
namespace {

// Areas sit on both sides of each step: 999 gives 0 and 1000 gives 4. The last pair shows that the
// correction stops growing at 7.
TEST(WeightedYCorrection, FollowsTheAreaSteps) {
  const std::pair<int, int> table[] = {{0, 0},    {999, 0},  {1000, 4}, {1499, 4},   {1500, 5},
                                       {1999, 5}, {2000, 6}, {2499, 6}, {2500, 7}, {100000, 7}};
  for (const auto& [area, correction] : table) {
    EXPECT_EQ(compute_weighted_y_correction(area), correction) << "area " << area;
  }
}

TEST(ShotJson, UnadjustedShotHasExactlyThreeKeys) {
  Shot shot{{10, 20}, {10, 20}, 9, 1700000000.25, false};
  EXPECT_EQ(shot.to_dict().dump(), R"({"position":{"x":10,"y":20},"score":9,"timestamp":1700000000.25})");
}

// The with_ calls chain, and setting the score keeps the adjustment made before it. Once adjusted,
// "position" holds the new place and the detected one is written separately.
TEST(ShotJson, AdjustedShotAddsDetectedPositionThenFlag) {
  const Shot shot = Shot{{10, 20}, {10, 20}, 0, 5.5, false}.with_adjusted_position({13, 18}).with_score(7);
  EXPECT_EQ(shot.to_dict().dump(),
            R"({"position":{"x":13,"y":18},"score":7,"timestamp":5.5,"detected_position":{"x":10,"y":20},)"
            R"("is_adjusted":true})");
}

TEST(ShotJson, ALiveShotEndsWithItsTargetRelativePositionAndASetUpMark) {
  Shot shot{{10, 20}, {10, 20}, 9, 2.0, false};
  // Both fields are optional in the output: the shots above leave them unset and their keys are
  // absent.
  shot.normalized_position = std::pair{0.5, -0.25};
  shot.setup = true;
  EXPECT_EQ(shot.to_dict().dump(), R"({"position":{"x":10,"y":20},"score":9,"timestamp":2.0,)"
                                   R"("normalized_position":{"x":0.5,"y":-0.25},"setup":true})");
}

// Each text must survive the way out and back. Reading is case-sensitive, so "VALID" is refused,
// and an unknown text gives no value rather than a default. The search methods are checked in the
// outward direction only.
TEST(EnumerationTexts, AreTheValuesWrittenOutAndReadBack) {
  const std::pair<ShotType, const char*> types[] = {
      {ShotType::VALID, "valid"}, {ShotType::NOISE, "noise"}, {ShotType::INVALID, "invalid"}};
  for (const auto& [type, text] : types) {
    EXPECT_EQ(to_string(type), text);
    EXPECT_EQ(shot_type_from_string(text), type);
    EXPECT_EQ(nlohmann::ordered_json(type), text);
  }
  EXPECT_FALSE(shot_type_from_string("VALID"));

  const std::pair<DetectionMethod, const char*> methods[] = {{DetectionMethod::CENTROID, "centroid"},
                                                             {DetectionMethod::ELLIPSE, "ellipse"},
                                                             {DetectionMethod::GRADIENT_VOTING, "gradient_voting"}};
  for (const auto& [method, text] : methods) {
    EXPECT_EQ(to_string(method), text);
    EXPECT_EQ(detection_method_from_string(text), method);
    EXPECT_EQ(nlohmann::json(method), text);
  }
  EXPECT_FALSE(detection_method_from_string("hough"));

  const std::pair<EllipseSearchMethod, const char*> searches[] = {{EllipseSearchMethod::THRESHOLD, "threshold"},
                                                                  {EllipseSearchMethod::CANNY, "canny"},
                                                                  {EllipseSearchMethod::ADAPTIVE, "adaptive"},
                                                                  {EllipseSearchMethod::LOG, "log"}};
  for (const auto& [method, text] : searches) EXPECT_EQ(to_string(method), text);
}

// Levels start at 230 and fall by 15: six steps reach 140.
TEST(EllipseConfig, DerivedValues) {
  const EllipseDetectionConfig defaults;
  EXPECT_EQ(defaults.threshold_levels(), (std::vector<int>{230, 215, 200, 185, 170, 155, 140}));
  EXPECT_EQ(defaults.max_area(), 1600);
  EXPECT_DOUBLE_EQ(defaults.max_dist(), 20.0);

  // The end value itself is included when a step lands on it: 230 - 6 * 15 = 140.
  EllipseDetectionConfig to_140;
  to_140.threshold_end = 140;
  EXPECT_EQ(to_140.threshold_levels().back(), 140);
  EXPECT_EQ(to_140.threshold_levels().size(), 7U);

  EllipseDetectionConfig on_grid;
  on_grid.threshold_end = 130;
  on_grid.threshold_start = 235;
  EXPECT_EQ(on_grid.threshold_levels().back(), 130);  // 235 - 7 * 15

  EXPECT_EQ(defaults.method, EllipseSearchMethod::THRESHOLD);

  // A step of 0 would never reach the end, so the list holds just the start level.
  EllipseDetectionConfig stuck;
  stuck.threshold_step = 0;
  EXPECT_EQ(stuck.threshold_levels(), std::vector<int>{230});
}

}  // namespace
}  // namespace quelzo::domain::detection
