/*
 * Records matches as one video per round with a JSON description beside it, plus one JSON file per
 * match written at the end. A match must be started before its rounds; starting another round or
 * match, or finalizing, first closes a round still open. Frames and shots reach the open round
 * through round_mutex_, while control_mutex_ serializes starting and stopping; where both are
 * held, control_mutex_ is taken first. A background thread closes the round when disk space runs
 * low, and a separate scan rebuilds descriptions for videos left without one.
 */
#include "quelzo/application/recording_service.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "quelzo/application/match_statistics.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::application {
namespace fs = std::filesystem;

namespace {

// A match directory without this file is skipped by list_recordings and picked up by
// rebuild_interrupted_recordings.
constexpr const char* MATCH_METADATA_FILE = "match_metadata.json";
// Divisions by this round down, so 1.9 MB free counts as 1.
constexpr std::uint64_t BYTES_PER_MB = 1024 * 1024;

// The function-local static fetches the logger on first use rather than during static
// initialization.
std::shared_ptr<spdlog::logger> log() {
  static const auto logger = logging::get_logger("application.recording_service");
  return logger;
}

// Copies the member whatever its JSON type, so a caller that needs text has to check the type
// itself.
nlohmann::ordered_json text_or_null(const nlohmann::ordered_json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() ? *it : nlohmann::ordered_json(nullptr);
}

// Values known both for a round stopped normally and for one rebuilt from its video, so that both
// write the same keys through round_metadata.
struct RoundFacts {
  std::string match_id;
  int round_number = 0;
  nlohmann::ordered_json started_at;
  nlohmann::ordered_json ended_at;
  int width = 0;
  int height = 0;
  double fps = 0.0;
  std::string codec;
  std::int64_t total_frames = 0;
};

// ordered_json keeps the keys in the order they are set. Callers append what is specific to them:
// dropped_frames after a normal stop, duration_seconds and interrupted after a rebuild.
nlohmann::ordered_json round_metadata(const RoundFacts& facts, nlohmann::ordered_json detections) {
  nlohmann::ordered_json metadata;
  metadata["match_id"] = facts.match_id;
  metadata["round_number"] = facts.round_number;
  metadata["started_at"] = facts.started_at;
  metadata["ended_at"] = facts.ended_at;
  metadata["width"] = facts.width;
  metadata["height"] = facts.height;
  metadata["fps"] = facts.fps;
  metadata["codec"] = facts.codec;
  metadata["total_frames"] = facts.total_frames;
  metadata["detections"] = std::move(detections);
  return metadata;
}

// The round number of a round video's file name, absent for any other name.
std::optional<int> round_number_of(const std::string& name) {
  constexpr std::string_view PREFIX = "round_";
  constexpr std::string_view SUFFIX = ".avi";
  // At least one character must remain between prefix and suffix: "round_.avi" has exactly their
  // 10 characters and is refused, which also keeps the length computed below above zero.
  if (name.size() <= PREFIX.size() + SUFFIX.size() || !name.starts_with(PREFIX) || !name.ends_with(SUFFIX))
    return std::nullopt;
  const std::string digits = name.substr(PREFIX.size(), name.size() - PREFIX.size() - SUFFIX.size());
  // Six digits at most keep std::stoi within the range of int.
  if (digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const int number = std::stoi(digits);
  // Formatting the number back must give the same name: round_07.avi yields 7, whereas round_7.avi
  // and round_007.avi are refused, so two files never claim one number.
  if (number < 1 || round_video_name(number) != name) return std::nullopt;
  return number;
}

}  // namespace

// Rounds down to whole microseconds, so 1,999 ns becomes 1 µs. The offset is a constant because
// sys_time counts in UTC.
std::string recording_time_text(std::int64_t unix_ns) {
  using namespace std::chrono;
  return format_iso_time(floor<microseconds>(sys_time<nanoseconds>(nanoseconds(unix_ns)))) + "+00:00";
}

// Both kinds of slash are refused whatever the platform, and an embedded NUL too, because C path
// calls would end the name there.
bool is_plain_directory_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Two digits are a minimum, not a limit: 3 gives round_03.avi and 120 gives round_120.avi.
// round_number_of depends on this exact form.
std::string round_video_name(int round_number) { return fmt::format("round_{:02}.avi", round_number); }
std::string round_metadata_name(int round_number) { return fmt::format("round_{:02}_metadata.json", round_number); }

// Supplies the entries of the rounds array in the match metadata, for finalized and interrupted
// matches alike.
nlohmann::ordered_json RoundSummary::to_json() const {
  nlohmann::ordered_json json;
  json["round_number"] = round_number;
  json["video_file"] = video_file;
  json["total_frames"] = total_frames;
  json["total_detections"] = total_detections;
  return json;
}

nlohmann::ordered_json FinalizedMatch::to_json() const {
  nlohmann::ordered_json json;
  json["match_id"] = match_id;
  json["total_rounds"] = total_rounds;
  json["output_dir"] = output_dir;
  return json;
}

RecordingService::RecordingService(RecordingPorts ports) : ports_(std::move(ports)) {
  // Thrown before the guard thread exists: a constructor left with a joinable std::thread member
  // would end the program.
  if (!ports_.open_writer || !ports_.files) throw std::invalid_argument("RecordingService needs a writer and files");
  if (!ports_.clock) ports_.clock = system_wall_clock();
  // Started last, once the members are initialized and the clock is set, since the new thread may
  // use them right away.
  guard_ = std::thread([this] { guard_disk(); });
}

// The guard thread is stopped and joined first, so it cannot touch members that are about to go;
// then an open round is closed with its metadata.
RecordingService::~RecordingService() {
  {
    // Setting the flag under the mutex keeps the guard from missing the wake-up between testing
    // the flag and going to sleep.
    std::lock_guard lock(guard_mutex_);
    guard_stop_ = true;
  }
  guard_wake_.notify_all();
  guard_.join();
  // Taken only after the join: the guard may need control_mutex_ to finish its last check, and
  // holding it earlier could deadlock.
  std::lock_guard lock(control_mutex_);
  stop_round_locked(nullptr);
}

void RecordingService::enable() {
  enabled_ = true;
  log()->info("Recording mode enabled");
}

// Only later starts are affected; a round already open goes on recording until it is stopped.
void RecordingService::disable() {
  enabled_ = false;
  log()->info("Recording mode disabled");
}

bool RecordingService::recording_enabled() const { return enabled_; }

std::optional<std::string> RecordingService::current_match_id() {
  std::lock_guard lock(control_mutex_);
  return match_id_;
}

// Counts the open round as well as the finished ones, but for the current match only.
bool RecordingService::has_recorded_rounds(const std::string& match_id) {
  std::lock_guard lock(control_mutex_);
  // An empty optional differs from every string, so having no match also ends here.
  if (match_id_ != match_id) return false;
  std::lock_guard round_lock(round_mutex_);
  return round_ || !rounds_.empty();
}

bool RecordingService::is_recording() {
  std::lock_guard lock(round_mutex_);
  return round_ && round_->writer->is_open();
}

std::int64_t RecordingService::frame_count() {
  std::lock_guard lock(round_mutex_);
  return round_ ? round_->writer->frame_count() : 0;
}

void RecordingService::record_frame(const cv::Mat& raw_frame) {
  // The copied shared_ptr keeps the writer alive during the write, even if another thread ends the
  // round at that moment. Writing under the lock would hold up detections and a stopping round.
  std::shared_ptr<VideoWriter> writer;
  {
    std::lock_guard lock(round_mutex_);
    if (round_) writer = round_->writer;
  }
  // Outside the lock: a writer released meanwhile refuses the frame.
  if (writer) writer->write(raw_frame);
}

void RecordingService::record_detection(const domain::detection::Shot& shot, std::int64_t frame_number) {
  {
    std::lock_guard lock(round_mutex_);
    if (!round_) return;
    // Held in memory until the round closes, when stop_round_locked writes them all into the
    // metadata at once.
    round_->detections.push_back({frame_number, shot.timestamp, shot.adjusted_position, shot.score});
  }
  log()->debug("Recorded detection at frame {}", frame_number);
}

std::string RecordingService::now_text() { return recording_time_text(ports_.clock->now_ns()); }

void RecordingService::start_match_recording(const std::string& match_id, const std::string& game_type) {
  if (!enabled_) return;
  // The match id names a directory: only a plain name stays inside the recordings directory.
  if (!is_plain_directory_name(match_id)) {
    log()->warn("Match recording refused: '{}' is not a plain directory name", match_id);
    return;
  }
  std::lock_guard lock(control_mutex_);
  // A round still being recorded belongs to the match it was started for: its metadata goes there, with its id.
  stop_round_locked(nullptr);
  match_id_ = match_id;
  game_type_ = game_type;
  match_started_at_ = now_text();
  // Cleared after the stop above, because stopping appends the old round's summary, which would
  // otherwise count towards the new match.
  rounds_.clear();
  const fs::path dir = ports_.recordings_dir / match_id;
  try {
    ports_.files->create_directories(dir);
  } catch (const std::exception& e) {
    // The rounds are refused when their writer cannot open; the match goes on.
    log()->error("Failed to create recording directory {}: {}", dir.string(), e.what());
  }
  log()->info("Match recording started: {} ({})", match_id, game_type);
}

// Free space in whole MB, or nothing when it cannot be measured; both callers treat nothing as too
// little.
std::optional<std::uint64_t> RecordingService::free_disk_mb() {
  try {
    return ports_.files->free_space_bytes(ports_.recordings_dir) / BYTES_PER_MB;
  } catch (const std::exception& e) {
    log()->error("Failed to check disk space: {}", e.what());
    return std::nullopt;
  }
}

bool RecordingService::disk_has_room() {
  const std::optional<std::uint64_t> free_mb = free_disk_mb();
  if (!free_mb) return false;
  // Exactly the minimum is enough: with a minimum of 500, 500 MB free passes and 499 does not.
  if (*free_mb < static_cast<std::uint64_t>(ports_.min_free_disk_mb)) {
    log()->warn("Recording skipped: only {} MB free (minimum: {} MB)", *free_mb, ports_.min_free_disk_mb);
    return false;
  }
  return true;
}

// The switch, the disk and the match are checked first, and a refusal there leaves a round in
// progress untouched. Past those checks the previous round is closed, even if the new writer then
// fails to open.
bool RecordingService::start_round_recording(const std::string& match_id, int round_number, int width, int height) {
  if (!enabled_) return false;
  std::lock_guard lock(control_mutex_);
  if (!disk_has_room()) return false;
  if (!match_id_ || *match_id_ != match_id) {
    log()->warn("Match mismatch: expected {}, got {}", match_id_ ? *match_id_ : "None", match_id);
    return false;
  }
  // Closed before the new writer opens; starting the same round number again could otherwise leave
  // two writers on one file.
  stop_round_locked(nullptr);

  const fs::path path = ports_.recordings_dir / match_id / round_video_name(round_number);
  std::shared_ptr<VideoWriter> writer;
  try {
    writer = ports_.open_writer(path, width, height, RECORDING_FPS, RECORDING_CODEC);
  } catch (const std::exception& e) {
    log()->error("Failed to create video writer: {}", e.what());
    return false;
  }
  current_round_number_ = round_number;
  {
    std::lock_guard round_lock(round_mutex_);
    // Two clocks are read: started_at is wall time for the metadata, while started is a steady
    // time point, so a changed system clock cannot distort the byte rate in get_status.
    round_ = Round{.writer = std::move(writer), .round_number = round_number, .started_at = now_text(),
                   .started = std::chrono::steady_clock::now(), .width = width, .height = height, .detections = {}};
  }
  log()->info("Round {} recording started: {}", round_number, path.string());
  return true;
}

// Ends whatever round is open, whichever match method started it last; the result is empty when
// there is none.
std::optional<RoundSummary> RecordingService::stop_round_recording() {
  std::lock_guard lock(control_mutex_);
  return stop_round_locked(nullptr);
}

// Detaches the open round, releases its writer, writes the metadata and appends the summary. The
// caller must hold control_mutex_, which guards match_id_ and rounds_. A non-null only limits the
// stop to the round with that writer, so the guard cannot end a newer round that began during its
// disk check.
std::optional<RoundSummary> RecordingService::stop_round_locked(const VideoWriter* only) {
  std::optional<Round> round;
  {
    std::lock_guard round_lock(round_mutex_);
    if (!round_ || (only != nullptr && round_->writer.get() != only)) return std::nullopt;
    round = std::move(round_);
    // A moved-from optional still holds a value; this reset is what makes round_ read as empty.
    round_.reset();
  }
  // From here the processing thread no longer sees the round: later frames and shots are not part of it.
  const std::int64_t total_frames = round->writer->release();
  const std::int64_t dropped = round->writer->dropped_frames();
  const std::string codec = round->writer->codec();
  // Gives up this reference only: record_frame or the guard may still hold the writer for a
  // moment.
  round->writer.reset();
  // The match id is needed for both the metadata and its directory, so without one nothing is
  // written.
  if (!match_id_) return std::nullopt;

  nlohmann::ordered_json detections = nlohmann::ordered_json::array();
  for (const Detection& d : round->detections) {
    nlohmann::ordered_json item;
    item["frame_number"] = d.frame_number;
    item["timestamp"] = d.timestamp;
    // nlohmann reads a list of key and value pairs as an object, so this gives x and y members
    // rather than an array.
    item["position"] = {{"x", d.position.x}, {"y", d.position.y}};
    item["score"] = d.score;
    detections.push_back(std::move(item));
  }
  nlohmann::ordered_json metadata = round_metadata(
      {.match_id = *match_id_, .round_number = round->round_number, .started_at = round->started_at,
       .ended_at = now_text(), .width = round->width, .height = round->height, .fps = RECORDING_FPS,
       .codec = codec, .total_frames = total_frames},
      std::move(detections));
  metadata["dropped_frames"] = dropped;

  const fs::path file = ports_.recordings_dir / *match_id_ / round_metadata_name(round->round_number);
  try {
    // A failed write is only logged: the round still counts in the returned summary and in the
    // match totals.
    ports_.files->write_text(file, metadata.dump(2));
  } catch (const std::exception& e) {
    log()->error("Failed to write round metadata {}: {}", file.string(), e.what());
  }
  // The detections are counted from the round itself, as the JSON list has been moved into the
  // metadata by now.
  RoundSummary summary{.round_number = round->round_number,
                       .video_file = round_video_name(round->round_number),
                       .total_frames = total_frames,
                       .total_detections = static_cast<std::int64_t>(round->detections.size())};
  rounds_.push_back(summary);
  if (dropped > 0)
    log()->warn("Round {} recording dropped {} frames: the encoder fell behind", round->round_number, dropped);
  log()->info("Round {} recording stopped: {} frames, {} detections", round->round_number, total_frames,
              round->detections.size());
  return summary;
}

// Writes the match description from the collected summaries and clears the match state, so a
// second call in a row returns nothing.
std::optional<FinalizedMatch> RecordingService::finalize_match() {
  std::lock_guard lock(control_mutex_);
  if (!match_id_) return std::nullopt;
  // Stopped before rounds_ is read, so that the last round is part of the list and of
  // total_rounds.
  stop_round_locked(nullptr);

  nlohmann::ordered_json rounds = nlohmann::ordered_json::array();
  for (const RoundSummary& round : rounds_) rounds.push_back(round.to_json());
  nlohmann::ordered_json metadata;
  metadata["match_id"] = *match_id_;
  metadata["game_type"] = game_type_;
  metadata["started_at"] = match_started_at_;
  metadata["ended_at"] = now_text();
  metadata["total_rounds"] = rounds_.size();
  metadata["rounds"] = std::move(rounds);

  const fs::path dir = ports_.recordings_dir / *match_id_;
  try {
    ports_.files->write_text(dir / MATCH_METADATA_FILE, metadata.dump(2));
  } catch (const std::exception& e) {
    log()->error("Failed to write match metadata {}: {}", (dir / MATCH_METADATA_FILE).string(), e.what());
  }
  FinalizedMatch result{.match_id = *match_id_, .total_rounds = static_cast<int>(rounds_.size()),
                        .output_dir = dir.string()};
  log()->info("Match recording finalized: {} ({} rounds)", result.match_id, result.total_rounds);
  // Cleared whether or not the file could be written; another round needs a new
  // start_match_recording first.
  match_id_.reset();
  game_type_.clear();
  match_started_at_.clear();
  rounds_.clear();
  return result;
}

// Holds both mutexes while the round fields are read, so no round can start or stop between them.
nlohmann::ordered_json RecordingService::get_status() {
  std::lock_guard lock(control_mutex_);
  nlohmann::ordered_json status;
  status["enabled"] = enabled_.load();
  std::lock_guard round_lock(round_mutex_);
  const bool recording = round_ && round_->writer->is_open();
  status["is_recording"] = recording;
  status["current_match_id"] = match_id_ ? nlohmann::ordered_json(*match_id_) : nlohmann::ordered_json(nullptr);
  status["current_round_number"] =
      recording ? nlohmann::ordered_json(current_round_number_) : nlohmann::ordered_json(nullptr);
  status["frame_count"] = round_ ? round_->writer->frame_count() : 0;
  status["detections_count"] = recording ? round_->detections.size() : 0;
  // Disk use in plain numbers: what the round writes a second, in the codec it is written in, and what is left.
  status["codec"] = recording ? nlohmann::ordered_json(round_->writer->codec()) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json rate(nullptr);
  if (recording) {
    // An average since the round began, not the current rate: 10,485,760 bytes after 4 seconds
    // give 2,621,440 a second.
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - round_->started;
    // A call so early that the clock has not advanced reports 0 and avoids dividing by zero.
    rate = elapsed.count() > 0.0
               ? std::llround(static_cast<double>(round_->writer->bytes_written()) / elapsed.count())
               : 0;
  }
  status["bytes_per_second"] = rate;
  // Only while switched on, as nothing else touches the disk then; a failure to measure is the guard's to log.
  nlohmann::ordered_json free_mb(nullptr);
  if (enabled_) {
    try {
      free_mb = ports_.files->free_space_bytes(ports_.recordings_dir) / BYTES_PER_MB;
    } catch (const std::exception&) {
    }
  }
  status["free_disk_mb"] = free_mb;
  status["min_free_disk_mb"] = ports_.min_free_disk_mb;
  return status;
}

// Reads the disk and not the state in memory, so it takes no lock, and a running match has no
// entry until a match metadata file exists. A file that cannot be parsed is logged and costs only
// its own entry.
std::vector<nlohmann::ordered_json> RecordingService::list_recordings() {
  std::vector<nlohmann::ordered_json> list;
  std::vector<std::string> names;
  try {
    names = ports_.files->subdirectories(ports_.recordings_dir);
  } catch (const std::exception& e) {
    log()->warn("Failed to list recordings in {}: {}", ports_.recordings_dir.string(), e.what());
    return list;
  }
  for (const std::string& name : names) {
    const fs::path file = ports_.recordings_dir / name / MATCH_METADATA_FILE;
    if (!ports_.files->is_file(file)) continue;
    try {
      const auto metadata = nlohmann::ordered_json::parse(ports_.files->read_text(file));
      if (!metadata.is_object()) throw std::runtime_error("not a JSON object");
      nlohmann::ordered_json entry;
      for (const char* key : {"match_id", "game_type", "started_at", "ended_at"}) entry[key] = text_or_null(metadata, key);
      entry["total_rounds"] = metadata.contains("total_rounds") ? metadata["total_rounds"] : nlohmann::ordered_json(0);
      const auto interrupted = metadata.find("interrupted");
      // True only for a JSON true; a missing key, as finalize_match leaves it, or a value of
      // another type reads as false.
      entry["interrupted"] = interrupted != metadata.end() && interrupted->is_boolean() && interrupted->get<bool>();
      list.push_back(std::move(entry));
    } catch (const std::exception& e) {
      log()->warn("Failed to read metadata from {}: {}", file.string(), e.what());
    }
  }
  // A start time that is not text sorts as an empty string, which puts the entry last in the
  // newest-first order.
  const auto started = [](const nlohmann::ordered_json& entry) {
    // The loop above sets this key in each entry, to null at worst; operator[] on a const object
    // requires it to exist.
    const auto& value = entry["started_at"];
    return value.is_string() ? value.get<std::string>() : std::string();
  };
  // A stable sort leaves entries with equal start times in the order the directories were listed.
  std::stable_sort(list.begin(), list.end(),
                   [&](const auto& a, const auto& b) { return started(a) > started(b); });
  return list;
}

// Describes round videos that have no metadata, then adds a match file where one is missing.
// Existing files are left alone, and a video that could not be read is tried again on the next
// call. The result counts rebuilt rounds, not matches, and is 0 without a video probe.
int RecordingService::rebuild_interrupted_recordings() {
  if (!ports_.probe_video) return 0;
  // Held for the whole scan, so rounds and matches cannot start or stop meanwhile.
  std::lock_guard lock(control_mutex_);
  std::vector<std::string> matches;
  try {
    matches = ports_.files->subdirectories(ports_.recordings_dir);
  } catch (const std::exception& e) {
    log()->warn("Failed to look for interrupted recordings in {}: {}", ports_.recordings_dir.string(), e.what());
    return 0;
  }
  int rebuilt = 0;
  for (const std::string& match_id : matches) {
    const fs::path dir = ports_.recordings_dir / match_id;
    // Names that start_match_recording would refuse are passed over here too.
    if (!is_plain_directory_name(match_id) || !ports_.files->is_real_directory(dir)) continue;
    std::vector<int> rounds;
    // A directory that cannot be listed skips this match only; the scan continues with the next.
    try {
      for (const std::string& name : ports_.files->file_names(dir))
        if (const auto number = round_number_of(name)) rounds.push_back(*number);
    } catch (const std::exception& e) {
      log()->warn("Failed to look for interrupted rounds in {}: {}", dir.string(), e.what());
      continue;
    }
    // Listing order is not relied on: the match metadata gets its rounds in ascending number.
    std::sort(rounds.begin(), rounds.end());
    std::vector<int> described;
    for (const int number : rounds) {
      if (!ports_.files->is_file(dir / round_metadata_name(number))) {
        // A round that cannot be rebuilt stays out of described, so the match is listed without
        // it. Rounds that already had metadata are described but do not count as rebuilt.
        if (!rebuild_round(match_id, number)) continue;
        ++rebuilt;
      }
      described.push_back(number);
    }
    // Comes after the rounds because the match file is built from their metadata files.
    if (!described.empty() && !ports_.files->is_file(dir / MATCH_METADATA_FILE))
      write_interrupted_match(match_id, described);
  }
  return rebuilt;
}

// Derives the metadata from what the probe reports and from the file's modification time. The
// detections stay empty, as they are written only when a round is stopped. False means that the
// video could not be read or the metadata could not be written.
bool RecordingService::rebuild_round(const std::string& match_id, int round_number) {
  const fs::path video = ports_.recordings_dir / match_id / round_video_name(round_number);
  RoundVideoFacts facts;
  std::int64_t ended_ns = 0;
  try {
    facts = ports_.probe_video(video);
    ended_ns = ports_.files->modified_ns(video);
  } catch (const std::exception& e) {
    log()->warn("Interrupted round video left as it is, it cannot be read: {}", e.what());
    return false;
  }
  // The file was last written with its last frame: the round began its length before.
  const auto length_ns = facts.fps > 0.0 ? static_cast<std::int64_t>(static_cast<double>(facts.total_frames) / facts.fps * 1e9) : 0;
  // For example, 900 frames at 30 fps last 30 s, or 3e10 ns, which is taken off the modification
  // time to give started_at. With an fps of 0 the start equals the end.
  nlohmann::ordered_json metadata = round_metadata(
      {.match_id = match_id, .round_number = round_number, .started_at = recording_time_text(ended_ns - length_ns),
       .ended_at = recording_time_text(ended_ns), .width = facts.width, .height = facts.height, .fps = facts.fps,
       .codec = facts.codec, .total_frames = facts.total_frames},
      nlohmann::ordered_json::array());
  metadata["duration_seconds"] = facts.fps > 0.0 ? static_cast<double>(facts.total_frames) / facts.fps : 0.0;
  metadata["interrupted"] = true;
  const fs::path file = ports_.recordings_dir / match_id / round_metadata_name(round_number);
  try {
    ports_.files->write_text(file, metadata.dump(2));
  } catch (const std::exception& e) {
    log()->error("Failed to write round metadata {}: {}", file.string(), e.what());
    return false;
  }
  log()->warn("Round {} of match {} was interrupted: its metadata rebuilt from the video, {} frames{}", round_number,
              match_id, facts.total_frames, facts.damage.empty() ? "" : " (" + facts.damage + ")");
  return true;
}

// Gathers the match file from the round files: the earliest start, the latest end and one summary
// for each round. A round file that cannot be read still gets an entry, with zero frames and
// detections. The game type is null because round metadata does not hold it.
void RecordingService::write_interrupted_match(const std::string& match_id, const std::vector<int>& round_numbers) {
  const fs::path dir = ports_.recordings_dir / match_id;
  nlohmann::ordered_json rounds = nlohmann::ordered_json::array();
  nlohmann::ordered_json started(nullptr);
  nlohmann::ordered_json ended(nullptr);
  for (const int number : round_numbers) {
    nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
    try {
      metadata = nlohmann::ordered_json::parse(ports_.files->read_text(dir / round_metadata_name(number)));
    } catch (const std::exception& e) {
      log()->warn("Failed to read metadata from {}: {}", (dir / round_metadata_name(number)).string(), e.what());
    }
    // Valid JSON that is not an object is treated like a failed read, since the lookups below
    // expect an object.
    if (!metadata.is_object()) metadata = nlohmann::ordered_json::object();
    const auto frames = metadata.find("total_frames");
    const auto detections = metadata.find("detections");
    rounds.push_back(RoundSummary{.round_number = number,
                                  .video_file = round_video_name(number),
                                  .total_frames = frames != metadata.end() && frames->is_number_integer()
                                                      ? frames->get<std::int64_t>() : 0,
                                  .total_detections = detections != metadata.end() && detections->is_array()
                                                          ? static_cast<std::int64_t>(detections->size()) : 0}
                         .to_json());
    // ISO times in one zone order as text.
    const auto at = [&](const char* key) { return metadata.contains(key) && metadata[key].is_string() ? metadata[key] : nlohmann::ordered_json(nullptr); };
    // The first text found replaces the null; after that only an earlier start or a later end
    // does. With starts at 10:05 and 10:02, 10:02 stays, and a round without times changes
    // neither.
    if (const auto s = at("started_at"); s.is_string() && (started.is_null() || s < started)) started = s;
    if (const auto e = at("ended_at"); e.is_string() && (ended.is_null() || e > ended)) ended = e;
  }
  nlohmann::ordered_json metadata;
  metadata["match_id"] = match_id;
  metadata["game_type"] = nullptr;
  metadata["started_at"] = started;
  metadata["ended_at"] = ended;
  metadata["total_rounds"] = rounds.size();
  metadata["rounds"] = std::move(rounds);
  metadata["interrupted"] = true;
  try {
    ports_.files->write_text(dir / MATCH_METADATA_FILE, metadata.dump(2));
  } catch (const std::exception& e) {
    log()->error("Failed to write match metadata {}: {}", (dir / MATCH_METADATA_FILE).string(), e.what());
    return;
  }
  log()->warn("Match recording {} was interrupted: listed with {} round(s)", match_id, round_numbers.size());
}

// The name is checked before the path is built, so an id such as "../x" never reaches remove_all.
// False covers a refused name, a directory that fails the check and a failed removal.
bool RecordingService::delete_recording(const std::string& match_id) {
  if (!is_plain_directory_name(match_id)) return false;
  const fs::path dir = ports_.recordings_dir / match_id;
  if (!ports_.files->is_real_directory(dir)) return false;
  try {
    ports_.files->remove_all(dir);
  } catch (const std::exception& e) {
    log()->error("Failed to delete recording {}: {}", match_id, e.what());
    return false;
  }
  log()->info("Recording deleted: {}", match_id);
  return true;
}

// Runs on the guard thread until the destructor sets guard_stop_. After each interval it measures
// the disk if a round is open, and stops that round when space is short or cannot be measured.
void RecordingService::guard_disk() {
  std::unique_lock lock(guard_mutex_);
  // wait_for returns the predicate's value: false after a full interval leads to a check, true
  // ends the loop. Spurious wake-ups do not end the wait early.
  while (!guard_wake_.wait_for(lock, ports_.disk_check_interval, [this] { return guard_stop_; })) {
    // Released during the check, so the destructor can set the flag without waiting for the disk.
    lock.unlock();
    std::shared_ptr<VideoWriter> writer;
    int round_number = 0;
    {
      std::lock_guard round_lock(round_mutex_);
      if (round_) {
        // Holding the reference also keeps the address taken: no newer writer can share it and be
        // mistaken for this one in stop_round_locked.
        writer = round_->writer;
        round_number = round_->round_number;
      }
    }
    // The disk fills in seconds at this rate: the round recording stops with its metadata, the round goes on.
    if (writer) {
      const std::optional<std::uint64_t> free_mb = free_disk_mb();
      if (!free_mb || *free_mb < static_cast<std::uint64_t>(ports_.min_free_disk_mb)) {
        if (free_mb)
          log()->warn("Round {} recording stopped: only {} MB free (minimum: {} MB)", round_number, *free_mb,
                      ports_.min_free_disk_mb);
        std::lock_guard control_lock(control_mutex_);
        stop_round_locked(writer.get());
      }
    }
    lock.lock();
  }
}

}  // namespace quelzo::application
