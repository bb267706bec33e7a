/*
 * Checks the target configuration as a value: construction refuses a radius that is not positive,
 * and moving or resizing returns a new configuration with the other settings carried over.
 * Expected results are mostly whole configurations, so a field that gets lost on the way also
 * fails the test. Refusals are compared by their exact message.
 */
#include "quelzo/domain/target.hpp"

#include <gtest/gtest.h>

#include "support/failure.hpp"

namespace quelzo::domain {
namespace {

using support::failure_of;

TEST(TargetConfig, RefusesANonPositiveRadiusOnEveryConstruction) {
  EXPECT_EQ(failure_of([] { TargetConfig(1, 1, 0); }), "outer_radius must be positive, got 0");
  EXPECT_EQ(failure_of([] { TargetConfig(1, 1, -5); }), "outer_radius must be positive, got -5");
  const TargetConfig config(10, 20, 30);
  EXPECT_EQ(failure_of([&] { (void)config.with_outer_radius(0); }), "outer_radius must be positive, got 0");
  // failure_of compares only the text, so the exception type is checked separately.
  EXPECT_THROW(TargetConfig(1, 1, -1), std::invalid_argument);
  EXPECT_EQ(config.outer_radius(), 30);
}

// Zone i is the radius times i / 10, cut to a whole number: for radius 25 the first is 2.5, giving
// 2, and the third 7.5, giving 7. A radius of 1 leaves nine zones at 0.
TEST(TargetConfig, ScoreZonesAreTruncatedTenths) {
  EXPECT_EQ(TargetConfig(0, 0, 120).score_zones(), (std::array<int, 10>{12, 24, 36, 48, 60, 72, 84, 96, 108, 120}));
  EXPECT_EQ(TargetConfig(0, 0, 25).score_zones(), (std::array<int, 10>{2, 5, 7, 10, 12, 15, 17, 20, 22, 25}));
  EXPECT_EQ(TargetConfig(0, 0, 1).score_zones(), (std::array<int, 10>{0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(TargetConfig, DefaultIsCentredWithAQuarterOfTheSmallerSide) {
  struct Case {
    int w, h, cx, cy, r;
  };
  for (const auto& c : std::vector<Case>{{640, 480, 320, 240, 120}, {640, 360, 320, 180, 90}, {641, 361, 320, 180, 90},
                                         {4, 1000, 2, 500, 1}}) {
    const auto config = create_default_config(c.w, c.h);
    EXPECT_EQ(config, TargetConfig(c.cx, c.cy, c.r, 115.0, true)) << c.w << "x" << c.h;
  }
  // A quarter of 3 truncates to 0, which the constructor refuses.
  EXPECT_THROW(create_default_config(3, 3), std::invalid_argument);
}

TEST(TargetConfig, MoveShiftsTheCentreByTheStepAndKeepsTheRest) {
  const TargetConfig config(100, 50, 40, 80.0, false);
  struct Case {
    const char* direction;
    int step, x, y;
  };
  // The y axis points down, so "up" subtracts from y. The centre is not held inside the picture:
  // 100 - 200 gives -100.
  for (const auto& c : std::vector<Case>{{"up", 2, 100, 48}, {"down", 2, 100, 52}, {"left", 2, 98, 50},
                                         {"right", 2, 102, 50}, {"left", 200, -100, 50}}) {
    EXPECT_EQ(move_target(config, c.direction, c.step), TargetConfig(c.x, c.y, 40, 80.0, false)) << c.direction;
  }
  // Without a step argument the target moves by 2 pixels.
  EXPECT_EQ(move_target(config, "up"), TargetConfig(100, 48, 40, 80.0, false));
  // Directions match exactly, with no folding of case and no trimming of spaces.
  for (const char* bad : {"UP", "", "north", " up"}) {
    EXPECT_EQ(failure_of([&] { (void)move_target(config, bad); }),
              std::string("Invalid direction: ") + bad + ". Must be 'up', 'down', 'left', or 'right'");
  }
}

TEST(TargetConfig, ResizeTruncatesAndNeverGoesBelowTen) {
  struct Case {
    const char* action;
    int radius, expected;
  };
  // Growth of 5 % turns 19 into 19.95, which truncates back to 19, while 20 becomes 21. Shrinking
  // 10 would fall below the minimum, so it stays at 10.
  for (const auto& c : std::vector<Case>{{"larger", 19, 19}, {"larger", 20, 21}, {"larger", 120, 126},
                                         {"smaller", 10, 10}, {"smaller", 20, 19}, {"smaller", 11, 10},
                                         {"smaller", 120, 114}}) {
    const TargetConfig config(5, 6, c.radius, 100.0, false);
    EXPECT_EQ(resize_target(config, c.action), TargetConfig(5, 6, c.expected, 100.0, false))
        << c.action << " " << c.radius;
  }
  const TargetConfig config(5, 6, 100);
  EXPECT_EQ(resize_target(config, "larger", 2.0).outer_radius(), 200);
  EXPECT_EQ(failure_of([&] { (void)resize_target(config, "bigger"); }),
            "Invalid action: bigger. Must be 'larger' or 'smaller'");
  // A radius no pixel count can hold is refused, not wrapped to a negative value.
  EXPECT_THROW((void)resize_target(TargetConfig(0, 0, 2'100'000'000), "larger"), std::out_of_range);
}

// The text form of LEISURE is "loisir". The English word is not accepted as an alias, and unknown
// text gives nullopt instead of an exception.
TEST(TargetType, TextForms) {
  EXPECT_EQ(to_string(TargetType::BIATHLON), "biathlon");
  EXPECT_EQ(to_string(TargetType::LEISURE), "loisir");
  EXPECT_EQ(target_type_from_string("loisir"), TargetType::LEISURE);
  EXPECT_EQ(target_type_from_string("biathlon"), TargetType::BIATHLON);
  EXPECT_EQ(target_type_from_string("leisure"), std::nullopt);
}

}  // namespace
}  // namespace quelzo::domain
