// The marker tracker: one search at a time, one search per frame, and a processing thread that never waits.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "quelzo/application/marker_tracker.hpp"

namespace quelzo::application {
namespace {
using namespace std::chrono_literals;

// Each call makes a new image with the same white pixels, so the tracker can tell two frames apart
// only by identity, not by content.
domain::FramePtr frame() { return domain::share_frame(cv::Mat(36, 64, CV_8UC3, cv::Scalar::all(255))); }

domain::ArucoDetectionResult found(int markers) {
  domain::ArucoDetectionResult result;
  result.markers_detected = markers;
  return result;
}

TEST(MarkerTracker, AFrameAlreadySearchedIsAnsweredFromThatSearch) {
  int searches = 0;
  // The marker count is the running number of the search, so each answer shows which search it
  // came from.
  MarkerTracker tracker([&](const cv::Mat&) { return found(++searches); });
  const auto first = frame();
  const auto second = frame();
  EXPECT_EQ(tracker.search_without_waiting(first)->markers_detected, 1);
  EXPECT_EQ(tracker.search(first).markers_detected, 1);  // the processing thread's search, reused
  EXPECT_EQ(tracker.search(second).markers_detected, 2);
  EXPECT_EQ(tracker.search(second).markers_detected, 2);
  EXPECT_EQ(searches, 2);
}

TEST(MarkerTracker, TheProcessingThreadTakesTheLastMarkersFoundRatherThanWaitForARoutesSearch) {
  std::mutex mutex;
  std::condition_variable changed;
  bool searching = false;
  bool release = false;
  int searches = 0;
  MarkerTracker tracker([&](const cv::Mat&) {
    // The first search returns at once and leaves 2 markers as the last result. The second holds
    // the tracker busy until released.
    if (++searches == 1) return found(2);
    std::unique_lock lock(mutex);
    searching = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    return found(4);
  });
  EXPECT_EQ(tracker.search(frame()).markers_detected, 2);
  // The launch policy matters: a deferred task would not start before get(), and the wait below
  // would time out.
  auto route = std::async(std::launch::async, [&] { return tracker.search(frame()); });
  {
    std::unique_lock lock(mutex);
    // Without this wait the next call might come before the route's search and run one of its own.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return searching; }));
  }
  // This frame was never searched, so the answer is the older result of 2 markers.
  EXPECT_EQ(tracker.search_without_waiting(frame())->markers_detected, 2);
  {
    std::lock_guard lock(mutex);
    // Changed under the mutex, so the searching thread cannot miss it between its check and its
    // sleep.
    release = true;
  }
  changed.notify_all();
  EXPECT_EQ(route.get().markers_detected, 4);
  EXPECT_EQ(searches, 2);
}

TEST(MarkerTracker, BeforeAnySearchTheProcessingThreadGetsNothingWhileARouteSearches) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  MarkerTracker tracker([&](const cv::Mat&) {
    // A promise can be set only once, so a second search would throw here.
    entered.set_value();
    released.wait();
    return found(1);
  });
  auto route = std::async(std::launch::async, [&] { return tracker.search(frame()); });
  entered.get_future().wait();
  // No search has finished yet, so there is no earlier result to fall back on.
  EXPECT_EQ(tracker.search_without_waiting(frame()), std::nullopt);
  release.set_value();
  EXPECT_EQ(route.get().markers_detected, 1);
}

TEST(MarkerTracker, SearchesNeverOverlap) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> searches{0};
  MarkerTracker tracker([&](const cv::Mat&) {
    // The count includes the caller itself, so anything above 1 means that another search is still
    // inside.
    if (++inside > 1) ++overlaps;
    // Staying inside for a while gives the other threads a real chance to overlap.
    std::this_thread::sleep_for(200us);
    --inside;
    return found(++searches);
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // One thread plays the processing thread, the other five play routes. Each call brings a
        // new frame, so no blocking search can be answered from an earlier one.
        if (t == 0)
          tracker.search_without_waiting(frame());
        else
          tracker.search(frame());
      }
    });
  }
  for (auto& c : callers) c.join();
  // Without any search, the check for overlaps would prove nothing.
  EXPECT_GT(searches.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(MarkerTracker, AFailedSearchIsNotKeptAsTheFramesResult) {
  int calls = 0;
  MarkerTracker tracker([&](const cv::Mat&) -> domain::ArucoDetectionResult {
    if (++calls == 1) throw std::runtime_error("detector failed");
    return found(3);
  });
  const auto image = frame();
  EXPECT_THROW(tracker.search(image), std::runtime_error);
  // The same image is searched again: the exception left neither a stored result nor a tracker
  // that stays busy.
  EXPECT_EQ(tracker.search(image).markers_detected, 3);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace quelzo::application
