/*
 * Pins the geometry of a point seen from the centre (0, 0): its straight-line distance, whether a
 * circle contains it, and its signed angle in degrees.
 */
#include "quelzo/domain_kernel/value_objects/coordinates.hpp"

#include <gtest/gtest.h>

namespace quelzo::domain_kernel {
namespace {

TEST(Coordinates, DistanceFromCentre) {
  const struct {
    Coordinates point;
    double distance;
  } cases[] = {{{0, 0}, 0.0}, {{30, 40}, 50.0}, {{-30, -40}, 50.0}, {{3, -4}, 5.0}, {{0, -7.5}, 7.5}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(c.point.distance_from_center(), c.distance) << c.point.x << "," << c.point.y;
}

// Without an argument the radius is about 50: (30, 40) lies at exactly 50 and is inside, (30,
// 40.01) at about 50.008 is outside.
TEST(Coordinates, TargetEdgeCountsAsInside) {
  EXPECT_TRUE((Coordinates{30, 40}).is_in_target());
  EXPECT_FALSE((Coordinates{30, 40.01}).is_in_target());
  EXPECT_TRUE((Coordinates{3, 4}).is_in_target(5.0));
  EXPECT_FALSE((Coordinates{3, 4}).is_in_target(4.99));
  EXPECT_TRUE((Coordinates{0, 0}).is_in_target(0.0));
}

// Angles below the axis are negative, so (0, -1) gives -90 and not 270, and the centre itself
// gives 0.
TEST(Coordinates, AngleFromHorizontalInDegrees) {
  const struct {
    Coordinates point;
    double degrees;
  } cases[] = {{{1, 0}, 0.0},  {{0, 1}, 90.0},   {{-1, 0}, 180.0}, {{0, -1}, -90.0},
               {{0, 0}, 0.0},  {{1, 1}, 45.0},   {{-1, -1}, -135.0}};
  for (const auto& c : cases)
    EXPECT_NEAR(c.point.angle_from_horizontal(), c.degrees, 1e-12) << c.point.x << "," << c.point.y;
}

}  // namespace
}  // namespace quelzo::domain_kernel
