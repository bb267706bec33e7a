/*
 * Pins how a run of bright frames becomes one shot. Candidates added frame after frame extend the
 * current group; a frame without detection, or a forced end, closes it and returns the shot
 * together with its group, or nothing if no candidate was valid. Closed groups stay in the
 * accumulator for the statistics until a reset, while their numbering runs on.
 */
#include "quelzo/domain/shot_accumulator.hpp"

#include <gtest/gtest.h>

namespace quelzo::domain {
namespace {

using detection::ShotCandidate;
using detection::ShotType;

// The frame number is worked into y, area and timestamp, so a result reveals which candidate was
// chosen: frame 11 gives y 11, area 211 and time 1011.
ShotCandidate candidate(std::int64_t frame, double confidence, ShotType type = ShotType::VALID, int x = 100) {
  ShotCandidate c;
  c.position = {x, static_cast<int>(frame)};
  c.area = 200 + static_cast<int>(frame);
  c.confidence = confidence;
  c.frame_number = frame;
  c.timestamp = 1000.0 + frame;
  c.shot_type = type;
  return c;
}

// Closing when nothing is open must not use up a number, so the first real group still gets 1.
TEST(ShotAccumulator, IdleFrameWithoutCandidateChangesNothing) {
  ShotAccumulator accumulator;
  EXPECT_FALSE(accumulator.no_detection());
  EXPECT_FALSE(accumulator.force_finalize());
  EXPECT_FALSE(accumulator.is_accumulating());
  EXPECT_EQ(accumulator.get_debug_stats()["total_shots"], 0);
  accumulator.add_candidate(candidate(1, 0.5));
  EXPECT_EQ(accumulator.no_detection()->group.shot_id, 1);
}

// Frames 11 and 12 tie at 0.8 and the earlier one supplies position and time. The accumulator
// neither scores nor adjusts: score stays 0 and both positions are equal.
TEST(ShotAccumulator, GroupBecomesOneShotAtItsEarliestMostConfidentCandidate) {
  ShotAccumulator accumulator;
  accumulator.add_candidate(candidate(10, 0.6));
  accumulator.add_candidate(candidate(11, 0.8));
  accumulator.add_candidate(candidate(12, 0.8));
  EXPECT_TRUE(accumulator.is_accumulating());
  EXPECT_EQ(accumulator.current_frame_count(), 3);

  const auto result = accumulator.no_detection();
  ASSERT_TRUE(result);
  const auto& [shot, group] = *result;
  EXPECT_EQ(shot.detected_position, (detection::ShotCoord{100, 11}));
  EXPECT_EQ(shot.adjusted_position, shot.detected_position);
  EXPECT_EQ(shot.timestamp, 1011.0);
  EXPECT_EQ(shot.score, 0);
  EXPECT_FALSE(shot.is_adjusted);
  EXPECT_EQ(group.frame_count(), 3);
  EXPECT_EQ(group.first_frame(), 10);
  EXPECT_EQ(group.last_frame(), 12);
  EXPECT_FALSE(accumulator.is_accumulating());
  EXPECT_EQ(accumulator.finalized_count(), 1);
}

// The first group takes number 1 although no shot comes out, so the next is 2. It counts as
// finalized and as noise, even with an INVALID member, and its two frames enter the average: (2 +
// 1) / 2 = 1.5.
TEST(ShotAccumulator, GroupWithoutValidCandidateIsDiscardedButCounted) {
  ShotAccumulator accumulator;
  accumulator.add_candidate(candidate(1, 0.6, ShotType::NOISE));
  accumulator.add_candidate(candidate(2, 0.3, ShotType::INVALID));
  EXPECT_FALSE(accumulator.no_detection());
  accumulator.add_candidate(candidate(4, 0.5));
  const auto kept = accumulator.no_detection();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->group.shot_id, 2);
  EXPECT_EQ(accumulator.get_debug_stats().dump(),
            R"({"total_shots":2,"finalized_shots":2,"valid_shots":1,"noise_shots":1,"avg_frames_per_shot":1.5})");
}

// One valid candidate is enough to keep the group, but the position comes from the most confident
// one of any type, here the noise at x = 200.
TEST(ShotAccumulator, ConfidenceIsComparedAcrossTypes) {
  ShotAccumulator accumulator;
  accumulator.add_candidate(candidate(1, 0.5, ShotType::VALID, 100));
  accumulator.add_candidate(candidate(2, 0.6, ShotType::NOISE, 200));
  const auto result = accumulator.force_finalize();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->shot.detected_position.x, 200);
}

TEST(ShotAccumulator, OneDarkFrameSeparatesTwoPulses) {
  ShotAccumulator accumulator;
  int shots = 0;
  // Three pulses of 2, 3 and 1 frames, hence the average of 2.0. The second dark frame in a row
  // closes nothing, and the last pulse is still open when the list ends.
  const bool frames[] = {true, true, false, true, true, true, false, false, true};
  std::int64_t n = 0;
  for (bool bright : frames) {
    ++n;
    if (bright) {
      accumulator.add_candidate(candidate(n, 0.7));
    } else if (accumulator.no_detection()) {
      ++shots;
    }
  }
  EXPECT_TRUE(accumulator.is_accumulating());
  if (accumulator.force_finalize()) ++shots;
  EXPECT_EQ(shots, 3);
  EXPECT_EQ(accumulator.get_debug_stats()["avg_frames_per_shot"], 2.0);
}

// The group open at the reset had already taken number 2, so total_shots stays 2 and the next
// group is 3. The lists and the counts drawn from them start again at zero.
TEST(ShotAccumulator, ResetForgetsGroupsButKeepsTheNumbering) {
  ShotAccumulator accumulator;
  accumulator.add_candidate(candidate(1, 0.7));
  accumulator.no_detection();
  accumulator.add_candidate(candidate(3, 0.7));
  accumulator.reset();
  EXPECT_FALSE(accumulator.is_accumulating());
  EXPECT_EQ(accumulator.finalized_count(), 0);
  EXPECT_TRUE(accumulator.get_all_finalized().empty());
  EXPECT_EQ(accumulator.get_debug_stats().dump(),
            R"({"total_shots":2,"finalized_shots":0,"valid_shots":0,"noise_shots":0,"avg_frames_per_shot":0})");
  accumulator.add_candidate(candidate(9, 0.7));
  EXPECT_EQ(accumulator.no_detection()->group.shot_id, 3);
}

TEST(ShotAccumulator, FinalizedGroupsAreCopies) {
  ShotAccumulator accumulator;
  accumulator.add_candidate(candidate(1, 0.7));
  accumulator.no_detection();
  std::vector<AccumulatedShot> copy = accumulator.get_all_finalized();
  // Changing the returned list must leave the accumulator's own group at one frame.
  copy[0].add_candidate(candidate(2, 0.1));
  EXPECT_EQ(accumulator.get_all_finalized()[0].frame_count(), 1);
}

// The dumped text is compared, so key order, number format and the use of null for an empty group
// are all fixed. One valid candidate makes the group valid, and the best values come from frame 8.
TEST(AccumulatedShot, DebugExportKeepsItsKeyOrder) {
  AccumulatedShot group;
  EXPECT_EQ(group.to_debug_dict().dump(),
            R"({"shot_id":0,"frame_count":0,"first_frame":null,"last_frame":null,"is_valid":false,)"
            R"("best_position":null,"best_confidence":null,"best_area":null,"candidates":[]})");
  EXPECT_FALSE(group.best_candidate());

  group.shot_id = 4;
  group.add_candidate(candidate(7, 0.25, ShotType::NOISE));
  group.add_candidate(candidate(8, 0.5));
  EXPECT_EQ(group.to_debug_dict().dump(),
            R"({"shot_id":4,"frame_count":2,"first_frame":7,"last_frame":8,"is_valid":true,)"
            R"("best_position":[100,8],"best_confidence":0.5,"best_area":208,"candidates":[)"
            R"({"frame":7,"pos":[100,7],"conf":0.25,"area":207,"type":"noise"},)"
            R"({"frame":8,"pos":[100,8],"conf":0.5,"area":208,"type":"valid"}]})");
}

}  // namespace
}  // namespace quelzo::domain
