#include "quelzo/infrastructure/debug_frames.hpp"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quelzo::infrastructure {
namespace {
namespace level = spdlog::level;
namespace fs = std::filesystem;
using domain::detection::ShotCandidate;
using domain::detection::ShotType;

ShotCandidate candidate(std::int64_t frame, int x, int y, double confidence, const std::string& method = "centroid",
                        ShotType type = ShotType::VALID) {
  ShotCandidate c;
  c.position = {x, y};
  c.area = 42;
  c.confidence = confidence;
  c.frame_number = frame;
  c.timestamp = 1767704592.25;
  c.shot_type = type;
  c.circularity = 0.875;
  c.detection_method = method;
  c.gradient_confidence = 0.5;
  return c;
}

cv::Mat grey_card(int rows = 90, int cols = 160) { return cv::Mat(rows, cols, CV_8UC3, cv::Scalar(180, 180, 180)); }

std::set<std::string> files_in(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

nlohmann::ordered_json read_json(const fs::path& path) {
  std::ifstream in(path);
  return nlohmann::ordered_json::parse(in);
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& json) {
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  return keys;
}

TEST(DebugFrameNames, PadNumbersWithoutCuttingThem) {
  struct Case {
    int group;
    std::int64_t frame;
    const char* method;
    const char* base;
    const char* summary;
  };
  const Case cases[] = {
      {7, 1234, "ellipse", "shot_007_frame_01234_ellipse", "shot_007_summary.json"},
      {1, 1, "centroid", "shot_001_frame_00001_centroid", "shot_001_summary.json"},
      {1000, 123456, "gradient_voting", "shot_1000_frame_123456_gradient_voting", "shot_1000_summary.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_frame_base_name(c.group, c.frame, c.method), c.base);
    EXPECT_EQ(debug_summary_file_name(c.group), c.summary);
  }
}

TEST(DebugFrameSaver, WritesTheThreeFilesOfACandidateAndTheSummaryOfItsShot) {
  support::TempDir dir;
  support::LogCapture logs("application.debug_frames");
  DebugFrameSaver saver(true, dir.path());
  ShotCandidate first = candidate(1234, 60, 40, 0.9, "ellipse");
  first.ellipse_center = domain::detection::ShotCoord{61, 39};
  first.rings = std::vector<domain::detection::DetectedRing>{{12, {61, 39}}};
  ShotCandidate second = candidate(1235, 62, 41, 0.9, "centroid", ShotType::NOISE);
  second.area = 0;
  second.circularity = 0.0;

  const cv::Mat frame = grey_card();
  ASSERT_TRUE(saver.save_candidate_frame(frame, first, 7));
  ASSERT_TRUE(saver.save_candidate_frame(frame, second, 7));
  ASSERT_TRUE(saver.save_shot_summary(7, {first, second}));
  saver.flush();

  ASSERT_TRUE(saver.run_folder());
  const fs::path folder = *saver.run_folder();
  EXPECT_EQ(folder.parent_path(), dir.path());
  EXPECT_EQ(folder.filename().string().size(), std::string("2026-01-06_14-03-12").size());
  EXPECT_EQ(files_in(folder), (std::set<std::string>{
                                  "shot_007_frame_01234_ellipse_raw.png",
                                  "shot_007_frame_01234_ellipse_annotated.png",
                                  "shot_007_frame_01234_ellipse.json",
                                  "shot_007_frame_01235_centroid_raw.png",
                                  "shot_007_frame_01235_centroid_annotated.png",
                                  "shot_007_frame_01235_centroid.json",
                                  "shot_007_summary.json",
                              }));

  const auto json = read_json(folder / "shot_007_frame_01234_ellipse.json");
  EXPECT_EQ(keys_of(json), (std::vector<std::string>{"shot_id", "frame_number", "timestamp", "position",
                                                     "detection_method", "confidence", "gradient_confidence", "area",
                                                     "circularity", "shot_type", "has_ellipses", "has_rings",
                                                     "ellipse_center"}));
  EXPECT_EQ(json["shot_id"], 7);
  EXPECT_EQ(json["frame_number"], 1234);
  EXPECT_DOUBLE_EQ(json["timestamp"].get<double>(), 1767704592.25);
  EXPECT_EQ(json["position"], (nlohmann::ordered_json{{"x", 60}, {"y", 40}}));
  EXPECT_EQ(json["shot_type"], "valid");
  EXPECT_EQ(json["has_ellipses"], false);
  EXPECT_EQ(json["has_rings"], true);
  EXPECT_EQ(json["ellipse_center"], nlohmann::ordered_json::array({61, 39}));

  const auto noise = read_json(folder / "shot_007_frame_01235_centroid.json");
  EXPECT_EQ(noise["area"], 0);
  EXPECT_TRUE(noise["circularity"].is_number_float());
  EXPECT_TRUE(noise["ellipse_center"].is_null());
  EXPECT_EQ(noise["shot_type"], "noise");

  const auto summary = read_json(folder / "shot_007_summary.json");
  EXPECT_EQ(keys_of(summary), (std::vector<std::string>{"shot_id", "frame_count", "first_frame", "last_frame",
                                                        "is_valid", "best_position", "best_confidence", "best_method",
                                                        "candidates"}));
  EXPECT_EQ(summary["frame_count"], 2);
  EXPECT_EQ(summary["first_frame"], 1234);
  EXPECT_EQ(summary["last_frame"], 1235);
  EXPECT_EQ(summary["is_valid"], true);
  EXPECT_EQ(summary["best_position"], nlohmann::ordered_json::array({60, 40}));  // earliest of equal confidences
  EXPECT_EQ(summary["best_method"], "ellipse");
  ASSERT_EQ(summary["candidates"].size(), 2u);
  EXPECT_EQ(keys_of(summary["candidates"][1]),
            (std::vector<std::string>{"frame", "position", "confidence", "method", "area", "type"}));
  EXPECT_EQ(summary["candidates"][1]["position"], nlohmann::ordered_json::array({62, 41}));
  EXPECT_EQ(summary["candidates"][1]["type"], "noise");

  EXPECT_EQ(logs.messages(level::info), std::vector<std::string>{"Debug frames will be saved to: " + folder.string()});
  EXPECT_EQ(logs.count_prefix(level::debug, "[DEBUG] Saved candidate frame: shot_007_frame_01234_ellipse"), 1u);
  EXPECT_EQ(logs.messages(level::debug, "[DEBUG] Shot #"),
            std::vector<std::string>{"[DEBUG] Shot #7 saved: 2 frames, method=ellipse"});
}

TEST(DebugFrameSaver, KeepsTheRawFrameAsHandedOverAndMarksTheAnnotatedCopy) {
  support::TempDir dir;
  DebugFrameSaver saver(true, dir.path());
  cv::Mat frame = grey_card();
  const cv::Mat original = frame.clone();
  ASSERT_TRUE(saver.save_candidate_frame(frame, candidate(5, 80, 45, 0.75), 1));
  frame.setTo(cv::Scalar(0, 0, 0));  // the capture reuses its buffer
  saver.flush();

  const fs::path base = *saver.run_folder() / "shot_001_frame_00005_centroid";
  const cv::Mat raw = cv::imread(base.string() + "_raw.png");
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(cv::norm(raw, original, cv::NORM_INF), 0.0);

  const cv::Mat annotated = cv::imread(base.string() + "_annotated.png");
  EXPECT_EQ(annotated.at<cv::Vec3b>(46, 81), cv::Vec3b(0, 0, 255));   // centre dot, beside the cross
  EXPECT_EQ(annotated.at<cv::Vec3b>(45, 90), cv::Vec3b(0, 255, 0));   // circle of radius 10
  EXPECT_EQ(annotated.at<cv::Vec3b>(45, 94), cv::Vec3b(0, 255, 0));   // cross arm
  EXPECT_EQ(annotated.at<cv::Vec3b>(60, 80), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(annotated.at<cv::Vec3b>(45, 97), cv::Vec3b(180, 180, 180));
  EXPECT_GT(cv::norm(annotated(cv::Rect(10, 8, 100, 20)), original(cv::Rect(10, 8, 100, 20)), cv::NORM_L1), 0.0);
}

TEST(DebugFrameSaver, DisabledWritesNothing) {
  support::TempDir dir;
  const fs::path root = dir.path() / "debug";
  {
    DebugFrameSaver saver(false, root);
    EXPECT_FALSE(saver.save_candidate_frame(grey_card(), candidate(1, 5, 5, 0.5), 1));
    EXPECT_FALSE(saver.save_shot_summary(1, {candidate(1, 5, 5, 0.5)}));
    saver.flush();
    EXPECT_FALSE(saver.run_folder());
  }
  EXPECT_FALSE(fs::exists(root));
}

TEST(DebugFrameSaver, AFullQueueDropsFilesAndWarnsWithTheCount) {
  support::TempDir dir;
  support::LogCapture logs("application.debug_frames");
  std::mutex mutex;
  std::condition_variable changed;
  bool writer_waiting = false;
  bool released = false;
  constexpr std::size_t capacity = 3;
  DebugFrameSaver saver(true, dir.path(), capacity, [&] {
    std::unique_lock lock(mutex);
    writer_waiting = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });

  const cv::Mat frame = grey_card();
  ASSERT_TRUE(saver.save_candidate_frame(frame, candidate(1, 20, 20, 0.5), 1));
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return writer_waiting; });  // frame 1 is out of the queue, held in the writer
  }
  std::vector<bool> accepted;
  for (int frame_number = 2; frame_number <= 7; ++frame_number)
    accepted.push_back(saver.save_candidate_frame(frame, candidate(frame_number, 20, 20, 0.5), 1));
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, false, false, false}));
  EXPECT_EQ(saver.dropped_frames(), 3u);
  // A summary still finds room: it has its own bound.
  EXPECT_TRUE(saver.save_shot_summary(1, {candidate(1, 20, 20, 0.5)}));
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  saver.flush();

  const auto names = files_in(*saver.run_folder());
  EXPECT_EQ(names.size(), 4u * 3u + 1u);
  EXPECT_TRUE(names.count("shot_001_frame_00004_centroid_raw.png"));
  EXPECT_FALSE(names.count("shot_001_frame_00005_centroid_raw.png"));
  EXPECT_EQ(logs.messages(level::warn),
            std::vector<std::string>{"[DEBUG] Debug frame queue full, candidate frame files dropped: 1 so far"});
}

TEST(DebugFrameSaver, AnUnwritableFolderIsReportedOnceAndNothingElseChanges) {
  support::TempDir dir;
  const fs::path blocker = dir.path() / "not_a_folder";
  std::ofstream(blocker) << "x";
  support::LogCapture logs("application.debug_frames");
  DebugFrameSaver saver(true, blocker / "debug_frames");
  for (int frame_number = 1; frame_number <= 5; ++frame_number)
    EXPECT_TRUE(saver.save_candidate_frame(grey_card(), candidate(frame_number, 20, 20, 0.5), 1));
  EXPECT_TRUE(saver.save_shot_summary(1, {candidate(1, 20, 20, 0.5)}));
  saver.flush();
  EXPECT_EQ(logs.messages(level::err).size(), 1u);
  EXPECT_EQ(logs.messages(level::info).size(), 0u);
}

}  // namespace
}  // namespace quelzo::infrastructure
