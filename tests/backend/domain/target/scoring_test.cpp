/*
 * Checks two ways of scoring a shot, biathlon rings measured in millimetres from the bullet's edge
 * and simple rings measured in pixels from its centre, and the conversion between pixels and
 * normalised positions. calculate_score picks the scorer from the last constructor argument of the
 * configuration, so the tables run the same shots through it and through the direct functions.
 */
#include "quelzo/domain/scoring.hpp"

#include <gtest/gtest.h>

namespace quelzo::domain {
namespace {

// The radius of 100 px stands for 40.25 mm and each ring is 5.75 mm wide. A shot 22 px out lies at
// 8.855 mm, less 2.8 mm is 6.055 mm, just past the 10 at 5.75 mm, so it scores 9.
TEST(BiathlonScore, TheBulletEdgeDecidesAndTheRadiusIsTheBlackDisc) {
  struct Case {
    ShotCoord shot;
    int expected;
  };
  // Radius 100 around (200, 200): the 10 reaches 21.24 px, the 4 about 106.96 px, the 1 about 149.81 px.
  const std::vector<Case> cases = {
      {{200, 200}, 10}, {{206, 200}, 10},  // within the bullet radius: effective distance 0
      {{221, 200}, 10}, {{222, 200}, 9},   {{200, 178}, 9},  {{305, 200}, 4},
      {{306, 200}, 4},  {{307, 200}, 3},   {{349, 200}, 1},  {{350, 200}, 0},
      {{200, 50}, 0},   {{1000, 1000}, 0},
  };
  const TargetConfig config(200, 200, 100);
  for (const auto& c : cases) {
    EXPECT_EQ(calculate_score(c.shot, config), c.expected) << c.shot.x << "," << c.shot.y;
    const auto r = calculate_biathlon_score(c.shot, {200, 200}, 100);
    EXPECT_EQ(r.score, c.expected);
    EXPECT_EQ(r.zone_hit, r.score);
    // The score and the hit flag agree here because the default diameter of 115 mm ends at 57.5
    // mm, exactly where the 1 ring ends.
    EXPECT_EQ(r.is_hit, r.score > 0);
  }
}

TEST(BiathlonScore, ReportsDistancesAndDiameterOnlyChangesTheHitFlag) {
  const auto centre = calculate_biathlon_score({0, 0}, {0, 0}, 50);
  // The effective distance stops at 0 instead of falling to -2.8.
  EXPECT_EQ(centre, (ScoringResult{10, 0.0, 0.0, 10, true}));

  const auto r = calculate_biathlon_score({200, 0}, {0, 0}, 161);  // 200 px = 50 mm
  EXPECT_DOUBLE_EQ(r.distance_mm, 200.0 * 40.25 / 161);
  EXPECT_DOUBLE_EQ(r.effective_distance_mm, r.distance_mm - 2.8);
  EXPECT_EQ(r.score, 2);
  EXPECT_TRUE(r.is_hit);
  // The effective distance is 47.2 mm, between the ring edges at 46 and 51.75 mm, so the score
  // stays 2, but it lies outside the 40 mm radius of this target.
  const auto small = calculate_biathlon_score({200, 0}, {0, 0}, 161, 80.0);
  EXPECT_EQ(small.score, 2);
  EXPECT_FALSE(small.is_hit);
  // A larger bullet reaches a higher ring from the same spot.
  EXPECT_EQ(calculate_biathlon_score({200, 0}, {0, 0}, 161, 115.0, 8.0).score, 3);
  // The configuration's diameter reaches the scorer.
  EXPECT_EQ(calculate_score({200, 0}, TargetConfig(0, 0, 161, 10.0, true)), 2);
}

TEST(SimpleScore, TheCentreDecidesAndRingEdgesScoreHigher) {
  struct Case {
    ShotCoord shot;
    int expected;
  };
  // Radius 120: rings every 12 px.
  const std::vector<Case> cases = {{{0, 0}, 10},   {{12, 0}, 10}, {{12, 1}, 9},     {{0, -24}, 9},
                                   {{25, 0}, 8},   {{120, 0}, 1}, {{120, 11}, 0},  {{-121, 0}, 0}};
  const TargetConfig config(0, 0, 120, 115.0, false);
  for (const auto& c : cases) {
    EXPECT_EQ(calculate_score(c.shot, config), c.expected) << c.shot.x << "," << c.shot.y;
    EXPECT_EQ(calculate_simple_score(c.shot, config), c.expected);
  }
}

TEST(NormalisedPosition, CentreIsOriginAndRadiusIsOne) {
  EXPECT_EQ(pixel_to_normalized({320, 240}, {320, 240}, 100), std::make_pair(0.0, 0.0));
  EXPECT_EQ(pixel_to_normalized({370, 140}, {320, 240}, 100), std::make_pair(0.5, -1.0));
  EXPECT_EQ(normalized_to_pixel({0.5, -1.0}, {320, 240}, 100), (ShotCoord{370, 140}));
  // Truncated toward zero, also below zero.
  EXPECT_EQ(normalized_to_pixel({0.019, -0.019}, {0, 0}, 100), (ShotCoord{1, -1}));
  // Dividing by 64 is exact in binary, so the truncation on the way back cannot lose a pixel.
  for (const ShotCoord p : {ShotCoord{3, 7}, ShotCoord{-40, 500}, ShotCoord{319, 241}}) {
    EXPECT_EQ(normalized_to_pixel(pixel_to_normalized(p, {320, 240}, 64), {320, 240}, 64), p);
  }
}

}  // namespace
}  // namespace quelzo::domain
