#pragma once
// A trace of every detection on disk: for each candidate frame the raw image, an annotated copy and a JSON
// description, for each kept shot a JSON summary, in one folder per backend run. The files are written by a
// background writer: the processing thread only hands a copy of the frame over, so a laser held on for a while can
// never make the loop fall behind. When the writer cannot keep up, debug files are dropped, never camera frames.
// The run folders together stay within bounds (bytes and folders): the writer removes the oldest at start and
// whenever a bound is passed, so the trace can never fill the disk.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>

#include "quelzo/application/debug_frame_sink.hpp"
#include "quelzo/domain/detection/types.hpp"
#include "quelzo/domain/shot_accumulator.hpp"
#include "quelzo/infrastructure/settings.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::infrastructure {

// Candidate frames waiting for the writer, at most (about 0.7 MB each at 640 x 360).
inline constexpr std::size_t DEBUG_FRAME_QUEUE_CAPACITY = 64;
// Shot summaries are small; they have their own, larger bound.
inline constexpr std::size_t DEBUG_SUMMARY_QUEUE_CAPACITY = 256;
// Run folders kept in the debug_frames folder, the current one included.
inline constexpr std::size_t DEBUG_FRAMES_MAX_RUN_FOLDERS = 200;

// What the debug_frames folder may hold, all run folders together. Past a bound the oldest run folders go first,
// then the oldest files of the current run.
struct DebugFrameBounds {
  std::uint64_t max_bytes = DEFAULT_DEBUG_FRAMES_MAX_MB << 20;
  std::size_t max_run_folders = DEBUG_FRAMES_MAX_RUN_FOLDERS;  // at least 1: the current run
};

// The bytes free for this user on the file system that holds the path; absent when unknown.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
std::optional<std::uint64_t> available_space(const std::filesystem::path& path);

struct DebugFrameSaverOptions {
  bool enabled = true;
  std::filesystem::path root;  // the debug_frames folder; each run gets a folder in it
  DebugFrameBounds bounds;
  // Below this much free space nothing is written (one warning), until space returns. 0: no floor.
  std::uint64_t min_free_bytes = 0;
  FreeSpaceProbe free_space = available_space;
  std::size_t queue_capacity = DEBUG_FRAME_QUEUE_CAPACITY;
  std::function<void()> before_write;  // runs on the writer before each queued item (tests hold the writer with it)
};

// The backend's saver: on unless QUELZO_DEBUG_FRAMES=0, bounded by QUELZO_DEBUG_FRAMES_MAX_MB, stopped below
// QUELZO_DEBUG_FRAMES_MIN_FREE_MB of free space, in debug_frames_root.
DebugFrameSaverOptions debug_frame_saver_options(const Settings& settings);

// "shot_" + group (at least 3 digits) + "_frame_" + frame (at least 5 digits) + "_" + method.
std::string debug_frame_base_name(int group_number, std::int64_t frame_number, const std::string& detection_method);
// "shot_" + group (at least 3 digits) + "_summary.json".
std::string debug_summary_file_name(int shot_id);

// The candidate's description: shot_id, frame_number, timestamp, position, detection_method, confidence,
// gradient_confidence, area, circularity, shot_type, has_ellipses, has_rings, ellipse_center.
nlohmann::ordered_json candidate_debug_json(const domain::detection::ShotCandidate& candidate, int group_number);

// A kept group: shot_id, frame_count, first_frame, last_frame, is_valid, best_position, best_confidence,
// best_method, candidates (frame, position, confidence, method, area, type).
nlohmann::ordered_json shot_summary_json(int shot_id, const std::vector<domain::detection::ShotCandidate>& candidates);

// A copy of the frame with the detection marked: circle, centre dot, cross and "<method> conf=<c>".
cv::Mat annotate_candidate_frame(const cv::Mat& frame, const domain::detection::ShotCandidate& candidate);

class DebugFrameSaver final : public application::DebugFrameSink {
 public:
  // A disabled saver writes nothing, removes nothing, creates no folder and starts no thread. An enabled one starts
  // its writer at once, which first removes what earlier runs left beyond the bounds.
  explicit DebugFrameSaver(DebugFrameSaverOptions options);
  // Writes what is still queued, then ends the writer.
  ~DebugFrameSaver();
  DebugFrameSaver(const DebugFrameSaver&) = delete;
  DebugFrameSaver& operator=(const DebugFrameSaver&) = delete;

  bool enabled() const { return enabled_; }

  // Hands a copy of the frame to the writer. False when disabled or when the queue was full and this frame's
  // files were dropped (a warning with the number dropped so far, at most once a second).
  bool save_candidate_frame(const cv::Mat& frame, const domain::detection::ShotCandidate& candidate,
                            int group_number) override;
  // The summary of a kept group.
  bool save_finalized_shot(const domain::AccumulatedShot& group) override;
  bool save_shot_summary(int shot_id, std::vector<domain::detection::ShotCandidate> candidates);

  // Waits until the pruning at start and everything handed over so far have been written or given up.
  void flush();

  // The run folder, once the first save chose it.
  std::optional<std::filesystem::path> run_folder() const;
  std::uint64_t dropped_frames() const;
  std::uint64_t dropped_summaries() const;

 private:
  struct CandidateJob {
    cv::Mat frame;
    domain::detection::ShotCandidate candidate;
    int group_number;
  };
  struct SummaryJob {
    int shot_id;
    std::vector<domain::detection::ShotCandidate> candidates;
  };
  using Job = std::variant<CandidateJob, SummaryJob>;
  class RunFolders;

  // Under the lock: chooses the run folder at the first save.
  void prepare_locked();
  void writer_loop();
  // Each adds the files it writes to `files` before writing them.
  void write(const CandidateJob& job, const std::filesystem::path& folder, std::vector<std::filesystem::path>& files);
  void write(const SummaryJob& job, const std::filesystem::path& folder, std::vector<std::filesystem::path>& files);
  bool ensure_folder(const std::filesystem::path& folder);
  // False (with one warning until space returns) while the disk is below the free-space floor.
  bool space_left();
  void report_write_failure(const std::string& what);

  const bool enabled_;
  const std::filesystem::path root_;
  const std::size_t capacity_;
  const std::function<void()> before_write_;
  const std::uint64_t min_free_bytes_;
  const FreeSpaceProbe free_space_;
  logging::Logger log_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  std::size_t queued_frames_ = 0;
  std::size_t queued_summaries_ = 0;
  bool writing_ = false;
  bool stopping_ = false;
  std::optional<std::filesystem::path> folder_;
  std::uint64_t dropped_frames_ = 0;
  std::uint64_t dropped_summaries_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_drop_warning_;
  std::thread writer_;

  // Writer thread only.
  std::unique_ptr<RunFolders> run_folders_;
  bool folder_ready_ = false;
  bool failure_logged_ = false;
  bool below_floor_ = false;
};

}  // namespace quelzo::infrastructure
