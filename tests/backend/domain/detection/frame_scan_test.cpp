/*
 * Checks the bright-run scan, the grouping of runs into boxes and the per-chunk rise limits
 * against the same answers worked out plainly with OpenCV. A shared set of synthetic frames goes
 * through find_bright_runs; the runs are painted back into a mask and compared with a thresholded
 * grey image, or passed to group_boxes and compared with connected components. The rise limits are
 * tested as a shortcut that may rule rows out but must not change the runs.
 */
#include "quelzo/domain/detection/frame_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "support/synthetic_frames.hpp"

namespace quelzo::domain::detection {
namespace {

using support::FrameBuilder;

// The comma expression makes the call run while the globals are initialised, before a test starts;
// zero threads makes OpenCV work sequentially on the calling thread.
const bool opencv_single_threaded = (cv::setNumThreads(0), true);

struct Frame {
  std::string name;
  cv::Mat image;
};

// A warm card with sensor noise and JPEG ringing, and `specks` small white marks of one to three pixels.
cv::Mat card_with_specks(int specks, std::uint64_t seed) {
  cv::Mat frame = FrameBuilder().paper(185).noise(6.0, seed).jpeg(70).build();
  cv::RNG rng(seed);
  for (int s = 0; s < specks; ++s) {
    // The upper bounds of uniform are exclusive, so x is at most cols - 4 and a speck at most 3
    // wide; the rectangle stays inside the frame, as taking a submatrix requires.
    const cv::Point at(rng.uniform(0, frame.cols - 3), rng.uniform(0, frame.rows - 2));
    frame(cv::Rect(at, cv::Size(rng.uniform(1, 4), rng.uniform(1, 3)))).setTo(cv::Scalar::all(240));
  }
  return frame;
}

std::vector<Frame> frames() {
  cv::Mat ring = FrameBuilder().build();
  cv::circle(ring, {200, 150}, 9, cv::Scalar::all(255), 1);
  cv::Mat chain = FrameBuilder().build();  // pixels touching only corner to corner
  // With diagonal neighbours counted this is one group with a 12 x 12 box; without them it would
  // fall apart into twelve single pixels.
  for (int k = 0; k < 12; ++k) chain.at<cv::Vec3b>(40 + k, 100 + k) = cv::Vec3b(255, 255, 255);
  cv::Mat edges = FrameBuilder().build();
  edges.row(0).setTo(cv::Scalar::all(255));
  edges.col(639).setTo(cv::Scalar::all(255));
  edges(cv::Rect(0, 300, 5, 60)).setTo(cv::Scalar::all(230));
  cv::Mat bgra;
  cv::cvtColor(card_with_specks(30, 4), bgra, cv::COLOR_BGR2BGRA);
  cv::Mat noise(97, 131, CV_8UC3);
  // randu draws from OpenCV's default generator, whose state moves on, so a second call of
  // frames() gives other noise; expectations must come from the same frame object. A row has 131 x
  // 3 = 393 bytes, which no even chunk size divides.
  cv::randu(noise, 0, 256);
  return {
      {"black", FrameBuilder().build()},
      {"specks on a card", card_with_specks(20, 1)},
      {"many specks", card_with_specks(400, 2)},
      {"spot and specks", [] {
         cv::Mat f = card_with_specks(25, 3);
         cv::circle(f, {320, 180}, 6, cv::Scalar::all(255), cv::FILLED);
         return f;
       }()},
      {"ring", ring},
      {"corner chain", chain},
      {"frame edges", edges},
      {"grey", FrameBuilder().paper(190).noise(8.0, 5).disc({100, 100}, 200).build_grey()},
      {"blue-green-red-alpha", bgra},
      {"pure noise, odd size", noise},
      {"one pixel", cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(255))},
      {"one row", cv::Mat(1, 37, CV_8UC1, cv::Scalar(201))},
  };
}

cv::Mat plain_mask(const cv::Mat& frame, int threshold) {
  cv::Mat grey = frame;
  if (frame.channels() == 3) cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  if (frame.channels() == 4) cv::cvtColor(frame, grey, cv::COLOR_BGRA2GRAY);
  cv::Mat mask;
  // The comparison is strict: at threshold 200 a pixel of 200 stays 0 and one of 201 becomes 255.
  cv::threshold(grey, mask, threshold, 255, cv::THRESH_BINARY);
  return mask;
}

cv::Mat mask_of_runs(const std::vector<BrightRun>& runs, cv::Size size) {
  cv::Mat mask(size, CV_8U, cv::Scalar(0));
  // x1 is the last bright column while colRange excludes its end, hence the + 1. Overlapping or
  // split runs would paint the same mask, so the spacing of runs needs a check of its own.
  for (const BrightRun& run : runs) mask.row(run.y).colRange(run.x0, run.x1 + 1).setTo(255);
  return mask;
}

TEST(FrameScan, BrightRunsMakeTheWholeFrameMask) {
  for (const Frame& f : frames()) {
    for (const int threshold : {0, 200, 254}) {
      std::vector<BrightRun> runs;
      cv::Mat buffer;
      find_bright_runs(f.image, threshold, runs, buffer);
      EXPECT_EQ(cv::norm(mask_of_runs(runs, f.image.size()), plain_mask(f.image, threshold), cv::NORM_INF), 0)
          << f.name << " " << threshold;
      for (std::size_t i = 1; i < runs.size(); ++i) {
        // Runs in one row must leave a dark pixel between them: after a run ending at 5 the next
        // may start at 7, since 5 + 1 < 7, but a start at 6 belongs to the same run.
        const bool ordered = runs[i - 1].y < runs[i].y || (runs[i - 1].y == runs[i].y && runs[i - 1].x1 + 1 < runs[i].x0);
        ASSERT_TRUE(ordered) << f.name << ": runs out of order or touching at " << i;
      }
    }
  }
}

TEST(FrameScan, NothingToFindInUnusableFrames) {
  const cv::Mat unusable[] = {cv::Mat(), cv::Mat(4, 4, CV_16UC1, cv::Scalar(60000)),
                              cv::Mat(4, 4, CV_8UC2, cv::Scalar::all(255))};
  for (const cv::Mat& frame : unusable) {
    // The leftover run shows that the list is emptied even when the frame is rejected.
    std::vector<BrightRun> runs = {{1, 2, 3}};
    cv::Mat buffer;
    find_bright_runs(frame, 200, runs, buffer);
    EXPECT_TRUE(runs.empty());
  }
}

TEST(FrameScan, GroupBoxesAreTheConnectedParts) {
  for (const Frame& f : frames()) {
    std::vector<BrightRun> runs;
    cv::Mat buffer;
    find_bright_runs(f.image, 200, runs, buffer);
    std::vector<cv::Rect> boxes = group_boxes(runs);

    cv::Mat labels, stats, centroids;
    const int n = cv::connectedComponentsWithStats(plain_mask(f.image, 200), labels, stats, centroids, 8);
    std::vector<cv::Rect> expected;
    for (int i = 1; i < n; ++i)
      expected.emplace_back(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                            stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT));
    // The two sides may list the parts in different orders, so both are sorted on all four fields;
    // parts with equal boxes stay as duplicates and must still match in number.
    const auto order = [](const cv::Rect& a, const cv::Rect& b) {
      return std::tie(a.y, a.x, a.width, a.height) < std::tie(b.y, b.x, b.width, b.height);
    };
    std::sort(boxes.begin(), boxes.end(), order);
    std::sort(expected.begin(), expected.end(), order);
    EXPECT_EQ(boxes, expected) << f.name;
  }
}

// Whether a byte of row `y` of `frame`, among its whole chunks, is more than `rise` above the reference's.
bool plainly_risen(const cv::Mat& frame, const cv::Mat& reference, int y, int rise) {
  const int bytes = frame.cols * frame.channels() / RISE_LIMIT_CHUNK_BYTES * RISE_LIMIT_CHUNK_BYTES;
  const uchar* f = frame.ptr<uchar>(y);
  const uchar* r = reference.ptr<uchar>(y);
  for (int i = 0; i < bytes; ++i)
    if (f[i] - r[i] > rise) return true;
  return false;
}

TEST(FrameScan, ChunkLimitsRuleOutOnlyRowsWithoutARiseAndLeaveTheRunsAlone) {
  constexpr int rise = 50;
  for (const Frame& f : frames()) {
    const cv::Mat& frame = f.image;
    // Backgrounds the frame rose over: itself, darker by about the rise, shifted by a pixel, uniform at its mean.
    cv::Mat darker, shifted;
    // No byte rises by more than 45 over this background, just within the limit of 50; subtract
    // saturates, so bytes below 45 become 0.
    cv::subtract(frame, cv::Scalar::all(rise - 5), darker);
    cv::copyMakeBorder(frame, shifted, 0, 1, 1, 0, cv::BORDER_REPLICATE);
    // Pixel (x, y) of the result is pixel (x - 1, y + 1) of the frame, with the border repeated
    // where that falls outside.
    shifted = shifted(cv::Rect(0, 1, frame.cols, frame.rows)).clone();
    const cv::Mat uniform(frame.size(), frame.type(), cv::mean(frame));
    for (const auto& [name, reference] : {std::pair<const char*, cv::Mat>{"itself", frame}, {"darker", darker},
                                          {"shifted", shifted}, {"uniform", uniform}}) {
      cv::Mat limits;
      make_rise_limits(reference, rise, limits);
      std::vector<uchar> over;
      std::vector<BrightRun> runs, plain_runs;
      cv::Mat buffer;
      const ChunkLimits chunk_limits{limits, over};
      find_bright_runs(frame, 200, runs, buffer, &chunk_limits);
      find_bright_runs(frame, 200, plain_runs, buffer);
      EXPECT_EQ(cv::norm(mask_of_runs(runs, frame.size()), mask_of_runs(plain_runs, frame.size()), cv::NORM_INF), 0)
          << f.name << " over " << name;
      ASSERT_EQ(static_cast<int>(over.size()), frame.rows) << f.name << " over " << name;
      for (int y = 0; y < frame.rows; ++y) {
        // Only a zero is a promise; a flagged row may turn out to hold no such rise, so nothing is
        // asserted for it.
        if (over[y] == 0) {
          ASSERT_FALSE(plainly_risen(frame, reference, y, rise)) << f.name << " over " << name << " row " << y;
        }
      }
    }
  }
  // A card without highlights, over itself, leaves every row out; limits of another shape, none.
  const cv::Mat card = FrameBuilder().paper().noise(4.0, 9).build();
  const auto rows_over = [&card](const cv::Mat& reference) {
    cv::Mat limits;
    make_rise_limits(reference, rise, limits);
    std::vector<uchar> over;
    std::vector<BrightRun> runs;
    cv::Mat buffer;
    const ChunkLimits chunk_limits{limits, over};
    find_bright_runs(card, 200, runs, buffer, &chunk_limits);
    return over;
  };
  EXPECT_EQ(rows_over(card), std::vector<uchar>(card.rows, 0));
  EXPECT_EQ(rows_over(FrameBuilder(320, 180).paper().build()), std::vector<uchar>(card.rows, 1));
}

}  // namespace
}  // namespace quelzo::domain::detection
