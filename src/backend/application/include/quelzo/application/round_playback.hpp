#pragma once
// Recorded rounds as a browser watches them: the shots of a round from its metadata, and its video as WebM, made
// from the lossless original on the first request, on a thread of its own, and kept beside it (round_NN.webm).
// Until it is finished the WebM is written under a temporary name (round_NN.webm.part) and can be read as it grows,
// so that the first viewer starts watching within moments; only a finished file is renamed into the cache. A round
// is transcoded once however many viewers ask for it at the same time.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quelzo/application/recording_service.hpp"

namespace quelzo::application {

// What a transcoder tells as it writes; called from its thread.
class TranscodeProgress {
 public:
  virtual ~TranscodeProgress() = default;
  // Once, before anything else: the file's first bytes as first written (its header, which the end of the
  // transcode rewrites in place). Readers of the growing file take them from here, so that they never read the
  // rewrite half done.
  virtual void header(std::string bytes) = 0;
  // Bytes [0, end) are in the file, and the first frames a player can start with are among them. Past the header
  // they never change again.
  virtual void written(std::uint64_t end) = 0;
  // Asked between frames: true stops the transcode (it then throws).
  virtual bool cancelled() = 0;
};

// Writes the original round video `source` as WebM into `target`, keeping at least the frames of these indexes.
// Throws std::exception whose what() says in plain words why it could not, naming no folder.
using RoundTranscoder = std::function<void(const std::filesystem::path& source, const std::filesystem::path& target,
                                           const std::vector<std::int64_t>& keep_frames, TranscodeProgress& progress)>;

inline constexpr std::size_t ROUND_TRANSCODES_MAX = 2;  // rounds transcoded at once; more are refused for now

struct RoundPlaybackPorts {
  std::filesystem::path recordings_dir;
  std::shared_ptr<RecordingFiles> files;  // required
  RoundTranscoder transcode;              // required
  std::size_t max_transcodes = ROUND_TRANSCODES_MAX;
};

// "round_NN.webm", beside the original.
std::string round_webm_name(int round_number);

struct RecordedRound {
  std::string match_id;
  int round_number = 0;
  std::filesystem::path video;  // the original
  std::filesystem::path webm;   // the finished WebM, once there
};

// A WebM being written, as its readers see it. Safe from any thread.
class RoundTranscode {
 public:
  enum class State { RUNNING, DONE, FAILED };
  struct View {
    State state = State::RUNNING;
    std::uint64_t written = 0;  // bytes in the file, past the header's
    std::string error;          // when FAILED
  };

  explicit RoundTranscode(std::filesystem::path file) : file_(std::move(file)) {}
  // The temporary file, renamed into the cache when done.
  const std::filesystem::path& file() const { return file_; }
  const std::string& header() const { return header_; }  // set before the transcode counts as started
  View view() const;

 private:
  friend class RoundPlayback;
  const std::filesystem::path file_;
  std::string header_;
  mutable std::mutex mutex_;
  View view_;
  bool started_ = false;
  std::vector<std::function<void()>> on_start_;
};

// What a play request gets: the finished file, or the transcode writing it, or the reason there is none.
struct PlayableRound {
  enum class Refusal { NONE, NOT_FOUND, BUSY, FAILED };
  std::optional<std::filesystem::path> finished;
  std::shared_ptr<const RoundTranscode> growing;
  Refusal refusal = Refusal::NONE;
  std::string error;
};

inline constexpr const char* RECORDING_NOT_FOUND = "Recording not found";
inline constexpr const char* TRANSCODES_BUSY = "Other round videos are being prepared; try again in a moment";

class RoundPlayback {
 public:
  explicit RoundPlayback(RoundPlaybackPorts ports);
  ~RoundPlayback();  // stops the transcodes still running and waits for them
  RoundPlayback(const RoundPlayback&) = delete;
  RoundPlayback& operator=(const RoundPlayback&) = delete;

  // The round's files: absent when the match id is not a plain name or the round has no video.
  std::optional<RecordedRound> find_round(const std::string& match_id, int round_number);

  // {"match_id", "rounds": [{round_number, fps, width, height, total_frames, detections, video: {ready, error}}]},
  // the rounds the match summary lists, in its order; absent when there is no such finished match recording.
  std::optional<nlohmann::ordered_json> list_rounds(const std::string& match_id);

  // The WebM of the round: `ready` is called once, from any thread, with the finished file, the transcode once a
  // player can start on it, or the refusal. Starts the transcode unless one runs for the round already.
  void play(const RecordedRound& round, std::function<void(PlayableRound)> ready);

 private:
  struct Job;
  using Key = std::pair<std::string, int>;
  void run(const std::shared_ptr<Job>& job, const RecordedRound& round, std::vector<std::int64_t> keep_frames);
  void reap_locked();
  std::vector<std::int64_t> detection_frames(const RecordedRound& round);
  nlohmann::ordered_json read_json(const std::filesystem::path& file);

  RoundPlaybackPorts ports_;
  std::mutex mutex_;
  std::map<Key, std::shared_ptr<Job>> jobs_;       // running, or ended and not yet joined
  std::map<Key, std::string> failures_;            // the last failure of each round, until it is tried again
  bool stopping_ = false;
};

}  // namespace quelzo::application
