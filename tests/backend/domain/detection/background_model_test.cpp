#include "quelzo/domain/detection/background_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "support/synthetic_frames.hpp"

namespace quelzo::domain::detection {
namespace {

using support::FrameBuilder;

// One learning step written plainly, value by value.
void plain_learn(const std::vector<uchar>& frame, std::vector<std::uint16_t>& background, std::vector<uchar>& reference,
                 int weight) {
  for (std::size_t i = 0; i < frame.size(); ++i) {
    const int difference = frame[i] * BACKGROUND_SCALE - background[i];
    const int step = static_cast<int>(std::floor(static_cast<double>(difference) * weight / 65536.0));
    background[i] = static_cast<std::uint16_t>(background[i] + step);
    reference[i] = static_cast<uchar>(std::lround(static_cast<double>(background[i]) / BACKGROUND_SCALE + 1e-9));
  }
}

TEST(BackgroundModel, LearningStepEqualsThePlainArithmetic) {
  cv::RNG rng(7);
  for (const int n : {0, 1, 15, 16, 17, 31, 33, 100, 3 * 641}) {
    for (const int weight : {0, 1, 2149, 25770, 32767}) {
      std::vector<uchar> frame(n);
      std::vector<std::uint16_t> background(n);
      for (int i = 0; i < n; ++i) {
        // Extremes on both sides as well as values anywhere.
        frame[i] = static_cast<uchar>(i % 5 == 0 ? 255 : i % 5 == 1 ? 0 : rng.uniform(0, 256));
        background[i] = static_cast<std::uint16_t>(i % 7 == 0 ? 0 : i % 7 == 1 ? 255 * BACKGROUND_SCALE
                                                                               : rng.uniform(0, 255 * BACKGROUND_SCALE + 1));
      }
      std::vector<std::uint16_t> expected_background = background;
      std::vector<uchar> expected_reference(n);
      plain_learn(frame, expected_background, expected_reference, weight);
      std::vector<uchar> reference(n, 1);
      learn_values(frame.data(), background.data(), reference.data(), n, weight);
      EXPECT_EQ(background, expected_background) << n << " " << weight;
      EXPECT_EQ(reference, expected_reference) << n << " " << weight;
    }
  }
}

TEST(BackgroundModel, LearnsANewLevelWithinItsTimeConstants) {
  // The card brightens by 30 grey (below the rise threshold) and stays: some seconds later the model has it, the
  // same whether it learns a few times a second or, standing by, once a second.
  for (const bool standby : {false, true}) {
    BackgroundModel model;
    model.set_standby(standby);
    const cv::Mat before = FrameBuilder().background(100).build();
    const cv::Mat after = FrameBuilder().background(130).build();
    model.update(before, 0.0);
    BackgroundModel::Step last = BackgroundModel::Step::RESTARTED;
    for (int i = 1; i <= 30 * 12; ++i) last = model.update(after, i / 30.0).step;
    EXPECT_EQ(last, BackgroundModel::Step::NOTHING) << standby;
    // Now 45 grey above the learnt card is no rise, 45 grey above the old one would have been.
    const cv::Mat brighter = FrameBuilder().background(130).disc({320, 180}, 300, 175).build();
    EXPECT_EQ(model.update(brighter, 12.5).step, BackgroundModel::Step::NOTHING) << standby;
    const cv::Mat pulse = FrameBuilder().background(130).disc({320, 180}, 300, 200).build();
    EXPECT_EQ(model.update(pulse, 12.6).step, BackgroundModel::Step::RISE) << standby;
  }
}

}  // namespace
}  // namespace quelzo::domain::detection
