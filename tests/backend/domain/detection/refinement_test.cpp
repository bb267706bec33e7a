/*
 * Runs the centre-finding and ring-measuring functions on small synthetic images whose geometry is
 * known. The ring profile and the gradient vote are compared with slow, plain versions written
 * here, over one shared list of varied images. The other functions are held to the centre, radii
 * or counts that follow from how each image was drawn, within a tolerance where pixels blur the
 * answer. Most searches start a few pixels off the true centre, so returning the start unchanged
 * would fail. The last test feeds odd sizes and pixel types to seven of the functions and pins
 * what they give when nothing can be found.
 */
#include "quelzo/domain/detection/refinement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "quelzo/domain/detection/ring_profile.hpp"
#include "support/synthetic_frames.hpp"

namespace quelzo::domain::detection {
namespace {

using support::FrameBuilder;

// A grey image whose value depends on the distance to a centre only.
template <typename Profile>
cv::Mat radial_image(cv::Size size, cv::Point2d center, Profile value) {
  cv::Mat grey(size, CV_8UC1);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      // saturate_cast rounds and clamps, so a falling profile may go below zero: 250 - 4 * d at
      // distance 70 is -30 and is stored as 0.
      grey.at<uchar>(y, x) = cv::saturate_cast<uchar>(value(std::hypot(x - center.x, y - center.y)));
    }
  }
  return grey;
}

// --- Reference implementations, written plainly, for the optimised passes ------------------------------------

RingProfile reference_ring_profile(const cv::Mat& grey, ShotCoord c, int limit) {
  // The slowest correct method: visit the whole image, drop each pixel into the bucket of its
  // whole-number distance, then divide. The centre may lie outside the image, since it is used
  // only to compute distances.
  std::vector<double> sums(limit + 1, 0.0);
  std::vector<double> counts(limit + 1, 0.0);
  for (int y = 0; y < grey.rows; ++y) {
    for (int x = 0; x < grey.cols; ++x) {
      // The cast truncates, so bucket r holds distances from r up to but not including r + 1. The
      // offset (3, 2) has distance 3.6 and belongs to radius 3.
      const auto r = static_cast<int>(std::sqrt(static_cast<double>((x - c.x) * (x - c.x) + (y - c.y) * (y - c.y))));
      if (r > limit) continue;
      sums[r] += grey.at<uchar>(y, x);
      counts[r] += 1;
    }
  }
  RingProfile out;
  for (int r = 0; r <= limit; ++r) {
    if (counts[r] > 0) {
      // Coverage compares the pixels found with the circumference rounded down: 62 for radius 10.
      // Radius 0 has one pixel. A whole ring can hold more than that, such as 8 pixels against 6
      // at radius 1, hence the cap at 1.
      const double expected = r > 0 ? std::max(1.0, std::floor(2 * M_PI * r)) : 1.0;
      out.profile.push_back(sums[r] / counts[r]);
      out.coverage.push_back(std::min(1.0, counts[r] / expected));
    } else {
      // Ends the profile early when this radius is empty and the one before it was below a tenth
      // covered. The test r > 20 comes first, which also keeps the index r - 1 from being
      // evaluated at radius 0. Earlier empty radii are stored as zeros so that the index stays
      // equal to the radius.
      if (r > 20 && out.coverage[r - 1] < 0.1) break;
      out.profile.push_back(0.0);
      out.coverage.push_back(0.0);
    }
  }
  return out;
}

// Each strong edge pixel votes for points along its gradient, which points towards brighter grey.
// Votes from the edge of a bright round spot therefore pile up at its centre, and the highest pile
// after blurring is the answer. When there is too little to vote with, the given centre comes back
// with confidence 0.
CenterEstimate reference_gradient_vote(const cv::Mat& grey, ShotCoord c, int radius) {
  const int x1 = std::max(0, c.x - radius);
  const int x2 = std::min(grey.cols, c.x + radius);
  const int y1 = std::max(0, c.y - radius);
  const int y2 = std::min(grey.rows, c.y + radius);
  // Also catches a centre so far outside that the clipped window has a negative size, before a
  // rectangle is built from it.
  if (y2 - y1 < 20 || x2 - x1 < 20) return {c, 0.0};
  // The copy matters: on a mere view into the frame, Sobel would read real pixels beyond the
  // window at its border. On a copy it extrapolates from the window itself.
  const cv::Mat region = grey(cv::Rect(x1, y1, x2 - x1, y2 - y1)).clone();
  cv::Mat gx;
  cv::Mat gy;
  cv::Mat magnitude;
  cv::Sobel(region, gx, CV_32F, 1, 0, 3);
  cv::Sobel(region, gy, CV_32F, 0, 1, 3);
  cv::magnitude(gx, gy, magnitude);
  std::vector<float> sorted(magnitude.begin<float>(), magnitude.end<float>());
  std::sort(sorted.begin(), sorted.end());
  // The 90th percentile, interpolated between neighbours. Six values would give rank 4.5, halfway
  // between sorted[4] and sorted[5].
  const double rank = 0.9 * (sorted.size() - 1);
  const auto lo = static_cast<std::size_t>(rank);
  const std::size_t hi = std::min(lo + 1, sorted.size() - 1);
  const double threshold = sorted[lo] + (static_cast<double>(sorted[hi]) - sorted[lo]) * (rank - lo);
  int strong = 0;
  std::vector<cv::Point> kept;
  for (int y = 0; y < region.rows; ++y) {
    for (int x = 0; x < region.cols; ++x) {
      const float m = magnitude.at<float>(y, x);
      // The comparison is strict, so a uniform image, with all magnitudes and the threshold at 0,
      // has no strong pixel. The second limit of 1.0 keeps near-flat pixels from voting and
      // ensures that the later division by the magnitude is never by zero.
      if (m > threshold) {
        ++strong;
        if (m > 1.0F) kept.push_back({x, y});
      }
    }
  }
  if (strong < 10 || kept.size() < 10) return {c, 0.0};
  cv::Mat votes(region.size(), CV_32F, cv::Scalar(0));
  int cast = 0;
  // With radius 150 the distances are 20, 30 and so on up to 110, so one edge pixel casts at most
  // ten votes.
  for (int d = 20; d < std::min(radius, 120); d += 10) {
    for (const cv::Point& p : kept) {
      const float ux = gx.at<float>(p) / magnitude.at<float>(p);
      const float uy = gy.at<float>(p) / magnitude.at<float>(p);
      // The product is formed in float and only then widened, and the cast truncates towards zero.
      // A position of -0.4 thus becomes 0 and passes the range check below. Rounding differently
      // could move a vote by a pixel and break the exact comparison of centres.
      const auto vx = static_cast<int>(p.x + static_cast<double>(ux * d));
      const auto vy = static_cast<int>(p.y + static_cast<double>(uy * d));
      if (vx < 0 || vx >= region.cols || vy < 0 || vy >= region.rows) continue;
      votes.at<float>(vy, vx) += 1.0F;
      ++cast;
    }
  }
  if (cast == 0) return {c, 0.0};
  // Votes of one centre scatter over neighbouring pixels. The blur gathers them, so that the peak
  // reflects a cluster rather than a single lucky pixel.
  cv::GaussianBlur(votes, votes, cv::Size(7, 7), 0);
  float peak = -1.0F;
  cv::Point at;
  for (int y = 0; y < votes.rows; ++y) {
    for (int x = 0; x < votes.cols; ++x) {
      // Strictly greater, so among equal peaks the topmost wins, then the leftmost.
      if (votes.at<float>(y, x) > peak) {
        peak = votes.at<float>(y, x);
        at = {x, y};
      }
    }
  }
  // The window's origin is added back to give frame coordinates. Confidence sets the blurred peak
  // against a twentieth of the voters plus one: with 200 voters the divisor is 11, so a peak of
  // 5.5 gives 0.5.
  return {{x1 + at.x, y1 + at.y}, std::min(1.0, peak / (0.05 * kept.size() + 1.0))};
}

// One picture with the centre handed to the functions, which is the starting guess and not
// necessarily where the spot was drawn.
struct ImageCase {
  const char* name;
  cv::Mat grey;
  ShotCoord center;
};

// The cases reach different branches: exact and wrong guesses, noise, windows cut by the frame
// edge, a start outside the frame and an image smaller than the search radius.
std::vector<ImageCase> varied_images() {
  return {
      {"saturated spot", FrameBuilder().saturated_spot({320, 180}, 1600).build_grey(), {320, 180}},
      {"large spot, centre guessed off", FrameBuilder().saturated_spot({300.4, 170.7}, 2500).build_grey(), {306, 175}},
      {"noisy paper, JPEG", FrameBuilder().paper(175).saturated_spot({200, 150}, 900).noise(7, 3).jpeg(70).build_grey(),
       {201, 149}},
      {"near a corner", FrameBuilder().saturated_spot({12, 9}, 1200).build_grey(), {12, 9}},
      {"centre outside the image", FrameBuilder().noise(30, 9).build_grey(), {-40, 400}},
      {"small image", FrameBuilder(45, 30).disc({20, 14}, 200).noise(10, 4).build_grey(), {20, 14}},
  };
}

// Exact equality of doubles is fair here: the sums are whole numbers, which a double holds without
// error, so the order of adding cannot change them. Limit 20 never reaches the early end, which
// needs a radius above 20; the larger limits can.
TEST(RingProfile, OnePassMatchesThePlainPerPixelSums) {
  for (const auto& c : varied_images()) {
    for (int limit : {280, 40, 20}) {
      const RingProfile expected = reference_ring_profile(c.grey, c.center, limit);
      const RingProfile actual = compute_ring_profile(c.grey, c.center, limit);
      EXPECT_EQ(actual.profile, expected.profile) << c.name << " limit " << limit;
      EXPECT_EQ(actual.coverage, expected.coverage) << c.name << " limit " << limit;
    }
  }
}

// From x = -100 the nearest column is 100 px away, so the first radii find no pixel. From the
// middle, the corners are about 367 px away and each radius up to 280 meets the image.
TEST(RingProfile, EndsAfterAnEmptyPoorlyCoveredRadius) {
  const cv::Mat grey(360, 640, CV_8UC1, cv::Scalar(90));
  const RingProfile far_left = compute_ring_profile(grey, {-100, 180}, 280);
  EXPECT_EQ(far_left.profile.size(), 21U);  // radii 0..20 stay, empty; radius 21 ends it
  const RingProfile centred = compute_ring_profile(grey, {320, 180}, 280);
  EXPECT_EQ(centred.profile.size(), 281U);
  EXPECT_DOUBLE_EQ(centred.coverage[0], 1.0);
  EXPECT_DOUBLE_EQ(centred.profile[100], 90.0);
}

// The plain vote is given 150, while the tested call passes no radius, so the radius it uses by
// itself has to agree with this number.
TEST(GradientVoting, ArrayVoteMatchesThePlainVote) {
  for (const auto& c : varied_images()) {
    const CenterEstimate expected = reference_gradient_vote(c.grey, c.center, 150);
    const CenterEstimate actual = find_center_by_gradient_voting(c.grey, c.center);
    EXPECT_EQ(actual.center, expected.center) << c.name;
    EXPECT_NEAR(actual.confidence, expected.confidence, 1e-6) << c.name;
  }
}

TEST(GradientVoting, FindsTheCentreOfARingedSpot) {
  const cv::Mat grey = FrameBuilder().saturated_spot({300, 200}, 2500).build_grey();
  const CenterEstimate found = find_center_by_gradient_voting(grey, {306, 195});
  EXPECT_NEAR(found.center.x, 300, 2);
  EXPECT_NEAR(found.center.y, 200, 2);
  EXPECT_GT(found.confidence, 0.1);
}

// The two images fail differently in the plain vote: one window is lower than 20 px, the other is
// large enough but has no gradient anywhere.
TEST(GradientVoting, TooLittleStructureGivesTheInitialCentre) {
  const struct {
    const char* name;
    cv::Mat grey;
  } cases[] = {
      {"15 px high", FrameBuilder(640, 15).disc({320, 7}, 100).build_grey()},
      {"uniform", cv::Mat(360, 640, CV_8UC1, cv::Scalar(128))},
  };
  for (const auto& c : cases) {
    const CenterEstimate found = find_center_by_gradient_voting(c.grey, {320, 7});
    EXPECT_EQ(found.center, (ShotCoord{320, 7})) << c.name;
    EXPECT_EQ(found.confidence, 0.0) << c.name;
  }
}

// The disc jumps straight from 0 to 255, so each of the seven thresholds, 230 down to 140, cuts
// the same outline. Its area of about 1257 stays under the default maximum of 1600.
TEST(ConcentricEllipses, SaturatedDiscGivesOneEllipsePerLevel) {
  const cv::Mat grey = radial_image({640, 360}, {320, 180}, [](double d) { return d <= 20 ? 255 : 0; });
  const EllipseSearchResult found = detect_concentric_ellipses(grey, {322, 179});
  ASSERT_EQ(found.ellipses.size(), 7U);
  for (std::size_t i = 0; i < found.ellipses.size(); ++i) {
    // Ellipses come in the order of the levels, brightest first.
    EXPECT_EQ(found.ellipses[i].level, DEFAULT_ELLIPSE_CONFIG.threshold_levels()[i]);
    EXPECT_NEAR(found.ellipses[i].axes.first, 20, 1.0);
  }
  ASSERT_TRUE(found.center);
  EXPECT_NEAR(found.center->x, 320, 1);
  EXPECT_NEAR(found.center->y, 180, 1);
}

// The start lies 5 px from the left edge, so a window around it is cut there. A missing or wrong
// offset would shift the reported centre away from x = 14.
TEST(ConcentricEllipses, ClippedRegionStillReportsFrameCoordinates) {
  const cv::Mat grey = radial_image({640, 360}, {14, 100}, [](double d) { return d <= 9 ? 255 : 0; });
  const EllipseSearchResult found = detect_concentric_ellipses(grey, {5, 100});
  ASSERT_FALSE(found.ellipses.empty());
  EXPECT_NEAR(found.ellipses[0].center.x, 14, 0.5);
  EXPECT_NEAR(found.ellipses[0].center.y, 100, 0.5);
  EXPECT_EQ(found.center, (ShotCoord{14, 100}));
}

// Each shape is meant to fail one limit only. The first is tiny but centred, the second has an
// axis ratio of 2.1 with a moderate area, and the third is round but 25 px away where the default
// maximum distance is 20.
TEST(ConcentricEllipses, RejectsSmallElongatedAndDistantContours) {
  cv::Mat tiny(360, 640, CV_8UC1, cv::Scalar(0));
  cv::rectangle(tiny, {318, 178}, {322, 182}, cv::Scalar(255), cv::FILLED);  // area 16
  cv::Mat elongated(360, 640, CV_8UC1, cv::Scalar(0));
  cv::ellipse(elongated, {320, 180}, {21, 10}, 0, 0, 360, cv::Scalar(255), cv::FILLED);
  const cv::Mat distant = radial_image({640, 360}, {345, 180}, [](double d) { return d <= 8 ? 255 : 0; });
  for (const cv::Mat& grey : {tiny, elongated, distant}) {
    const EllipseSearchResult found = detect_concentric_ellipses(grey, {320, 180});
    EXPECT_TRUE(found.ellipses.empty());
    EXPECT_FALSE(found.center);
  }
}

// Covers the methods other than the default threshold search. They may find nothing, so only what
// is found gets checked: level 0, since no grey threshold belongs to it, and a distance within the
// default 20 px.
TEST(ConcentricEllipses, EveryMethodRuns) {
  const cv::Mat grey = FrameBuilder().saturated_spot({320, 180}, 800).build_grey();
  for (EllipseSearchMethod method :
       {EllipseSearchMethod::CANNY, EllipseSearchMethod::ADAPTIVE, EllipseSearchMethod::LOG}) {
    EllipseDetectionConfig settings;
    settings.method = method;
    const EllipseSearchResult found = detect_concentric_ellipses(grey, {320, 180}, settings);
    for (const auto& e : found.ellipses) {
      EXPECT_EQ(e.level, 0) << to_string(method);
      EXPECT_LE(std::hypot(e.center.x - 320, e.center.y - 180), 20.0) << to_string(method);
    }
    if (found.center) {
      EXPECT_NEAR(found.center->x, 320, 3) << to_string(method);
      EXPECT_NEAR(found.center->y, 180, 3) << to_string(method);
    }
  }
}

// Bright disc of grey 200 up to radius 30, a step of grey 100 up to 30 + gap, black beyond.
cv::Mat two_steps(int gap) {
  return radial_image({640, 360}, {320, 180}, [gap](double d) { return d < 30 ? 200 : d < 30 + gap ? 100 : 0; });
}

TEST(InterferenceRings, CloseMaximaMergeIntoTheStrongerOne) {
  // The smoothing widens each step's gradient over seven radii, so steps 5 px apart give maxima a few px apart.
  const auto close = detect_interference_rings(two_steps(5), {320, 180});
  ASSERT_EQ(close.size(), 1U);
  EXPECT_NEAR(close[0].radius, 32, 4);
  // The drops at 30 and 55 are far enough apart to stay two rings. With a gap of 5 both drops are
  // 100 grey levels, so the tolerance above accepts a radius near either.
  const auto apart = detect_interference_rings(two_steps(25), {320, 180});
  ASSERT_EQ(apart.size(), 2U);
  EXPECT_NEAR(apart[0].radius, 30, 4);
  EXPECT_NEAR(apart[1].radius, 55, 4);
  EXPECT_EQ(apart[1].center, (ShotCoord{320, 180}));
}

TEST(InterferenceRings, FindsTheRingsOfASaturatedSpotInOrder) {
  const auto rings = detect_interference_rings(FrameBuilder().saturated_spot({320, 180}, 1600).build_grey(),
                                               {320, 180});
  ASSERT_GE(rings.size(), 3U);
  // A difference above 10 proves rising order and minimum spacing in one check.
  for (std::size_t i = 1; i < rings.size(); ++i) EXPECT_GT(rings[i].radius - rings[i - 1].radius, 10);
}

TEST(InterferenceRings, NothingOnUniformOrTinyImages) {
  EXPECT_TRUE(detect_interference_rings(cv::Mat(360, 640, CV_8UC1, cv::Scalar(128)), {320, 180}).empty());
  EXPECT_TRUE(detect_interference_rings(cv::Mat(12, 12, CV_8UC1, cv::Scalar(255)), {6, 6}).empty());
  // The same image gives two rings above, but both steps lie beyond radius 19.
  EXPECT_TRUE(detect_interference_rings(two_steps(25), {320, 180}, 19).empty());
}

// Thin circular arc of the given radius from `from` to `to` degrees (OpenCV's angles, clockwise on screen).
cv::Mat arc_image(int radius, double from, double to) {
  cv::Mat grey(360, 640, CV_8UC1, cv::Scalar(0));
  cv::ellipse(grey, {320, 180}, {radius, radius}, 0, from, to, cv::Scalar(255), 2);
  return grey;
}

TEST(ArcsByEdge, FindsRingArcsAndTheirCentre) {
  cv::Mat grey(360, 640, CV_8UC1, cv::Scalar(0));
  for (int r : {40, 70, 100}) cv::ellipse(grey, {320, 180}, {r, r}, 0, 0, 270, cv::Scalar(255), 2);
  const ArcSearchResult found = detect_arcs_by_edge(grey, {324, 184});
  ASSERT_GE(found.radii.size(), 3U);
  EXPECT_NEAR(found.center.x, 320, 2);
  EXPECT_NEAR(found.center.y, 180, 2);
  EXPECT_GT(found.confidence, 0.0);
}

// Angles are compared as plain maximum minus minimum. Around the negative x axis that gives nearly
// 6.28 for an arc that really covers 0.35 rad, and this test fixes that behaviour.
TEST(ArcsByEdge, AngleSpreadIsTakenWithoutWrapAround) {
  // A 20 degree arc on the negative x axis spans angles near +pi and -pi: accepted.
  EXPECT_FALSE(detect_arcs_by_edge(arc_image(100, 170, 190), {320, 180}).radii.empty());
  // The same arc on the positive x axis spans 0.35 rad: too short.
  const ArcSearchResult short_arc = detect_arcs_by_edge(arc_image(100, -10, 10), {320, 180});
  EXPECT_TRUE(short_arc.radii.empty());
  EXPECT_EQ(short_arc.center, (ShotCoord{320, 180}));
  EXPECT_EQ(short_arc.confidence, 0.0);
}

// A slope of 4 per pixel still leaves 54 at radius 49, so nothing is clamped to 0 and the means
// must fall strictly.
TEST(RadialProfile, MeanGreyPerRadiusWithinTheImage) {
  const cv::Mat grey = radial_image({640, 360}, {320, 180}, [](double d) { return 250 - 4 * d; });
  const std::vector<double> profile = compute_radial_profile(grey, {320, 180});
  ASSERT_EQ(profile.size(), 49U);  // radii 1..49
  for (std::size_t i = 0; i + 1 < profile.size(); ++i) EXPECT_GT(profile[i], profile[i + 1]);
  // Index 9 is radius 10, because the profile starts at radius 1.
  EXPECT_NEAR(profile[9], 250 - 4 * 10, 2.0);
  // Circles must stay inside the image: 30 px from the left edge leaves radii 1 to 29. At 4 px the
  // result is empty rather than a profile of three values.
  EXPECT_EQ(compute_radial_profile(grey, {30, 180}).size(), 29U);
  EXPECT_TRUE(compute_radial_profile(grey, {4, 180}).empty());
}

TEST(RadialProfileCentre, MovesTowardsTheSymmetricCentre) {
  const cv::Mat grey = radial_image({640, 360}, {320, 180}, [](double d) { return 250 - 4 * d; });
  const ShotCoord found = find_center_from_radial_profile(grey, {324, 177});
  EXPECT_NEAR(found.x, 320, 1);
  EXPECT_NEAR(found.y, 180, 1);
  EXPECT_EQ(find_center_from_radial_profile(grey, {2, 2}, 4), (ShotCoord{2, 2}));  // no position qualifies
}

// Two bright rings about 5 px wide at radii 30 and 50, the same radii that are passed in. The
// start is off by 5 and 4 px, so the true centre is among the positions around it.
TEST(RingRefinement, SearchesAroundButNeverAtTheInitialCentre) {
  const cv::Mat grey = radial_image({640, 360}, {320, 180}, [](double d) {
    return std::abs(d - 30) < 2.5 || std::abs(d - 50) < 2.5 ? 220 : 20;
  });
  const CenterEstimate found = refine_center_with_rings(grey, {325, 176}, {30, 50});
  EXPECT_NE(found.center, (ShotCoord{325, 176}));
  EXPECT_NEAR(found.center.x, 320, 1);
  EXPECT_NEAR(found.center.y, 180, 1);
  EXPECT_GT(found.confidence, 0.0);
  EXPECT_LE(found.confidence, 1.0);

  // Without radii there is nothing to score, and the start comes back with confidence 0.
  const CenterEstimate no_radii = refine_center_with_rings(grey, {325, 176}, {});
  EXPECT_EQ(no_radii.center, (ShotCoord{325, 176}));
  EXPECT_EQ(no_radii.confidence, 0.0);
}

TEST(Refinements, UnusableOrTinyImagesGiveTheNothingFoundResults) {
  cv::Mat bgra;
  cv::cvtColor(FrameBuilder(64, 48).disc({32, 24}, 300).build(), bgra, cv::COLOR_BGR2BGRA);
  const struct {
    const char* name;
    cv::Mat image;
  } cases[] = {
      {"empty", cv::Mat()},
      {"one pixel", cv::Mat(1, 1, CV_8UC1, cv::Scalar(255))},
      {"3 x 3 white", cv::Mat(3, 3, CV_8UC1, cv::Scalar(255))},
      {"one row", cv::Mat(1, 640, CV_8UC1, cv::Scalar(255))},
      {"16-bit", cv::Mat(50, 50, CV_16UC1, cv::Scalar(4000))},
      {"two channels", cv::Mat(50, 50, CV_8UC2, cv::Scalar::all(255))},
      {"four channels", bgra},
      {"colour", FrameBuilder(64, 48).disc({32, 24}, 300).build()},
  };
  // Inside the 3 x 3 image but outside the single pixel and the single row, so starts beyond the
  // border are exercised too.
  const ShotCoord c{2, 1};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const EllipseSearchResult ellipses = detect_concentric_ellipses(k.image, c);
    // A centre is reported exactly when at least one ellipse was found. For these images the
    // checks are mostly such relations and ranges; the two calls cast to void only have to return.
    EXPECT_EQ(ellipses.center.has_value(), !ellipses.ellipses.empty());
    const CenterEstimate vote = find_center_by_gradient_voting(k.image, c);
    EXPECT_GE(vote.confidence, 0.0);
    EXPECT_LE(vote.confidence, 1.0);
    (void)detect_interference_rings(k.image, c);
    const ArcSearchResult arcs = detect_arcs_by_edge(k.image, c);
    EXPECT_GE(arcs.confidence, 0.0);
    EXPECT_LE(compute_radial_profile(k.image, c).size(), 49U);
    (void)find_center_from_radial_profile(k.image, c);
    const CenterEstimate rings = refine_center_with_rings(k.image, c, {10, 20});
    EXPECT_LE(rings.confidence, 1.0);
  }
  // Unusable images: exactly the documented defaults.
  for (const cv::Mat& bad : {cv::Mat(), cv::Mat(50, 50, CV_16UC1), cv::Mat(50, 50, CV_8UC2)}) {
    // The last two matrices are created without values, so their pixels are arbitrary. The results
    // may depend on the type alone.
    EXPECT_TRUE(detect_concentric_ellipses(bad, c).ellipses.empty());
    EXPECT_EQ(find_center_by_gradient_voting(bad, c).center, c);
    EXPECT_TRUE(detect_interference_rings(bad, c).empty());
    EXPECT_TRUE(detect_arcs_by_edge(bad, c).radii.empty());
    EXPECT_TRUE(compute_radial_profile(bad, c).empty());
    EXPECT_EQ(find_center_from_radial_profile(bad, c), c);
    EXPECT_EQ(refine_center_with_rings(bad, c, {10}).center, c);
  }
  // Colour input is converted: the same answer as its grey image.
  const cv::Mat colour = FrameBuilder().saturated_spot({320, 180}, 1600).build();
  // Both builders get the same calls and no noise, so they draw the same scene and the two lists
  // of rings can be compared as a whole.
  const cv::Mat grey = FrameBuilder().saturated_spot({320, 180}, 1600).build_grey();
  EXPECT_EQ(detect_interference_rings(colour, {320, 180}), detect_interference_rings(grey, {320, 180}));
}

}  // namespace
}  // namespace quelzo::domain::detection
