/*
 * Checks the calibration analysis that turns a series of shots into an aiming offset, a shooting
 * box and a cooldown. The helper steps for spread, centroid, doubles, box and cooldown are tested
 * alone first, then find_best_5_shots, which drops doubles, picks the five shots with the smallest
 * spread and derives the suggestions. Its choice is compared with brute_force_best, a slow but
 * simple search over every group of five. Shots are identified by their position in the input,
 * which survives sorting by time and filtering.
 */
#include "quelzo/domain/calibration_analysis.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace quelzo::domain {
namespace {

// Timestamps are in nanoseconds while the tests are written in milliseconds, so each time is
// multiplied by this.
constexpr std::int64_t MS = 1'000'000;

// The index records the input position, so a test can tell which shots were kept after they have
// been sorted. The coordinates hardly matter here.
std::vector<CalibrationShot> shots_at_times_ms(const std::vector<std::int64_t>& times_ms) {
  std::vector<CalibrationShot> shots;
  for (std::size_t i = 0; i < times_ms.size(); ++i) {
    shots.push_back({static_cast<int>(i), 0, times_ms[i] * MS, static_cast<int>(i)});
  }
  return shots;
}

// Shots lie one second apart, well beyond the 300 ms within which a shot counts as a double.
std::vector<CalibrationShot> points(const std::vector<std::pair<int, int>>& xy) {
  std::vector<CalibrationShot> shots;
  for (std::size_t i = 0; i < xy.size(); ++i) {
    shots.push_back({xy[i].first, xy[i].second, static_cast<std::int64_t>(i) * 1000 * MS, static_cast<int>(i)});
  }
  return shots;
}

// The sum of squares is divided by the number of shots, not by one less: (0, 0) and (2, 0) each
// lie 1 from the mean and give 1.0. Hence a single shot yields 0 and needs no special value.
TEST(CalibrationSpread, IsRootMeanSquareDistanceFromTheCentre) {
  EXPECT_DOUBLE_EQ(calculate_std_deviation(points({{0, 0}, {2, 0}})), 1.0);
  EXPECT_DOUBLE_EQ(calculate_std_deviation(points({{5, 7}})), 0.0);
  EXPECT_DOUBLE_EQ(calculate_std_deviation({}), 0.0);
  // Both axes count: (0,0), (3,4) lie 2.5 from their mean.
  EXPECT_DOUBLE_EQ(calculate_std_deviation(points({{0, 0}, {3, 4}})), 2.5);
}

TEST(CalibrationCentroid, MeanPointOrOriginWhenEmpty) {
  EXPECT_EQ(calculate_centroid({}), std::make_pair(0.0, 0.0));
  EXPECT_EQ(calculate_centroid(points({{1, 2}, {2, 5}})), std::make_pair(1.5, 3.5));
}

// The interval is 300 ms and runs from the last kept shot, not from the last shot seen. With 0,
// 200, 400, 700 the shot at 200 is dropped, 400 is measured against 0 and stays, and 700 is
// exactly 300 after 400 and stays too.
TEST(CalibrationDoubles, KeepsShotsAtLeastTheIntervalAfterTheLastKeptOne) {
  struct Case {
    std::vector<std::int64_t> times_ms;
    std::vector<int> kept_indices;
  };
  const std::vector<Case> cases = {
      {{0, 200, 400, 700}, {0, 2, 3}},
      {{}, {}},
      {{0, 300}, {0, 1}},           // exactly the interval is kept
      {{0, 299}, {0}},
      {{700, 0, 400, 200}, {1, 2, 0}},  // result in time order
      {{100, 100, 500}, {0, 2}},    // equal times: the first in input order stays
  };
  for (const auto& c : cases) {
    std::vector<int> kept;
    for (const auto& s : filter_temporal_doubles(shots_at_times_ms(c.times_ms))) kept.push_back(s.index);
    EXPECT_EQ(kept, c.kept_indices) << ::testing::PrintToString(c.times_ms);
  }
}

TEST(CalibrationBox, WidensByMarginAndGrowsToMinimumRightAndDown) {
  EXPECT_EQ(calculate_bounding_box({}), (ShootingBox{0, 0, 100, 100}));
  // The spread is 10 x 20, and a fifth of it on each side gives margins of 2 and 4, so the corner
  // is (98, 96). The resulting 14 x 28 is raised to 50 x 50 while the corner stays, so the box is
  // not centred on the shots.
  EXPECT_EQ(calculate_bounding_box(points({{100, 100}, {110, 120}})), (ShootingBox{98, 96, 50, 50}));
  // 200 x 100 spread: margins 40 and 20 apply, no minimum.
  EXPECT_EQ(calculate_bounding_box(points({{0, 0}, {200, 100}})), (ShootingBox{-40, -20, 280, 140}));
  EXPECT_EQ(calculate_bounding_box(points({{0, 0}, {200, 100}}), 0.0), (ShootingBox{0, 0, 200, 100}));
}

// The right edge is 10 + 30 = 40 and the lower edge 20 + 40 = 60, and both still belong to the
// box.
TEST(CalibrationBox, ContainsIncludesAllFourEdges) {
  const ShootingBox box{10, 20, 30, 40};
  const std::vector<std::tuple<int, int, bool>> cases = {
      {10, 20, true}, {40, 60, true}, {25, 40, true}, {9, 30, false},
      {41, 30, false}, {20, 19, false}, {20, 61, false}};
  for (const auto& [px, py, inside] : cases) EXPECT_EQ(box.contains(px, py), inside) << px << "," << py;
  EXPECT_EQ(box.to_dict().dump(), R"({"x":10,"y":20,"width":30,"height":40})");
}

// A gap under 500 ms is short. No short gap suggests 1000, some suggest 1500, and more than 0.3 of
// all gaps suggest 2000: with four gaps the limit is 1.2, so one short gap gives 1500 and two give
// 2000. Fewer than two shots have no gap and get 1500.
TEST(CalibrationCooldown, FromTheShareOfShortGaps) {
  struct Case {
    std::vector<std::int64_t> times_ms;
    int expected;
  };
  const std::vector<Case> cases = {
      {{}, 1500},
      {{0}, 1500},
      {{0, 1000, 2000}, 1000},
      {{0, 1000, 2000, 2400, 3400}, 1500},        // 1 of 4 short
      {{0, 1000, 1400, 2400, 2800}, 2000},        // 2 of 4 short
      {{0, 1000, 1400, 2400}, 2000},              // 1 of 3 short: 1 > 0.9
      {{0, 500, 1000}, 1000},                     // exactly 500 ms is not short
      {{2400, 0, 1000, 2000, 3400}, 1500},        // sorted by time first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(suggest_cooldown(shots_at_times_ms(c.times_ms)), c.expected) << ::testing::PrintToString(c.times_ms);
  }
}

// The limits are 10, 20 and 35, and each is the first value of the next class.
TEST(CalibrationQuality, BoundariesFallIntoTheWorseClass) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "excellent"}, {9.99, "excellent"}, {10.0, "good"}, {19.99, "good"},
      {20.0, "fair"},     {34.99, "fair"},     {35.0, "poor"}, {500.0, "poor"}};
  for (const auto& [deviation, quality] : cases) {
    EXPECT_EQ(to_string(grouping_quality_from_std(deviation)), quality) << deviation;
  }
}

std::vector<RawCalibrationShot> raw(const std::vector<std::pair<int, int>>& xy, std::int64_t spacing_ms = 1000) {
  std::vector<RawCalibrationShot> shots;
  for (std::size_t i = 0; i < xy.size(); ++i) {
    shots.push_back({xy[i].first, xy[i].second, static_cast<std::int64_t>(i) * spacing_ms * MS});
  }
  return shots;
}

// The five close shots have their mean at (101, 101), so the offset from there to (320, 240) is
// (219, 139). Four of them lie at a squared distance of 2 and one at 0, so the spread is the
// square root of 8 / 5, about 1.2649. The box margin of 0.4 px disappears in whole pixels, and the
// minimum of 50 sets the size.
TEST(FindBest5Shots, PicksTheTightGroupAndDerivesOffsetBoxAndCooldown) {
  const auto result =
      find_best_5_shots(raw({{100, 100}, {102, 100}, {100, 102}, {102, 102}, {101, 101}, {200, 200}}), {320, 240});
  EXPECT_EQ(result.selected_indices, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(result.excluded_indices, (std::vector<int>{5}));
  EXPECT_DOUBLE_EQ(result.suggested_offset.first, 219.0);
  EXPECT_DOUBLE_EQ(result.suggested_offset.second, 139.0);
  EXPECT_NEAR(result.std_deviation, 1.2649, 1e-4);
  EXPECT_EQ(result.grouping_quality, GroupingQuality::EXCELLENT);
  EXPECT_EQ(result.suggested_box, (ShootingBox{100, 100, 50, 50}));
  EXPECT_EQ(result.suggested_cooldown_ms, 1000);

  const auto dict = result.to_dict();
  std::vector<std::string> keys;
  for (const auto& item : dict.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"selected_indices", "excluded_indices", "suggested_offset",
                                            "suggested_cooldown_ms", "suggested_box", "grouping_quality",
                                            "std_deviation"}));
  EXPECT_EQ(dict["suggested_offset"].dump(), R"({"x":219.0,"y":139.0})");
  EXPECT_EQ(dict["grouping_quality"], "excellent");
}

// With fewer than five shots left there is nothing to choose, yet all suggestions are still
// derived. The four shots have their mean at (15, 15), so the offset to (0, 0) is -15.
TEST(FindBest5Shots, FewerThanFiveAfterDoublesSelectsThemAll) {
  auto four = find_best_5_shots(raw({{10, 10}, {20, 10}, {10, 20}, {20, 20}}), {0, 0});
  EXPECT_EQ(four.selected_indices, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(four.excluded_indices.empty());
  EXPECT_DOUBLE_EQ(four.suggested_offset.first, -15.0);

  // Two shots at the same time: the later one in input order is a double.
  std::vector<RawCalibrationShot> shots = {{10, 10, 5 * MS}, {12, 10, 5 * MS}, {30, 30, 2000 * MS}};
  auto doubles = find_best_5_shots(shots, {0, 0});
  EXPECT_EQ(doubles.selected_indices, (std::vector<int>{0, 2}));
  EXPECT_EQ(doubles.excluded_indices, (std::vector<int>{1}));
  // The cooldown looks at every input shot, doubles included: 1 of 2 gaps short.
  EXPECT_EQ(doubles.suggested_cooldown_ms, 2000);

  // No shots put the centroid at the origin, so the offset is the target point itself, and a
  // spread of 0 counts as excellent.
  auto none = find_best_5_shots({}, {320, 240});
  EXPECT_TRUE(none.selected_indices.empty());
  EXPECT_EQ(none.suggested_offset, std::make_pair(320.0, 240.0));
  EXPECT_EQ(none.suggested_box, (ShootingBox{0, 0, 100, 100}));
  EXPECT_EQ(none.grouping_quality, GroupingQuality::EXCELLENT);
}

TEST(FindBest5Shots, SelectedAreInTimeOrderAndExcludedInInputOrder) {
  // Input not in time order: index 5 is the earliest shot and belongs to the group.
  std::vector<RawCalibrationShot> shots = {{50, 50, 5000 * MS}, {51, 50, 4000 * MS}, {300, 0, 3000 * MS},
                                           {50, 51, 2000 * MS}, {51, 51, 6000 * MS}, {52, 52, 1000 * MS},
                                           {0, 300, 7000 * MS}};
  const auto result = find_best_5_shots(shots, {0, 0});
  EXPECT_EQ(result.selected_indices, (std::vector<int>{5, 3, 1, 0, 4}));
  EXPECT_EQ(result.excluded_indices, (std::vector<int>{2, 6}));
}

// The plain enumeration: every combination in lexicographic order of the time-sorted shots, a later one winning
// only when its spread is strictly smaller. Spreads are compared exactly (5 x the squared spread is an integer).
std::array<int, 5> brute_force_best(const std::vector<CalibrationShot>& s) {
  const int n = static_cast<int>(s.size());
  std::array<int, 5> best{};
  std::int64_t best_value = -1;
  for (int a = 0; a < n; ++a)
    for (int b = a + 1; b < n; ++b)
      for (int c = b + 1; c < n; ++c)
        for (int d = c + 1; d < n; ++d)
          for (int e = d + 1; e < n; ++e) {
            std::int64_t sx = 0, sy = 0, sq = 0;
            for (int i : {a, b, c, d, e}) {
              sx += s[i].x;
              sy += s[i].y;
              // The cast comes before the multiplication, so the squares are computed in 64 bits.
              sq += static_cast<std::int64_t>(s[i].x) * s[i].x + static_cast<std::int64_t>(s[i].y) * s[i].y;
            }
            // This equals 25 times the squared spread, so it orders groups as the spread does but
            // without rounding. The five shots (-1, -1), (1, -1), (-1, 1), (1, 1), (0, 0) give 5 x
            // 8 - 0 - 0 = 40, and the root of 40 / 25 is about 1.265. It cannot be negative, which
            // leaves -1 free to mean that no group has been seen.
            const std::int64_t value = 5 * sq - sx * sx - sy * sy;
            // Strictly smaller keeps the first of several equal groups. With <= the last one would
            // win and the expected indices would change.
            if (best_value < 0 || value < best_value) {
              best_value = value;
              best = {a, b, c, d, e};
            }
          }
  return best;
}

TEST(FindBest5Shots, MatchesThePlainEnumerationOnRandomSets) {
  std::mt19937 rng(20240611);
  // Narrow ranges force many equal spreads, where only the first group in order may win.
  const std::vector<int> ranges = {3, 6, 20, 640};
  for (int trial = 0; trial < 400; ++trial) {
    const int range = ranges[trial % ranges.size()];
    // At most 16 shots, which keeps the enumeration to 4368 groups per trial.
    const int n = 5 + static_cast<int>(rng() % 12);
    std::uniform_int_distribution<int> coord(0, range);
    std::uniform_int_distribution<int> gap_ms(0, 1500);
    std::vector<RawCalibrationShot> shots;
    std::int64_t t = 0;
    for (int i = 0; i < n; ++i) {
      // Gaps from 0 to 1500 ms put some shots within the 300 ms interval, so the removal of
      // doubles is exercised too.
      t += gap_ms(rng);
      shots.push_back({coord(rng), coord(rng), t * MS});
    }
    // Every third trial is shuffled while the ranges repeat every four, so each range meets both
    // ordered and shuffled input.
    if (trial % 3 == 0) std::shuffle(shots.begin(), shots.end(), rng);

    std::vector<CalibrationShot> wrapped;
    for (int i = 0; i < n; ++i) wrapped.push_back({shots[i].x, shots[i].y, shots[i].timestamp_ns, i});
    // The same filter runs here so that the enumeration sees the shots that remain after doubles
    // are removed, in time order.
    const auto remaining = filter_temporal_doubles(wrapped);
    const auto result = find_best_5_shots(shots, {320, 240});
    if (remaining.size() < 5) {
      EXPECT_EQ(result.selected_indices.size(), remaining.size());
      continue;
    }
    std::vector<int> expected;
    std::vector<CalibrationShot> expected_shots;
    // Positions in the filtered list are turned back into input indices, the form in which the
    // result reports them.
    for (int position : brute_force_best(remaining)) {
      expected.push_back(remaining[position].index);
      expected_shots.push_back(remaining[position]);
    }
    ASSERT_EQ(result.selected_indices, expected) << "trial " << trial << " range " << range << " n " << n;
    EXPECT_DOUBLE_EQ(result.std_deviation, calculate_std_deviation(expected_shots));
  }
}

// 150 shots form about 592 million groups of five, so this size tests more than the small random
// sets do. The planted shots start at 700 while the others end at 600, so a group mixing the two
// has a far larger spread. The planted positions ascend and the shots are one second apart, so
// time order equals list order.
TEST(FindBest5Shots, LargeSetsStillFindTheTightestGroup) {
  // 150 scattered shots with one planted tight group in the middle of the list.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> coord(0, 600);
  std::vector<std::pair<int, int>> xy;
  for (int i = 0; i < 150; ++i) xy.emplace_back(coord(rng), coord(rng));
  const std::vector<int> planted = {40, 41, 90, 120, 149};
  const std::vector<std::pair<int, int>> group = {{700, 700}, {701, 700}, {700, 701}, {701, 701}, {702, 702}};
  for (std::size_t g = 0; g < planted.size(); ++g) xy[planted[g]] = group[g];
  const auto result = find_best_5_shots(raw(xy), {320, 240});
  EXPECT_EQ(result.selected_indices, planted);
  EXPECT_EQ(result.excluded_indices.size(), 145u);
}

// Coordinates from -2^20 to 2^20 are accepted, both ends included. One bad coordinate in one shot
// is enough to refuse the whole input, on either axis.
TEST(FindBest5Shots, RefusesCoordinatesNoCameraFrameCanHold) {
  const std::vector<std::pair<int, int>> group = {{10, 10}, {11, 10}, {10, 11}, {11, 11}, {12, 12}};
  for (const int bad :
       {std::numeric_limits<int>::min(), -(1 << 20) - 1, (1 << 20) + 1, std::numeric_limits<int>::max()}) {
    for (const bool as_x : {true, false}) {
      auto xy = group;
      (as_x ? xy[2].first : xy[2].second) = bad;
      EXPECT_THROW(find_best_5_shots(raw(xy), {320, 240}), std::invalid_argument) << bad << (as_x ? " as x" : " as y");
    }
  }
  auto edge = group;
  // With exactly five shots all of them are selected, so the far one shows that the limit itself
  // is accepted.
  edge[2] = {-(1 << 20), 1 << 20};
  EXPECT_EQ(find_best_5_shots(raw(edge), {320, 240}).selected_indices, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace quelzo::domain
