/*
 * Checks the detection helpers one by one on small hand-made inputs: a brightness gate, shape
 * measures of contours, zones of the frame, colour masks, the step from mask to position, and the
 * cooldown. Tables put cases on both sides of a limit, so a changed constant or comparison fails
 * in a row that shows its input. The helpers are called directly and independently; the cooldown
 * filter takes the previous time as an argument and returns the one to keep. The colour tests
 * light one pixel on a black frame and read the mask at that place.
 */
#include "quelzo/domain/detection/filters.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "support/synthetic_frames.hpp"

namespace quelzo::domain::detection {
namespace {

// The point is x, then y, whereas the masks below are read as row, then column: (320, 180) here is
// at(180, 320) there.
cv::Mat frame_with_pixel(cv::Vec3b colour, cv::Point at = {320, 180}) {
  cv::Mat frame(360, 640, CV_8UC3, cv::Scalar::all(0));
  frame.at<cv::Vec3b>(at) = colour;
  return frame;
}

TEST(Prefilter, BrightestGreyMustExceedTheThreshold) {
  cv::Mat grey_201(360, 640, CV_8UC1, cv::Scalar(0));
  grey_201.at<uchar>(5, 7) = 201;
  cv::Mat bgra;
  cv::cvtColor(frame_with_pixel({201, 201, 201}), bgra, cv::COLOR_BGR2BGRA);
  // The limit applies to grey, not to the brightest byte: pure red has a byte of 255 but a grey of
  // about 76. Exactly 200 is refused and 201 passes. The 16-bit and two-channel frames are bright,
  // yet refused for their format.
  const struct {
    const char* name;
    cv::Mat frame;
    bool expected;
  } cases[] = {
      {"black", support::FrameBuilder().build(), false},
      {"one pixel of grey 201", frame_with_pixel({201, 201, 201}), true},
      {"brightest pixel exactly 200", frame_with_pixel({200, 200, 200}), false},
      {"pure red: bright byte, dark grey", frame_with_pixel({0, 0, 255}), false},
      {"bright pixel in the last row", frame_with_pixel({255, 255, 255}, {639, 359}), true},
      {"grey frame", grey_201, true},
      {"four channels", bgra, true},
      {"empty", cv::Mat(), false},
      {"16-bit", cv::Mat(10, 10, CV_16UC1, cv::Scalar(60000)), false},
      {"two channels", cv::Mat(10, 10, CV_8UC2, cv::Scalar::all(255)), false},
  };
  for (const auto& c : cases) EXPECT_EQ(prefilter_frame(c.frame), c.expected) << c.name;
}

TEST(Circularity, DegenerateOutlinesAreZeroAndDiscsStayAtMostOne) {
  // These outlines enclose no area, and the first two have no length either. The result must be a
  // plain 0, not the NaN of a division by zero.
  EXPECT_EQ(compute_circularity({}), 0.0);
  EXPECT_EQ(compute_circularity({{4, 4}}), 0.0);
  EXPECT_EQ(compute_circularity({{4, 4}, {9, 4}}), 0.0);

  for (double area : {30.0, 300.0, 3000.0}) {
    cv::Mat grey = support::FrameBuilder().disc({320.3, 180.6}, area).build_grey();
    std::vector<Contour> contours;
    cv::findContours(grey, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    ASSERT_EQ(contours.size(), 1U);
    const double c = compute_circularity(contours[0]);
    // Pixel steps lengthen an outline, so a drawn disc falls short of 1. The bound leaves room for
    // the smallest, whose radius is only about 3 px.
    EXPECT_GT(c, 0.75) << area;
    EXPECT_LE(c, 1.0) << area;
  }
}

// Corners are pixel centres, as in contours from OpenCV, so 20 by 20 pixels give sides of 19 and
// an enclosed area of 361.
Contour rectangle(int width, int height) { return {{0, 0}, {width - 1, 0}, {width - 1, height - 1}, {0, height - 1}}; }

TEST(LinePattern, NeedsAtLeastTwoIndicators) {
  // A "U" whose hull is mostly empty: low solidity.
  const Contour hollow = {{0, 0}, {3, 0}, {3, 36}, {36, 36}, {36, 0}, {39, 0}, {39, 39}, {0, 39}};
  // The U encloses 39 * 39 - 33 * 36 = 333 of its hull's 1521, a solidity of about 0.22. Two
  // distant points already count as a line, while an empty or single-point contour does not.
  const struct {
    const char* name;
    Contour contour;
    bool expected;
  } cases[] = {
      {"square", rectangle(20, 20), false},
      {"thin bar: flat and elongated", rectangle(30, 2), true},
      {"4:1 rectangle: one weak indicator", rectangle(40, 10), false},
      {"hollow U: low solidity and low circularity", hollow, true},
      {"empty", {}, false},
      {"one point", {{3, 3}}, false},
      {"two points far apart", {{0, 0}, {20, 0}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_line_pattern(c.contour, compute_circularity(c.contour)), c.expected) << c.name;
  }
}

TEST(SpatialZone, BordersAreIncludedInTheValidZone) {
  // For 640 by 360 the margin is 15 percent on each side: x from 96 to 544 and y from 54 to 306
  // are valid, both ends included. A negative coordinate is noise, not an error.
  const struct {
    ShotCoord position;
    ShotType expected;
  } cases[] = {
      {{96, 54}, ShotType::VALID},  {{95, 54}, ShotType::NOISE},   {{96, 53}, ShotType::NOISE},
      {{544, 306}, ShotType::VALID}, {{545, 306}, ShotType::NOISE}, {{544, 307}, ShotType::NOISE},
      {{320, 180}, ShotType::VALID}, {{-5, 180}, ShotType::NOISE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_spatial_zone(c.position, {640, 360}), c.expected) << c.position.x << "," << c.position.y;
  }
}

TEST(EdgeTest, CentresWithinTwentyFivePixelsOfAnEdgeAreNear) {
  // A distance of exactly 25 is no longer near: 25 and 615 = 640 - 25 pass, 24 and 616 do not. The
  // same holds for 335 and 336 with a height of 360.
  const struct {
    ShotCoord position;
    bool expected;
  } cases[] = {
      {{25, 25}, false}, {{24, 100}, true}, {{616, 100}, true}, {{615, 335}, false},
      {{100, 336}, true}, {{100, 24}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_center_near_edge(c.position, {640, 360}), c.expected) << c.position.x << "," << c.position.y;
  }
}

TEST(BandThreshold, ExcludesTheLowerBoundAndIncludesTheUpper) {
  cv::Mat values(1, 6, CV_8UC1);
  const uchar raw[] = {15, 16, 155, 156, 180, 181};
  for (int i = 0; i < 6; ++i) values.at<uchar>(0, i) = raw[i];
  const cv::Mat hue_band = threshold_channel(values, 15, 155);
  // Comparing two matrices gives 255 wherever they differ, so a count of zero means that the whole
  // row matches: 16 and 155 are in, 15 and 156 are out.
  EXPECT_EQ(cv::countNonZero(hue_band != cv::Mat(cv::Mat_<uchar>({1, 6}, {0, 255, 255, 0, 0, 0}))), 0);
  const cv::Mat value_band = threshold_channel(values, 180, 255);
  EXPECT_EQ(value_band.at<uchar>(0, 4), 0);
  EXPECT_EQ(value_band.at<uchar>(0, 5), 255);
  EXPECT_TRUE(threshold_channel(cv::Mat(), 1, 2).empty());
}

TEST(ColourMasks, SelectTheLaserColours) {
  // Colours are in BGR order. Pale red has a saturation of 100 / 250, too little for the HSV mask,
  // yet its red is 1.67 times the other channels and passes the ratio mask. Dark red fails both,
  // so a pure hue is not enough without brightness.
  const struct {
    const char* name;
    cv::Vec3b colour;
    bool hsv;
    bool red_ratio;
    bool brightness;
  } cases[] = {
      {"saturated red", {0, 0, 255}, true, true, false},
      {"pale red on paper", {150, 150, 250}, false, true, false},
      {"white", {255, 255, 255}, false, false, true},
      {"dark red", {0, 0, 150}, false, false, false},
      {"green", {0, 255, 0}, false, false, false},
  };
  for (const auto& c : cases) {
    const cv::Mat frame = frame_with_pixel(c.colour);
    EXPECT_EQ(extract_laser_pixels_hsv(frame).at<uchar>(180, 320) == 255, c.hsv) << c.name;
    EXPECT_EQ(extract_laser_pixels_rgb_ratio(frame).at<uchar>(180, 320) == 255, c.red_ratio) << c.name;
    EXPECT_EQ(extract_laser_pixels(frame).at<uchar>(180, 320) == 255, c.hsv || c.red_ratio) << c.name;
    EXPECT_EQ(extract_laser_pixels_brightness(frame).at<uchar>(180, 320) == 255, c.brightness) << c.name;
    // The count shows that the combined mask neither grows nor removes a lone pixel and takes
    // nothing from the black background.
    EXPECT_EQ(cv::countNonZero(extract_laser_pixels(frame)), c.hsv || c.red_ratio ? 1 : 0) << c.name;
  }
  EXPECT_EQ(extract_laser_pixels_brightness(frame_with_pixel({240, 240, 240})).at<uchar>(180, 320), 0);
  EXPECT_EQ(extract_laser_pixels_brightness(frame_with_pixel({241, 241, 241})).at<uchar>(180, 320), 255);
}

TEST(ColourMasks, GreyAndUnusableFramesGiveNoSelection) {
  const cv::Mat grey(20, 30, CV_8UC1, cv::Scalar(255));
  EXPECT_EQ(cv::countNonZero(extract_laser_pixels(grey)), 0);
  EXPECT_EQ(extract_laser_pixels(grey).size(), grey.size());
  EXPECT_EQ(cv::countNonZero(extract_laser_pixels_brightness(grey)), 20 * 30);
  // An unusable frame gives an empty mask, whereas a grey one gives a full-size mask of zeros, so
  // a caller can tell the two apart.
  for (const cv::Mat& bad : {cv::Mat(), cv::Mat(4, 4, CV_16UC3, cv::Scalar::all(1))}) {
    EXPECT_TRUE(extract_laser_pixels(bad).empty());
    EXPECT_TRUE(extract_laser_pixels_brightness(bad).empty());
  }
}

TEST(MaskToPosition, TakesTheLargestBlobAndNeedsARadiusAboveTheMinimum) {
  cv::Mat mask(100, 100, CV_8UC1, cv::Scalar(0));
  EXPECT_FALSE(identify_laser_shot_coords(mask));

  cv::line(mask, {10, 10}, {14, 10}, cv::Scalar(255));  // five pixels: enclosing radius exactly 2
  EXPECT_FALSE(identify_laser_shot_coords(mask));
  // The clone leaves the five-pixel line in `mask` for the steps below. The centre of the longer
  // line is (12.5, 10), which comes out as x = 12.
  cv::Mat six = mask.clone();
  cv::line(six, {10, 10}, {15, 10}, cv::Scalar(255));  // radius 2.5, no area: the circle's centre
  EXPECT_EQ(identify_laser_shot_coords(six), (ShotCoord{12, 10}));

  cv::circle(mask, {70, 60}, 3, cv::Scalar(255), cv::FILLED);
  cv::circle(mask, {30, 70}, 8, cv::Scalar(255), cv::FILLED);
  // The line and the smaller disc are still in the mask, so this fails if the first or the last
  // blob is taken instead of the largest.
  EXPECT_EQ(identify_laser_shot_coords(mask), (ShotCoord{30, 70}));
  EXPECT_FALSE(identify_laser_shot_coords(mask, 8));
  EXPECT_FALSE(identify_laser_shot_coords(cv::Mat()));
}

TEST(LargestContour, IsTheLargestAreaAndTheFirstOfEqualOnes) {
  const Contour line{{0, 0}, {9, 0}};                               // no area
  const Contour small{{0, 0}, {4, 0}, {4, 4}, {0, 4}};              // 16
  const Contour large{{10, 10}, {20, 10}, {20, 20}, {10, 20}};      // 100
  const Contour also_large{{30, 30}, {40, 30}, {40, 40}, {30, 40}};  // 100
  const LargestContour found = find_largest_contour({line, small, large, also_large});
  EXPECT_EQ(found.index, 2u);
  EXPECT_DOUBLE_EQ(found.area, 100.0);
  // A search that starts at area 0 and accepts only larger ones would find nothing here.
  EXPECT_EQ(find_largest_contour({line}).index, 0u) << "an outline without area still counts";
}

TEST(CooldownFilter, DropsPositionsWithinTheCooldown) {
  const ShotCoord p{5, 6};
  const std::int64_t previous = 1'000'000'000;
  const struct {
    std::optional<ShotCoord> position;
    std::int64_t now;
    bool accepted;
  } cases[] = {
      {p, previous + 200'000'000, false},
      {p, previous + 200'000'001, true},
      {p, previous + 5, false},
      {std::nullopt, previous + 900'000'000, false},
  };
  for (const auto& c : cases) {
    const auto [position, time] = filter_laser_shots_at(c.position, previous, domain::SHOT_COOLDOWN_NS, c.now);
    EXPECT_EQ(position.has_value(), c.accepted);
    // A refused position leaves the old time in place, so repeated detections during the cooldown
    // do not prolong it.
    EXPECT_EQ(time, c.accepted ? c.now : previous);
  }
  EXPECT_EQ(filter_laser_shots(std::nullopt, 42), (std::pair<std::optional<ShotCoord>, std::int64_t>{std::nullopt, 42}));
  // This form reads the clock itself, so only acceptance and a positive time can be checked.
  const auto [position, time] = filter_laser_shots(p, 0);
  EXPECT_EQ(position, p);
  EXPECT_GT(time, 0);
}

}  // namespace
}  // namespace quelzo::domain::detection
