/*
 * Serves recorded rounds to viewers as WebM, transcoding a round on its own thread the first time
 * it is played and reusing the finished file afterwards. A play request finds a running job, a
 * finished file or a free slot, and otherwise is told the service is busy. Viewers who come during
 * a transcode share its job and are called back once output exists or the job ends. mutex_ guards
 * the jobs, the failures and the stopping flag, while each transcode has its own mutex for its
 * progress and waiting callbacks. The output grows under a partial name and is renamed only when
 * complete, so the presence of the final name means the video is ready.
 */
#include "quelzo/application/round_playback.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include <fmt/format.h>

#include "quelzo/logging/logging.hpp"

namespace quelzo::application {
namespace fs = std::filesystem;

namespace {

constexpr const char* MATCH_METADATA_FILE = "match_metadata.json";
constexpr const char* PARTIAL_SUFFIX = ".part";

// A function-local static is initialised once even when several threads arrive together, which
// matters because transcode threads log too.
std::shared_ptr<spdlog::logger> log() {
  static const auto logger = logging::get_logger("application.round_playback");
  return logger;
}

}  // namespace

// Pads to at least two digits: 7 gives round_07.webm and 100 gives round_100.webm.
std::string round_webm_name(int round_number) { return fmt::format("round_{:02}.webm", round_number); }

// Copies state, error and written size under one lock, so the caller gets values that belong
// together.
RoundTranscode::View RoundTranscode::view() const {
  std::lock_guard lock(mutex_);
  return view_;
}

// One transcode: the progress its transcoder reports, and the thread it runs on.
struct RoundPlayback::Job final : TranscodeProgress {
  explicit Job(fs::path partial) : transcode(std::make_shared<RoundTranscode>(std::move(partial))) {}

  // Stored without taking the mutex, so the transcoder has to report the header before its first
  // written(), the call that lets viewers in.
  void header(std::string bytes) override { transcode->header_ = std::move(bytes); }

  void written(std::uint64_t end) override {
    std::vector<std::function<void()>> started;
    {
      std::lock_guard lock(transcode->mutex_);
      // The maximum keeps the size from shrinking: a report of 4096 after one of 5000 leaves 5000,
      // so viewers can rely on bytes already announced.
      transcode->view_.written = std::max(transcode->view_.written, end);
      if (!transcode->started_) {
        transcode->started_ = true;
        started = std::move(transcode->on_start_);
      }
    }
    // Called after the lock is released, because the callbacks made in play() call view(), which
    // takes the same mutex.
    for (const auto& call : started) call();
  }

  // Polled by the transcoder on its own thread, while the flag is set by the destructor on
  // another, hence the atomic.
  bool cancelled() override { return cancel; }

  // Publishes the end; the viewers still waiting for the start hear of it now.
  void end(RoundTranscode::State state, std::string error) {
    std::vector<std::function<void()>> waiting;
    {
      std::lock_guard lock(transcode->mutex_);
      transcode->view_.state = state;
      transcode->view_.error = std::move(error);
      // Set even if nothing was written, so that a viewer arriving after an early failure is
      // answered at once instead of waiting forever.
      transcode->started_ = true;
      waiting = std::move(transcode->on_start_);
    }
    for (const auto& call : waiting) call();
    // Has to come last: reap_locked() joins a job as soon as it sees this flag, and a callback
    // above that calls play() would otherwise make the thread join itself.
    ended = true;
  }

  // Calls `call` once the transcode has started or ended: at once when it has.
  void when_started(std::function<void()> call) {
    {
      // The check and the push share one lock, so a callback is either queued before the waiting
      // list is taken or run right here; it cannot be lost in between.
      std::lock_guard lock(transcode->mutex_);
      if (!transcode->started_) {
        transcode->on_start_.push_back(std::move(call));
        return;
      }
    }
    call();
  }

  std::shared_ptr<RoundTranscode> transcode;
  std::atomic<bool> cancel{false};
  std::atomic<bool> ended{false};
  std::thread thread;
};

RoundPlayback::RoundPlayback(RoundPlaybackPorts ports) : ports_(std::move(ports)) {
  if (!ports_.files || !ports_.transcode) throw std::invalid_argument("RoundPlayback needs files and a transcoder");
}

// The threads use this object, so they must all finish before its members go away. All jobs are
// cancelled before the first join so they wind down side by side, and the joins happen without
// mutex_ because a failing run() needs it to record its error.
RoundPlayback::~RoundPlayback() {
  std::map<Key, std::shared_ptr<Job>> jobs;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs.swap(jobs_);
  }
  for (auto& [key, job] : jobs) job->cancel = true;
  for (auto& [key, job] : jobs) job->thread.join();
}

std::optional<RecordedRound> RoundPlayback::find_round(const std::string& match_id, int round_number) {
  // The match id names a directory: only a plain name stays inside the recordings directory.
  if (!is_plain_directory_name(match_id) || round_number < 1) return std::nullopt;
  const fs::path dir = ports_.recordings_dir / match_id;
  if (!ports_.files->is_real_directory(dir)) return std::nullopt;
  RecordedRound round{.match_id = match_id,
                      .round_number = round_number,
                      .video = dir / round_video_name(round_number),
                      .webm = dir / round_webm_name(round_number)};
  // The original recording must exist even if a WebM is already there. The WebM path is only
  // filled in, and callers check for the file themselves.
  if (!ports_.files->is_file(round.video)) return std::nullopt;
  return round;
}

// An unreadable, malformed or non-object file yields an empty object after a warning, so callers
// need to handle only missing keys.
nlohmann::ordered_json RoundPlayback::read_json(const fs::path& file) {
  try {
    auto json = nlohmann::ordered_json::parse(ports_.files->read_text(file));
    if (json.is_object()) return json;
    log()->warn("Round metadata {} is not a JSON object", file.string());
  } catch (const std::exception& e) {
    log()->warn("Failed to read metadata from {}: {}", file.string(), e.what());
  }
  return nlohmann::ordered_json::object();
}

// Empty when the match directory or its summary file is missing. A summary that exists but cannot
// be parsed gives an answer with an empty list of rounds instead.
std::optional<nlohmann::ordered_json> RoundPlayback::list_rounds(const std::string& match_id) {
  if (!is_plain_directory_name(match_id)) return std::nullopt;
  const fs::path dir = ports_.recordings_dir / match_id;
  if (!ports_.files->is_real_directory(dir) || !ports_.files->is_file(dir / MATCH_METADATA_FILE)) return std::nullopt;
  const auto summary = read_json(dir / MATCH_METADATA_FILE);
  nlohmann::ordered_json rounds = nlohmann::ordered_json::array();
  const auto listed = summary.find("rounds");
  for (const auto& item : listed != summary.end() && listed->is_array() ? *listed : nlohmann::ordered_json::array()) {
    if (!item.is_object() || !item.contains("round_number") || !item["round_number"].is_number_integer()) continue;
    const int number = item["round_number"].get<int>();
    const auto round = find_round(match_id, number);
    // A round named in the summary whose recording is gone is left out of the list.
    if (!round) continue;
    const auto metadata = read_json(dir / round_metadata_name(number));
    // A key that is null counts as missing, so an "fps" of null still yields RECORDING_FPS.
    const auto value = [&](const char* key, nlohmann::ordered_json fallback) {
      const auto it = metadata.find(key);
      return it != metadata.end() && !it->is_null() ? *it : fallback;
    };
    nlohmann::ordered_json entry;
    entry["round_number"] = number;
    entry["fps"] = value("fps", RECORDING_FPS);
    entry["width"] = value("width", nullptr);
    entry["height"] = value("height", nullptr);
    // The round's own metadata wins, then the match summary's entry, then null.
    entry["total_frames"] = value("total_frames", item.value("total_frames", nlohmann::ordered_json(nullptr)));
    entry["detections"] = value("detections", nlohmann::ordered_json::array());
    // Taken only after the round's metadata is read, since transcode threads write failures_. The
    // error shown is that of the last failed attempt and disappears once play() starts a new one.
    std::lock_guard lock(mutex_);
    const auto failure = failures_.find({match_id, number});
    entry["video"] = {{"ready", ports_.files->is_file(round->webm)},
                      {"error", failure != failures_.end() ? nlohmann::ordered_json(failure->second)
                                                           : nlohmann::ordered_json(nullptr)}};
    rounds.push_back(std::move(entry));
  }
  nlohmann::ordered_json answer;
  answer["match_id"] = match_id;
  answer["rounds"] = std::move(rounds);
  return answer;
}

// The frames the round's shots were reported on: each detection counts the frames written before it, its own
// included.
std::vector<std::int64_t> RoundPlayback::detection_frames(const RecordedRound& round) {
  std::vector<std::int64_t> frames;
  const auto metadata = read_json(round.video.parent_path() / round_metadata_name(round.round_number));
  const auto detections = metadata.find("detections");
  if (detections == metadata.end() || !detections->is_array()) return frames;
  for (const auto& detection : *detections)
    if (detection.is_object() && detection.contains("frame_number") && detection["frame_number"].is_number_integer())
      frames.push_back(std::max<std::int64_t>(detection["frame_number"].get<std::int64_t>() - 1, 0));
  return frames;
}

// The caller must hold mutex_. Only ended jobs are joined, so the wait is short, and the join has
// to precede the erase because destroying a joinable std::thread terminates the program.
void RoundPlayback::reap_locked() {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (!it->second->ended) {
      ++it;
      continue;
    }
    it->second->thread.join();
    it = jobs_.erase(it);
  }
}

// ready may run on the calling thread, or later on the transcode's thread if output is still
// awaited. It is called without mutex_ held, so it may call back into this object.
void RoundPlayback::play(const RecordedRound& round, std::function<void(PlayableRound)> ready) {
  const auto answer = [ready](const std::shared_ptr<const RoundTranscode>& transcode, const fs::path& webm) {
    const RoundTranscode::View view = transcode->view();
    PlayableRound playable;
    if (view.state == RoundTranscode::State::DONE) {
      playable.finished = webm;
    } else if (view.state == RoundTranscode::State::FAILED) {
      playable.refusal = view.error == RECORDING_NOT_FOUND ? PlayableRound::Refusal::NOT_FOUND
                                                           : PlayableRound::Refusal::FAILED;
      playable.error = view.error;
    } else {
      playable.growing = transcode;
    }
    ready(std::move(playable));
  };
  std::shared_ptr<Job> job;
  std::optional<PlayableRound> at_once;
  {
    std::lock_guard lock(mutex_);
    // Ended jobs go first: they free their slots for the limit below, and a round that failed
    // earlier is no longer found as running, so playing it again retries it.
    reap_locked();
    const Key key{round.match_id, round.round_number};
    // Looked up before the file so that a second viewer joins the running transcode instead of
    // starting another one into the same partial file.
    if (const auto running = jobs_.find(key); running != jobs_.end()) {
      job = running->second;
    } else if (ports_.files->is_file(round.webm)) {
      at_once = PlayableRound{.finished = round.webm};
    } else if (stopping_ || jobs_.size() >= ports_.max_transcodes) {
      at_once = PlayableRound{.refusal = PlayableRound::Refusal::BUSY, .error = TRANSCODES_BUSY};
    } else {
      failures_.erase(key);
      job = std::make_shared<Job>(fs::path(round.webm.string() + PARTIAL_SUFFIX));
      jobs_.emplace(key, job);
      // Started while mutex_ is held, so the destructor and reap_locked() cannot meet a job in the
      // map whose thread is not yet assigned. The job and round are captured by value because the
      // thread outlives this call.
      job->thread = std::thread([this, job, round, frames = detection_frames(round)]() mutable {
        run(job, round, std::move(frames));
      });
    }
  }
  if (at_once) return ready(std::move(*at_once));
  job->when_started([answer, transcode = job->transcode, webm = round.webm] { answer(transcode, webm); });
}

void RoundPlayback::run(const std::shared_ptr<Job>& job, const RecordedRound& round,
                        std::vector<std::int64_t> keep_frames) {
  const fs::path& partial = job->transcode->file();
  log()->info("Round {} of {}: preparing its video for the browser", round.round_number, round.match_id);
  std::string error;
  try {
    ports_.transcode(round.video, partial, keep_frames, *job);
    // Only a finished file takes the cache's name; a recording deleted meanwhile is not brought back.
    if (!ports_.files->is_real_directory(round.video.parent_path())) throw std::runtime_error(RECORDING_NOT_FOUND);
    ports_.files->rename(partial, round.webm);
  } catch (const std::exception& e) {
    // After a cancel, whatever the transcoder threw is just a consequence of stopping, so a fixed
    // message replaces it. A vanished directory overrides both, which lets play() report the round
    // as not found rather than failed.
    error = job->cancel ? "The backend stopped" : e.what();
    if (!ports_.files->is_real_directory(round.video.parent_path())) error = RECORDING_NOT_FOUND;
  }
  if (error.empty()) {
    log()->info("Round {} of {}: video ready", round.round_number, round.match_id);
    job->end(RoundTranscode::State::DONE, {});
    return;
  }
  // A leftover partial file is only worth a warning; the transcode's own error is still the one
  // reported.
  try {
    ports_.files->remove_file(partial);
  } catch (const std::exception& e) {
    log()->warn("Failed to remove {}: {}", partial.string(), e.what());
  }
  log()->error("Round {} of {}: its video could not be prepared: {}", round.round_number, round.match_id, error);
  {
    // The failure is recorded before end() for two reasons: a viewer told of it can already see it
    // in list_rounds(), and once the job counts as ended another thread may join it while holding
    // mutex_, so locking here afterwards could deadlock.
    std::lock_guard lock(mutex_);
    failures_[{round.match_id, round.round_number}] = error;
  }
  job->end(RoundTranscode::State::FAILED, error);
}

}  // namespace quelzo::application
