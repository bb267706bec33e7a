/*
 * Checks how shot candidates end up as debug files on disk: their names and contents, what is
 * dropped or removed when a bound is reached, and how the saver's options follow the settings. The
 * tests that write save candidates under a temporary root, call flush and then read the run's
 * folder; the flush has to come first because a writer behind a queue makes the files. Captured
 * log lines are checked beside the files. Two hooks in the options, before_write and free_space,
 * let a test hold the writer or set the free disk space itself.
 */
#include "quelzo/infrastructure/debug_frames.hpp"

#include <atomic>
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
using domain::detection::DetectionMethod;

// Only frame, position, confidence, method and type vary; the ellipse centre and the rings stay
// unset unless a test adds them. The time stamp's .25 is exact in binary, so it can be compared
// after a trip through JSON.
ShotCandidate candidate(std::int64_t frame, int x, int y, double confidence,
                        DetectionMethod method = DetectionMethod::CENTROID, ShotType type = ShotType::VALID) {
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

// The names directly inside the folder. A missing folder gives an empty set, where
// directory_iterator would throw; a set also makes the directory's own order irrelevant.
std::set<std::string> files_in(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// ordered_json keeps the keys in the order of the file; plain json would sort them, and the key
// order checked through keys_of would be lost.
nlohmann::ordered_json read_json(const fs::path& path) {
  std::ifstream in(path);
  return nlohmann::ordered_json::parse(in);
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& json) {
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  return keys;
}

// The widths, three digits for the group and five for the frame, are minimums: 7 becomes 007 and
// 1234 becomes 01234, while 1000 and 123456 stay whole, so distinct numbers keep distinct names.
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
  support::LogCapture logs("infrastructure.debug_frames");
  DebugFrameSaver saver({.root = dir.path()});
  ShotCandidate first = candidate(1234, 60, 40, 0.9, DetectionMethod::ELLIPSE);
  // The first candidate gets an ellipse centre and rings, the second neither, so one test sees
  // both forms of the optional fields.
  first.ellipse_center = domain::detection::ShotCoord{61, 39};
  first.rings = std::vector<domain::detection::DetectedRing>{{12, {61, 39}}};
  ShotCandidate second = candidate(1235, 62, 41, 0.9, DetectionMethod::CENTROID, ShotType::NOISE);
  // Zeros must be written as values: the area reads back as 0 and the circularity as 0.0, which
  // the parser takes as a float where a bare 0 would be an integer.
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
  // The candidate file writes its position as an object with x and y, but the ellipse centre as an
  // array, as the summary does with its positions.
  EXPECT_EQ(json["position"], (nlohmann::ordered_json{{"x", 60}, {"y", 40}}));
  EXPECT_EQ(json["shot_type"], "valid");
  // The flag does not follow ellipse_center, which is set on this candidate.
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

// save_candidate_frame must take its own copy of the pixels, because copying a cv::Mat only shares
// them: had it kept the Mat it was handed, blackening the frame before the flush could turn the
// raw file black.
TEST(DebugFrameSaver, KeepsTheRawFrameAsHandedOverAndMarksTheAnnotatedCopy) {
  support::TempDir dir;
  DebugFrameSaver saver({.root = dir.path()});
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
  // at takes the row first, so the centre (80, 45) is at (45, 80), and colours are in the order
  // blue, green, red. One step down and right of the centre lies inside the red dot but off the
  // green cross.
  EXPECT_EQ(annotated.at<cv::Vec3b>(46, 81), cv::Vec3b(0, 0, 255));   // centre dot, beside the cross
  EXPECT_EQ(annotated.at<cv::Vec3b>(45, 90), cv::Vec3b(0, 255, 0));   // circle of radius 10
  // Along the row of the centre, 14 pixels out is past the circle yet still on the arm, and 17 out
  // is plain card again, so the arm ends in between.
  EXPECT_EQ(annotated.at<cv::Vec3b>(45, 94), cv::Vec3b(0, 255, 0));   // cross arm
  EXPECT_EQ(annotated.at<cv::Vec3b>(60, 80), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(annotated.at<cv::Vec3b>(45, 97), cv::Vec3b(180, 180, 180));
  EXPECT_GT(cv::norm(annotated(cv::Rect(10, 8, 100, 20)), original(cv::Rect(10, 8, 100, 20)), cv::NORM_L1), 0.0);
}

TEST(DebugFrameSaver, DisabledWritesNothing) {
  support::TempDir dir;
  // A folder not made yet, inside the existing temporary one, so that its absence at the end shows
  // the saver did not even create its root.
  const fs::path root = dir.path() / "debug";
  {
    DebugFrameSaver saver({.enabled = false, .root = root});
    EXPECT_FALSE(saver.save_candidate_frame(grey_card(), candidate(1, 5, 5, 0.5), 1));
    EXPECT_FALSE(saver.save_shot_summary(1, {candidate(1, 5, 5, 0.5)}));
    saver.flush();
    EXPECT_FALSE(saver.run_folder());
  }
  EXPECT_FALSE(fs::exists(root));
}

// The writer is held on its first candidate, so the queue fills the same way whatever the
// machine's speed: frame 1 sits in the writer, 2 to 4 take the 3 places, and 5 to 7 are dropped.
TEST(DebugFrameSaver, AFullQueueDropsFilesAndWarnsWithTheCount) {
  support::TempDir dir;
  support::LogCapture logs("infrastructure.debug_frames");
  // Declared before the saver, and so destroyed after it: the hook uses them from the writer's
  // thread.
  std::mutex mutex;
  std::condition_variable changed;
  bool writer_waiting = false;
  bool released = false;
  constexpr std::size_t capacity = 3;
  DebugFrameSaver saver({.root = dir.path(), .queue_capacity = capacity, .before_write = [&] {
                           std::unique_lock lock(mutex);
                           writer_waiting = true;
                           changed.notify_all();
                           changed.wait(lock, [&] { return released; });
                         }});

  const cv::Mat frame = grey_card();
  ASSERT_TRUE(saver.save_candidate_frame(frame, candidate(1, 20, 20, 0.5), 1));
  {
    std::unique_lock lock(mutex);
    // Without this wait frame 1 could still take one of the 3 places, and frame 4 would be
    // dropped.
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
    // Set under the mutex, or the notification could fall between the hook's check and its sleep
    // and be lost.
    released = true;
  }
  changed.notify_all();
  // Flushing before the release would wait on a writer that cannot go on.
  saver.flush();

  const auto names = files_in(*saver.run_folder());
  EXPECT_EQ(names.size(), 4u * 3u + 1u);
  EXPECT_TRUE(names.count("shot_001_frame_00004_centroid_raw.png"));
  EXPECT_FALSE(names.count("shot_001_frame_00005_centroid_raw.png"));
  // Three drops in quick succession give one warning, with the count at the time it was written;
  // dropped_frames has the total.
  EXPECT_EQ(logs.messages(level::warn),
            std::vector<std::string>{"[DEBUG] Debug frame queue full, candidate frame files dropped: 1 so far"});
}

// --- The bounds of the folder ----------------------------------------------------------------------------------

// The bytes of one candidate's three files: every candidate of the bound cases has the same (a small card, frames
// 11 to 19, so the JSON has the same length too).
std::uint64_t candidate_bytes() {
  support::TempDir dir;
  DebugFrameSaver saver({.root = dir.path()});
  saver.save_candidate_frame(grey_card(24, 32), candidate(11, 12, 10, 0.5), 1);
  saver.flush();
  std::uint64_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(*saver.run_folder())) bytes += entry.file_size();
  return bytes;
}

// An earlier run's folder holding `units` candidates' worth of bytes.
void earlier_run(const fs::path& root, const std::string& name, double units, std::uint64_t unit) {
  // The filler lies one level down, so a run's bytes must be counted, and its folder removed, with
  // the subfolders. 0 units give an empty file: a folder that counts only by number.
  fs::create_directories(root / name / "nested");
  std::ofstream(root / name / "nested" / "filler.bin") << std::string(static_cast<std::size_t>(units * unit), 'x');
}

std::set<std::string> folders_in(const fs::path& root) {
  std::set<std::string> names;
  if (!fs::exists(root)) return names;
  for (const auto& entry : fs::directory_iterator(root))
    if (entry.is_directory()) names.insert(entry.path().filename().string());
  return names;
}

std::uint64_t bytes_under(const fs::path& root) {
  std::uint64_t bytes = 0;
  if (!fs::exists(root)) return bytes;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) bytes += entry.file_size();
  return bytes;
}

// Sizes are given in candidates to keep the sums small. Under a bound of 4.5, two earlier runs of
// 1 and 3 new candidates make 5, so the oldest run goes and 4 remain. Under 2.5 with no earlier
// run, 5 saved candidates shrink to the last 2, frames 14 and 15.
TEST(DebugFrameSaver, KeepsTheFolderWithinItsBoundsRemovingTheOldestFirst) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, double>> earlier;  // earlier runs and their size in candidates
    double max_candidates;                                // the byte bound, in candidates
    std::size_t max_run_folders;
    int saved;                                            // candidates saved in this run: frames 11, 12, ...
    std::set<std::string> earlier_kept;
    std::vector<std::int64_t> frames_kept;                // of this run
    bool enabled = true;
    bool root_is_under_a_file = false;
    std::size_t removed_at_start_lines = 0;
    std::size_t bound_reached_lines = 0;
    std::size_t error_lines = 0;
  };
  // The names sort as their dates do. One case creates them in the order c, a, d, b and still
  // loses a: age comes from the name, not from when the folder was made.
  const std::string a = "2020-01-01_10-00-00", b = "2020-01-01_11-00-00", c = "2020-01-02_09-00-00",
                    d = "2020-01-03_08-00-00";
  // The folder of the running saver counts too: three earlier runs under a bound of 3 lose the
  // oldest once this run saves a candidate. That is logged as a bound reached, not as a removal at
  // the start.
  const Case cases[] = {
      {"within both bounds nothing goes", {{b, 1}, {a, 1}}, 10, 5, 3, {a, b}, {11, 12, 13}},
      {"too many folders at start", {{c, 0}, {a, 0}, {d, 0}, {b, 0}}, 10, 3, 0, {b, c, d}, {}, true, false, 1},
      {"this run's folder counts", {{a, 0}, {b, 0}, {c, 0}}, 10, 3, 1, {b, c}, {11}, true, false, 0, 1},
      {"too many bytes at start", {{a, 2}, {b, 2}, {c, 2}}, 5, 10, 0, {b, c}, {}, true, false, 1},
      {"while writing, earlier runs go first", {{a, 1}, {b, 1}}, 4.5, 10, 3, {b}, {11, 12, 13}, true, false, 0, 1},
      {"then this run's oldest files", {}, 2.5, 10, 5, {}, {14, 15}, true, false, 0, 1},
      {"switched off", {{a, 1}, {b, 1}, {c, 1}}, 0.5, 1, 3, {a, b, c}, {}, false},
      {"an unwritable folder", {}, 2.5, 10, 5, {}, {}, true, true, 0, 0, 1},
  };
  const std::uint64_t unit = candidate_bytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    fs::path root = dir.path() / "debug_frames";
    if (c.root_is_under_a_file) {
      // A plain file in place of the parent makes creating the root fail whatever the user's
      // rights are.
      std::ofstream(dir.path() / "not_a_folder") << "x";
      root = dir.path() / "not_a_folder" / "debug_frames";
    }
    for (const auto& [name, units] : c.earlier) earlier_run(root, name, units, unit);
    const auto max_bytes = static_cast<std::uint64_t>(c.max_candidates * static_cast<double>(unit));
    // Installed before the saver is built, so the removals at its start are captured as well.
    support::LogCapture logs("infrastructure.debug_frames");
    std::optional<fs::path> run;
    {
      DebugFrameSaver saver({.enabled = c.enabled, .root = root, .bounds = {max_bytes, c.max_run_folders}});
      // true means accepted for the queue, not written: with the unwritable folder all five are
      // still accepted, and one error is logged.
      for (int i = 0; i < c.saved; ++i)
        EXPECT_EQ(saver.save_candidate_frame(grey_card(24, 32), candidate(11 + i, 12, 10, 0.5), 1), c.enabled);
      saver.flush();
      run = saver.run_folder();
    }

    std::set<std::string> earlier = folders_in(root);
    if (run) earlier.erase(run->filename().string());
    EXPECT_EQ(earlier, c.earlier_kept);
    std::vector<std::int64_t> frames;
    for (std::int64_t frame = 11; run && frame < 11 + c.saved; ++frame) {
      const auto base = *run / debug_frame_base_name(1, frame, "centroid");
      const bool raw = fs::exists(base.string() + "_raw.png");
      EXPECT_EQ(fs::exists(base.string() + "_annotated.png"), raw);  // a candidate's files go together
      EXPECT_EQ(fs::exists(base.string() + ".json"), raw);
      if (raw) frames.push_back(frame);
    }
    EXPECT_EQ(frames, c.frames_kept);
    // A disabled saver leaves the earlier runs alone, here 3 candidates under a bound of 0.5.
    if (c.enabled) {
      EXPECT_LE(bytes_under(root), max_bytes);
    }
    EXPECT_EQ(logs.messages(level::info, "Removed ").size(), c.removed_at_start_lines);
    EXPECT_EQ(logs.messages(level::info, "Debug frames reached their bound").size(), c.bound_reached_lines);
    EXPECT_EQ(logs.messages(level::err).size(), c.error_lines);
    if (c.root_is_under_a_file) {
      EXPECT_EQ(logs.messages(level::info).size(), 0u);
    }
  }
}

TEST(DebugFrameSaver, StopsBelowTheFreeSpaceFloorWithOneWarningAndGoesOnWhenSpaceReturns) {
  support::TempDir dir;
  support::LogCapture logs("infrastructure.debug_frames");
  // 2 GiB; ull is needed because 2048 << 20 is 2^31, one more than a 32-bit int holds.
  constexpr std::uint64_t FLOOR = 2048ull << 20;
  std::atomic<std::uint64_t> free{FLOOR - 1};
  DebugFrameSaver saver({.root = dir.path(), .min_free_bytes = FLOOR, .free_space = [&](const fs::path&) {
                           return std::optional<std::uint64_t>(free.load());
                         }});
  for (int frame = 1; frame <= 3; ++frame) saver.save_candidate_frame(grey_card(), candidate(frame, 60, 40, 0.9), 1);
  saver.flush();
  EXPECT_TRUE(files_in(*saver.run_folder()).empty());
  EXPECT_EQ(logs.messages(level::warn, "Debug frames stopped: ").size(), 1u);

  // Exactly the floor is enough; only less stops the writing.
  free = FLOOR;
  saver.save_candidate_frame(grey_card(), candidate(4, 60, 40, 0.9), 1);
  saver.flush();
  // The three files of frame 4 alone: frames 1 to 3 are not written later.
  EXPECT_EQ(files_in(*saver.run_folder()).size(), 3u);
  EXPECT_EQ(logs.messages(level::info, "Debug frames resumed: ").size(), 1u);
  EXPECT_EQ(logs.messages(level::err).size(), 0u);
}

TEST(DebugFrameSaver, TheBackendsSaverFollowsTheSettings) {
  Settings settings;
  settings.log_dir = "/var/tmp/quelzo-logs";
  settings.debug_frames_max_mb = 3;
  auto options = debug_frame_saver_options(settings);
  EXPECT_TRUE(options.enabled);
  EXPECT_EQ(options.root, fs::path("/var/tmp/quelzo-logs/debug_frames"));
  EXPECT_EQ(options.bounds.max_bytes, 3u << 20);
  EXPECT_EQ(options.bounds.max_run_folders, DEBUG_FRAMES_MAX_RUN_FOLDERS);
  EXPECT_EQ(options.min_free_bytes, DEFAULT_DEBUG_FRAMES_MIN_FREE_MB << 20);

  settings.debug_frames = false;
  EXPECT_FALSE(debug_frame_saver_options(settings).enabled);
  // An empty log_dir falls back to a folder named logs; where that lies is not checked.
  settings.log_dir.clear();
  EXPECT_EQ(debug_frame_saver_options(settings).root.filename(), "debug_frames");
  EXPECT_EQ(debug_frame_saver_options(settings).root.parent_path().filename(), "logs");
}

}  // namespace
}  // namespace quelzo::infrastructure
