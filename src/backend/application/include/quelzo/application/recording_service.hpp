#pragma once
// Round videos: when recording is switched on, every round of a match goes to a lossless video of its own with a
// JSON file of its shots and the frames they were seen at; finalising the match sums it up in one more file.
// Layout: <recordings>/<match_id>/round_NN.avi, round_NN_metadata.json and match_metadata.json.
//
// The processing thread only hands frames to the round's writer, which encodes them on a thread of its own and drops
// frames (counted) when it falls behind; a detection's frame number is the number of frames the writer kept so far,
// so it indexes the written video. A guard thread checks the free space every second and stops the round below
// the minimum.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>

#include "quelzo/application/pipeline_settings.hpp"
#include "quelzo/application/recording_sink.hpp"
#include "quelzo/application/wall_clock.hpp"

namespace quelzo::application {

// One round video. Writes hand frames over and never wait for the encoder; every method is safe from any thread.
class VideoWriter {
 public:
  virtual ~VideoWriter() = default;
  virtual bool is_open() = 0;
  // Frames handed over and kept; they are written in this order.
  virtual std::int64_t frame_count() = 0;
  // Frames refused because the encoder had fallen behind.
  virtual std::int64_t dropped_frames() = 0;
  // True when the frame was taken; false when closed, refused or dropped.
  virtual bool write(const cv::Mat& frame) = 0;
  // Waits for the frames taken to be written and closes the file; gives the frames written. Again: only the count.
  virtual std::int64_t release() = 0;
  // The four-character code of the codec the video is written in; it may change during the first second.
  virtual std::string codec() = 0;
  // Bytes of encoded frames in the file so far.
  virtual std::uint64_t bytes_written() = 0;
};

// Opens a writer for (path, width, height, fps, four-character codec); throws std::exception when it cannot.
using VideoWriterFactory = std::function<std::unique_ptr<VideoWriter>(
    const std::filesystem::path& path, int width, int height, double fps, const std::string& codec)>;

// The files the recordings live in. Every operation throws std::exception on failure unless it says otherwise.
class RecordingFiles {
 public:
  virtual ~RecordingFiles() = default;
  virtual void create_directories(const std::filesystem::path& dir) = 0;
  virtual std::uint64_t free_space_bytes(const std::filesystem::path& dir) = 0;
  virtual void write_text(const std::filesystem::path& file, const std::string& text) = 0;
  virtual std::string read_text(const std::filesystem::path& file) = 0;
  // Names of the directories directly inside; none when it is missing.
  virtual std::vector<std::string> subdirectories(const std::filesystem::path& dir) = 0;
  // A regular file (symbolic links followed); false on any failure.
  virtual bool is_file(const std::filesystem::path& file) = 0;
  // A directory itself, not a symbolic link to one; false on any failure.
  virtual bool is_real_directory(const std::filesystem::path& dir) = 0;
  // Removes the directory and everything in it; links inside are removed, never followed.
  virtual void remove_all(const std::filesystem::path& dir) = 0;
  // Replaces `to` by `from` in one step.
  virtual void rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Nothing when there is no such file.
  virtual void remove_file(const std::filesystem::path& file) = 0;
  // Names of the regular files directly inside; none when it is missing.
  virtual std::vector<std::string> file_names(const std::filesystem::path& dir) = 0;
  // When the file was last written, in nanoseconds since the Unix epoch.
  virtual std::int64_t modified_ns(const std::filesystem::path& file) = 0;
};

// What a round video holds, read from the file itself.
struct RoundVideoFacts {
  std::int64_t total_frames = 0;  // whole frames, up to where a cut file stops
  double fps = 0.0;
  int width = 0;
  int height = 0;
  std::string codec;   // four-character code
  std::string damage;  // why reading stopped before the end of the file; empty when it read to its end
};

// Throws std::exception when the file cannot be read as a video at all.
using RoundVideoProbe = std::function<RoundVideoFacts(const std::filesystem::path& video)>;

struct RecordingPorts {
  std::filesystem::path recordings_dir;  // exists already
  VideoWriterFactory open_writer;        // required
  std::shared_ptr<RecordingFiles> files;  // required
  std::shared_ptr<WallClock> clock;      // the system clock
  RoundVideoProbe probe_video;           // without it, no round is rebuilt
  std::chrono::milliseconds disk_check_interval{1000};
  std::int64_t min_free_disk_mb = RECORDING_MIN_FREE_DISK_MB;
};

// ISO 8601 in UTC with microseconds and "+00:00"; the fraction is left out when it is zero.
std::string recording_time_text(std::int64_t unix_ns);

// A plain directory name: not empty, no path separator, not "." or "..".
bool is_plain_directory_name(const std::string& name);

// "round_NN.avi": the round number with at least two digits.
std::string round_video_name(int round_number);
std::string round_metadata_name(int round_number);

struct RoundSummary {
  int round_number = 0;
  std::string video_file;
  std::int64_t total_frames = 0;
  std::int64_t total_detections = 0;
  nlohmann::ordered_json to_json() const;
};

struct FinalizedMatch {
  std::string match_id;
  int total_rounds = 0;
  std::string output_dir;
  nlohmann::ordered_json to_json() const;
};

class RecordingService final : public RecordingSink {
 public:
  explicit RecordingService(RecordingPorts ports);
  ~RecordingService() override;
  RecordingService(const RecordingService&) = delete;
  RecordingService& operator=(const RecordingService&) = delete;

  void enable();
  void disable();
  bool recording_enabled() const;
  std::optional<std::string> current_match_id();
  // The current match recording is this match's and holds a round, being recorded or stopped.
  bool has_recorded_rounds(const std::string& match_id);
  const std::filesystem::path& recordings_dir() const { return ports_.recordings_dir; }

  // The processing thread's side.
  bool is_recording() override;
  std::int64_t frame_count() override;
  void record_frame(const cv::Mat& raw_frame) override;
  void record_detection(const domain::detection::Shot& shot, std::int64_t frame_number) override;

  // Nothing while disabled. A match recording still current is replaced without being finalised; a round of it
  // still being recorded is stopped into it first.
  void start_match_recording(const std::string& match_id, const std::string& game_type);
  bool start_round_recording(const std::string& match_id, int round_number, int width, int height);
  std::optional<RoundSummary> stop_round_recording();
  std::optional<FinalizedMatch> finalize_match();

  nlohmann::ordered_json get_status();
  // Finalised match recordings, newest first.
  std::vector<nlohmann::ordered_json> list_recordings();
  // For a process that stopped without finishing its recordings (killed, power cut): every round video without
  // metadata gets it from the file, marked interrupted, and a match without its summary gets one, so that both are
  // listed. Only for the one process that holds the recordings. A file that cannot be read is left as it is.
  // Gives the number of rounds rebuilt.
  int rebuild_interrupted_recordings();
  // Only a plain directory name inside the recordings directory, never through a link.
  bool delete_recording(const std::string& match_id);

 private:
  struct Detection {
    std::int64_t frame_number;
    double timestamp;
    domain::detection::ShotCoord position;
    int score;
  };
  struct Round {
    std::shared_ptr<VideoWriter> writer;
    int round_number = 0;
    std::string started_at;
    std::chrono::steady_clock::time_point started;
    int width = 0;
    int height = 0;
    std::vector<Detection> detections;
  };

  std::optional<std::uint64_t> free_disk_mb();  // logs a failure to measure
  bool disk_has_room();
  // Stops the round when `only` is null or is its writer.
  std::optional<RoundSummary> stop_round_locked(const VideoWriter* only);
  bool rebuild_round(const std::string& match_id, int round_number);
  void write_interrupted_match(const std::string& match_id, const std::vector<int>& round_numbers);
  void guard_disk();
  std::string now_text();

  RecordingPorts ports_;
  std::atomic<bool> enabled_{false};

  // Requests (and the disk guard's stop) one at a time; held while files are written.
  std::mutex control_mutex_;
  std::optional<std::string> match_id_;
  std::string game_type_;
  std::string match_started_at_;
  std::vector<RoundSummary> rounds_;
  int current_round_number_ = 0;

  // The round the processing thread feeds; held only to switch or read it.
  std::mutex round_mutex_;
  std::optional<Round> round_;

  std::mutex guard_mutex_;
  std::condition_variable guard_wake_;
  bool guard_stop_ = false;
  std::thread guard_;
};

}  // namespace quelzo::application
