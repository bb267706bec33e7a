/*
 * Saves shot candidates and shot summaries as PNG and JSON files on a background thread, so that
 * the caller pays only for a copy and a place in the queue. The save methods queue jobs under
 * mutex_ and drop them, counted, once their kind has reached its limit. writer_loop takes the jobs
 * in order, writes them into this run's folder and reports the files to RunFolders, which removes
 * the oldest data past the size and folder bounds. Once the thread runs, RunFolders belongs to it
 * alone and needs no lock. The destructor lets the writer empty the queue before joining it.
 */
#include "quelzo/infrastructure/debug_frames.hpp"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <limits>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>


namespace quelzo::infrastructure {
namespace fs = std::filesystem;
using domain::detection::ShotCandidate;

namespace {

nlohmann::ordered_json pair_json(int x, int y) { return nlohmann::ordered_json::array({x, y}); }

// The candidate with the highest confidence, the earliest among equals.
const ShotCandidate* best_of(const std::vector<ShotCandidate>& candidates) {
  // Points into the caller's vector, so it is valid only while that vector stays unchanged. It
  // remains null for an empty one, which callers have to test.
  const ShotCandidate* best = nullptr;
  for (const auto& c : candidates)
    if (best == nullptr || c.confidence > best->confidence) best = &c;
  return best;
}

std::string local_run_name() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // The text takes 19 characters and a terminator, so 32 bytes are enough.
  char text[32];
  // Zero-padded fields with the largest unit first make the order of names the order of time,
  // which RunFolders::open() relies on when it sorts.
  std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
  return text;
}

void write_json(const fs::path& path, const nlohmann::ordered_json& json) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error(fmt::format("cannot open {}", path.string()));
  out << json.dump(2);
  // Buffered data may reach the disk only on closing, so the stream is closed first and tested
  // afterwards; a full disk can show up as late as this.
  out.close();
  if (!out) throw std::runtime_error(fmt::format("cannot write {}", path.string()));
}

void write_png(const fs::path& path, const cv::Mat& image) {
  // A false result from imwrite becomes an exception, so that it reaches the same handler in
  // writer_loop as a failed JSON file.
  if (!cv::imwrite(path.string(), image)) throw std::runtime_error(fmt::format("cannot write {}", path.string()));
}

// Counts 1048576 bytes to the megabyte: 1572864 bytes give "1.5 MB".
std::string megabytes(std::uint64_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1 << 20)); }

// The regular files under `folder` (not following links) and their total size.
std::pair<std::vector<fs::path>, std::uint64_t> files_under(const fs::path& folder) {
  std::vector<fs::path> files;
  std::uint64_t bytes = 0;
  std::error_code ec;
  // The error_code forms do not throw for a folder that cannot be read; the walk ends there and
  // returns what it has counted so far.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // is_regular_file() looks through links, so a link to a file has to be excluded by the second
    // test.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const auto size = it->file_size(ec);
    // A file whose size cannot be read is left out of the list as well as the total, so the two
    // agree.
    if (ec) {
      ec.clear();
      continue;
    }
    files.push_back(it->path());
    bytes += size;
  }
  return {std::move(files), bytes};
}

}  // namespace

// The run folders under the root and what they hold, kept by the writer alone. Sizes are counted once at start and
// then added up as files are written, so checking a bound never walks the disk.
class DebugFrameSaver::RunFolders {
 public:
  RunFolders(fs::path root, DebugFrameBounds bounds, logging::Logger log)
      : root_(std::move(root)), bounds_(bounds), log_(std::move(log)) {
    // over() counts this run's folder too, so a bound of 0 would be exceeded for the whole run and
    // pruning would remove each new file.
    bounds_.max_run_folders = std::max<std::size_t>(bounds_.max_run_folders, 1);
  }

  // Counts what earlier runs left (every folder in the root is a run; their names are their start times, so they
  // sort oldest first) and removes the oldest beyond the bounds.
  void open() {
    std::error_code ec;
    for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
      // Linked folders are left out, so pruning touches only real folders directly under the root.
      if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
      older_.push_back({it->path(), files_under(it->path()).second});
      total_ += older_.back().bytes;
    }
    std::sort(older_.begin(), older_.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    const auto [folders, bytes] = prune();
    if (folders > 0)
      log_->info("Removed {} old debug frame folders ({}) to stay within {} and {} folders", folders, megabytes(bytes),
                 megabytes(bounds_.max_bytes), bounds_.max_run_folders);
  }

  // This run's folder, just created. A folder of the same name (a start within the same second) becomes part of it.
  void begin_run(const fs::path& folder) {
    // From here on this run counts as a folder. With a bound of 5, open() may have kept 5 earlier
    // ones; that makes 6, and the next add() with files removes the oldest.
    current_ = true;
    const auto same = std::find_if(older_.begin(), older_.end(), [&](const auto& f) { return f.path == folder; });
    if (same == older_.end()) return;
    auto [files, bytes] = files_under(folder);
    // The folder is counted afresh, so its old size is taken out first: a total of 100 with 30
    // counted before and 32 now becomes 102.
    total_ = total_ - same->bytes + bytes;
    // It must leave older_, or pruning could delete the folder now being written to. Its files
    // become the first batch in written_ and so the first of this run to go.
    older_.erase(same);
    if (!files.empty()) written_.push_back({std::move(files), bytes});
  }

  // The files of one candidate or one summary, just written (those that exist); past a bound the oldest go.
  void add(std::vector<fs::path> files) {
    std::uint64_t bytes = 0;
    // A job that failed midway leaves names without a file. Those drop out here, while files that
    // did reach the disk are counted and can be pruned later.
    std::erase_if(files, [&](const fs::path& file) {
      std::error_code ec;
      const auto size = fs::file_size(file, ec);
      if (ec) return true;
      bytes += size;
      return false;
    });
    if (files.empty()) return;
    written_.push_back({std::move(files), bytes});
    total_ += bytes;
    if (!over()) return;
    prune();
    if (!bound_reached_logged_) {
      bound_reached_logged_ = true;
      log_->info("Debug frames reached their bound ({}, {} folders): the oldest are removed as new ones are written",
                 megabytes(bounds_.max_bytes), bounds_.max_run_folders);
    }
  }

 private:
  struct Folder {
    fs::path path;
    std::uint64_t bytes;
  };
  struct Written {
    std::vector<fs::path> files;
    std::uint64_t bytes;
  };

  bool over() const {
    // Being exactly at a bound is allowed: 2 earlier folders and the current one fit a bound of 3,
    // and a third earlier folder exceeds it.
    return total_ > bounds_.max_bytes || older_.size() + (current_ ? 1 : 0) > bounds_.max_run_folders;
  }

  // Earlier runs first, whole; then this run's oldest files. Returns the folders removed and their bytes.
  std::pair<std::size_t, std::uint64_t> prune() {
    std::size_t folders = 0;
    std::uint64_t folder_bytes = 0;
    // Each pass takes one entry out of older_ or written_, so the loop ends even when nothing can
    // be deleted.
    while (over()) {
      std::error_code ec;
      std::uint64_t freed = 0;
      if (!older_.empty()) {
        // Copied, because pop_front() would leave a reference dangling while the path is still
        // needed.
        const Folder oldest = older_.front();
        older_.pop_front();
        fs::remove_all(oldest.path, ec);
        freed = oldest.bytes;
        ++folders;
        folder_bytes += freed;
        if (ec) report_removal_failure(oldest.path, ec);
      } else if (!written_.empty()) {
        const Written oldest = std::move(written_.front());
        written_.pop_front();
        // remove() also returns false for a file that is already gone, without setting ec; only a
        // real error is reported.
        for (const auto& file : oldest.files)
          if (!fs::remove(file, ec) && ec) report_removal_failure(file, ec);
        freed = oldest.bytes;
      } else {
        break;
      }
      // What could not be removed is forgotten all the same: pruning must end, and the failure is reported.
      total_ -= std::min(total_, freed);
    }
    return {folders, folder_bytes};
  }

  void report_removal_failure(const fs::path& path, const std::error_code& ec) {
    // One report per run, as the same cause could fail for every file that pruning tries.
    if (removal_failure_logged_) return;
    removal_failure_logged_ = true;
    log_->error("Old debug frames cannot be removed ({}: {}); the folder may grow past its bound", path.string(),
                ec.message());
  }

  const fs::path root_;
  DebugFrameBounds bounds_;
  logging::Logger log_;
  std::deque<Folder> older_;      // earlier runs, oldest first
  bool current_ = false;          // this run's folder exists
  std::deque<Written> written_;   // this run's files, oldest first
  std::uint64_t total_ = 0;
  bool bound_reached_logged_ = false;
  bool removal_failure_logged_ = false;
};

std::optional<std::uint64_t> available_space(const fs::path& path) {
  // The folder may not exist yet: its nearest existing parent is on the same disk.
  std::error_code ec;
  fs::path existing = path;
  // The last test ends the climb at the root folder, which is its own parent. A relative path
  // shrinks to an empty one instead, and the current folder is asked below.
  while (!existing.empty() && !fs::exists(existing, ec) && existing != existing.parent_path())
    existing = existing.parent_path();
  const fs::space_info space = fs::space(existing.empty() ? fs::path(".") : existing, ec);
  if (ec) return std::nullopt;
  return space.available;
}

DebugFrameSaverOptions debug_frame_saver_options(const Settings& settings) {
  // The largest number of megabytes that still fits 64 bits after the shift by 20. Larger settings
  // are capped to it, where a plain shift would lose the upper bits and could give a tiny bound. A
  // setting of 300 becomes 314572800 bytes.
  constexpr std::uint64_t MAX_MB = std::numeric_limits<std::uint64_t>::max() >> 20;
  DebugFrameSaverOptions options;
  options.enabled = settings.debug_frames;
  options.root = debug_frames_root(settings);
  options.bounds.max_bytes = std::min(settings.debug_frames_max_mb, MAX_MB) << 20;
  options.min_free_bytes = std::min(settings.debug_frames_min_free_mb, MAX_MB) << 20;
  return options;
}


std::string debug_frame_base_name(int group_number, std::int64_t frame_number, const std::string& detection_method) {
  // The widths are minimums: group 7, frame 42 and method "abc" give "shot_007_frame_00042_abc",
  // while a frame number of six digits is written in full.
  return fmt::format("shot_{:03d}_frame_{:05d}_{}", group_number, frame_number, detection_method);
}

std::string debug_summary_file_name(int shot_id) { return fmt::format("shot_{:03d}_summary.json", shot_id); }

nlohmann::ordered_json candidate_debug_json(const ShotCandidate& candidate, int group_number) {
  // The ordered type keeps keys in the order they are set, so the assignments below fix the layout
  // of the file.
  nlohmann::ordered_json json;
  json["shot_id"] = group_number;
  json["frame_number"] = candidate.frame_number;
  json["timestamp"] = candidate.timestamp;
  json["position"] = candidate.position.to_dict();
  json["detection_method"] = candidate.detection_method;
  json["confidence"] = candidate.confidence;
  json["gradient_confidence"] = candidate.gradient_confidence;
  json["area"] = candidate.area;
  json["circularity"] = candidate.circularity;
  json["shot_type"] = std::string(domain::detection::to_string(candidate.shot_type));
  // Only a flag is stored, and a list that is present but empty counts as none.
  json["has_ellipses"] = candidate.ellipses.has_value() && !candidate.ellipses->empty();
  json["has_rings"] = candidate.rings.has_value() && !candidate.rings->empty();
  json["ellipse_center"] = candidate.ellipse_center
                               ? pair_json(candidate.ellipse_center->x, candidate.ellipse_center->y)
                               : nlohmann::ordered_json(nullptr);
  return json;
}

nlohmann::ordered_json shot_summary_json(int shot_id, const std::vector<ShotCandidate>& candidates) {
  const ShotCandidate* best = best_of(candidates);
  bool valid = false;
  // One VALID candidate is enough to make the whole shot valid; an empty list leaves it false.
  for (const auto& c : candidates) valid = valid || c.shot_type == domain::detection::ShotType::VALID;
  const nlohmann::ordered_json null = nullptr;

  nlohmann::ordered_json json;
  json["shot_id"] = shot_id;
  json["frame_count"] = candidates.size();
  // First and last go by place in the list, not by the smallest and largest frame number, so the
  // candidates have to come in frame order.
  json["first_frame"] = candidates.empty() ? null : nlohmann::ordered_json(candidates.front().frame_number);
  json["last_frame"] = candidates.empty() ? null : nlohmann::ordered_json(candidates.back().frame_number);
  json["is_valid"] = valid;
  json["best_position"] = best ? pair_json(best->position.x, best->position.y) : null;
  json["best_confidence"] = best ? nlohmann::ordered_json(best->confidence) : null;
  json["best_method"] = best ? nlohmann::ordered_json(best->detection_method) : null;
  // Set before the loop so that a shot without candidates gets an empty array and not a missing
  // key.
  json["candidates"] = nlohmann::ordered_json::array();
  for (const auto& c : candidates) {
    nlohmann::ordered_json entry;
    entry["frame"] = c.frame_number;
    entry["position"] = pair_json(c.position.x, c.position.y);
    entry["confidence"] = c.confidence;
    entry["method"] = c.detection_method;
    entry["area"] = c.area;
    entry["type"] = std::string(domain::detection::to_string(c.shot_type));
    json["candidates"].push_back(std::move(entry));
  }
  return json;
}

cv::Mat annotate_candidate_frame(const cv::Mat& frame, const ShotCandidate& candidate) {
  // Copying a cv::Mat shares its pixels, so without clone() the marks would be drawn into the
  // caller's frame.
  cv::Mat annotated = frame.clone();
  const cv::Point p(candidate.position.x, candidate.position.y);
  // OpenCV orders colours blue, green, red, so the dot in the middle of the green ring is red.
  const cv::Scalar green(0, 255, 0);
  cv::circle(annotated, p, 10, green, 2);
  cv::circle(annotated, p, 3, cv::Scalar(0, 0, 255), -1);
  cv::line(annotated, {p.x - 15, p.y}, {p.x + 15, p.y}, green, 1);
  cv::line(annotated, {p.x, p.y - 15}, {p.x, p.y + 15}, green, 1);
  cv::putText(annotated,
              fmt::format("{} conf={:.2f}", domain::detection::to_string(candidate.detection_method),
                          candidate.confidence),
              {10, 25}, cv::FONT_HERSHEY_SIMPLEX, 0.6, green, 2);
  return annotated;
}

DebugFrameSaver::DebugFrameSaver(DebugFrameSaverOptions options)
    : enabled_(options.enabled),
      root_(std::move(options.root)),
      capacity_(options.queue_capacity == 0 ? 1 : options.queue_capacity),
      before_write_(std::move(options.before_write)),
      min_free_bytes_(options.min_free_bytes),
      free_space_(std::move(options.free_space)),
      log_(logging::get_logger("infrastructure.debug_frames")) {
  // A disabled saver has no thread and no RunFolders, which is why each save method tests enabled_
  // before anything else.
  if (!enabled_) return;
  run_folders_ = std::make_unique<RunFolders>(root_, options.bounds, log_);
  writing_ = true;  // the pruning at start; flush() waits for it
  // Started last, because the thread uses run_folders_ at once and clears writing_ when the first
  // pruning is done.
  writer_ = std::thread([this] { writer_loop(); });
}

DebugFrameSaver::~DebugFrameSaver() {
  {
    std::lock_guard lock(mutex_);
    // Changed under the mutex, so the writer cannot miss it between testing its wait condition and
    // going to sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  // The writer finishes the queued jobs first, so this can take as long as writing them all.
  if (writer_.joinable()) writer_.join();
}

void DebugFrameSaver::prepare_locked() {
  // The caller holds mutex_. The first save fixes the name for the whole run; the folder itself is
  // created later, by the writer.
  if (!folder_) folder_ = root_ / local_run_name();
}

bool DebugFrameSaver::save_candidate_frame(const cv::Mat& frame, const ShotCandidate& candidate, int group_number) {
  if (!enabled_) return false;
  {
    std::unique_lock lock(mutex_);
    prepare_locked();
    // Frames and summaries share one queue but have separate counts, so a burst of frames cannot
    // use up the places for summaries.
    if (queued_frames_ >= capacity_) {
      ++dropped_frames_;
      const auto now = std::chrono::steady_clock::now();
      // At most one warning a second; the running total in the message covers the drops that were
      // not logged.
      if (!last_drop_warning_ || now - *last_drop_warning_ >= std::chrono::seconds(1)) {
        last_drop_warning_ = now;
        const auto dropped = dropped_frames_;
        // The count is copied first and the lock released, so that slow logging does not hold up
        // the writer.
        lock.unlock();
        log_->warn("[DEBUG] Debug frame queue full, candidate frame files dropped: {} so far", dropped);
      }
      return false;
    }
    // The capture may reuse its buffer for the next frame: the writer gets its own copy.
    CandidateJob job{frame.clone(), candidate, group_number};
    job.candidate.contour.reset();  // not written, and possibly large
    jobs_.emplace_back(std::move(job));
    ++queued_frames_;
  }
  wake_.notify_one();
  return true;
}

bool DebugFrameSaver::save_finalized_shot(const domain::AccumulatedShot& group) {
  if (!enabled_) return false;
  return save_shot_summary(group.shot_id, group.candidates);
}

bool DebugFrameSaver::save_shot_summary(int shot_id, std::vector<ShotCandidate> candidates) {
  if (!enabled_) return false;
  // The list is this method's own copy, so the caller's candidates keep their contours. Doing it
  // before locking keeps the lock short.
  for (auto& c : candidates) c.contour.reset();
  {
    std::unique_lock lock(mutex_);
    prepare_locked();
    if (queued_summaries_ >= DEBUG_SUMMARY_QUEUE_CAPACITY) {
      const auto dropped = ++dropped_summaries_;
      lock.unlock();
      log_->warn("[DEBUG] Debug frame queue full, shot summary dropped: {} so far", dropped);
      return false;
    }
    jobs_.emplace_back(SummaryJob{shot_id, std::move(candidates)});
    ++queued_summaries_;
  }
  wake_.notify_one();
  return true;
}

void DebugFrameSaver::flush() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: the last job has already left jobs_ while its files are still
  // being written.
  idle_.wait(lock, [this] { return jobs_.empty() && !writing_; });
}

std::optional<fs::path> DebugFrameSaver::run_folder() const {
  std::lock_guard lock(mutex_);
  return folder_;
}

std::uint64_t DebugFrameSaver::dropped_frames() const {
  std::lock_guard lock(mutex_);
  return dropped_frames_;
}

std::uint64_t DebugFrameSaver::dropped_summaries() const {
  std::lock_guard lock(mutex_);
  return dropped_summaries_;
}

void DebugFrameSaver::writer_loop() {
  try {
    // Runs without the lock, so saves can queue jobs while old folders are being counted and
    // removed.
    run_folders_->open();
  } catch (const std::exception& e) {
    report_write_failure(e.what());
  }
  std::unique_lock lock(mutex_);
  writing_ = false;
  if (jobs_.empty()) idle_.notify_all();
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) break;  // stopping, and everything written
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // The count falls when a job is taken, not when it is written: with a capacity of 8, eight
    // frames can wait while a ninth is being written.
    if (std::holds_alternative<CandidateJob>(job))
      --queued_frames_;
    else
      --queued_summaries_;
    writing_ = true;
    const fs::path folder = *folder_;  // chosen before the first job was queued
    // Encoding and disk access run unlocked, so a save waits only for short work on the queue.
    lock.unlock();
    // Filled by write() before its first output, so it names the files even when an exception cuts
    // the job short.
    std::vector<fs::path> files;
    try {
      if (before_write_) before_write_();
      // A job met below the free-space floor is discarded, not kept for later.
      if (space_left()) std::visit([&](const auto& j) { write(j, folder, files); }, job);
    } catch (const std::exception& e) {
      report_write_failure(e.what());
    } catch (...) {
      report_write_failure("unknown error");
    }
    try {
      // add() may only follow begin_run(), which ensure_folder() calls when the folder is ready;
      // before that there is nothing to count.
      if (folder_ready_) run_folders_->add(std::move(files));
    } catch (const std::exception& e) {
      report_write_failure(e.what());
    }
    lock.lock();
    writing_ = false;
    if (jobs_.empty()) idle_.notify_all();
  }
  writing_ = false;
  idle_.notify_all();
}

bool DebugFrameSaver::ensure_folder(const fs::path& folder) {
  if (folder_ready_) return true;
  std::error_code ec;
  fs::create_directories(folder, ec);
  // After a failure folder_ready_ stays false, so the next job tries again, though the error is
  // logged just once.
  if (ec || !fs::is_directory(folder)) {
    report_write_failure(fmt::format("cannot create {}: {}", folder.string(), ec ? ec.message() : "not a folder"));
    return false;
  }
  folder_ready_ = true;
  // Has to come before the first file is written: a reused folder is counted here, and a new file
  // already in it would be counted again by add().
  run_folders_->begin_run(folder);
  log_->info("Debug frames will be saved to: {}", folder.string());
  return true;
}

bool DebugFrameSaver::space_left() {
  // A floor of 0 or no function to ask for the free space turns the check off.
  if (min_free_bytes_ == 0 || !free_space_) return true;
  const std::optional<std::uint64_t> free = free_space_(root_);
  if (!free) return true;  // unknown: writing fails on its own if the disk is full
  const bool enough = *free >= min_free_bytes_;
  // Logged only when the answer changes; below_floor_ remembers the last one, and an unknown
  // amount leaves it as it was.
  if (!enough && !below_floor_)
    log_->warn("Debug frames stopped: {} free on the disk of {}, below the floor of {}", megabytes(*free),
               root_.string(), megabytes(min_free_bytes_));
  else if (enough && below_floor_)
    log_->info("Debug frames resumed: the disk of {} has {} free again", root_.string(), megabytes(*free));
  below_floor_ = !enough;
  return enough;
}

void DebugFrameSaver::report_write_failure(const std::string& what) {
  // Once per run: a read-only application directory would otherwise log on every candidate.
  if (failure_logged_) return;
  failure_logged_ = true;
  log_->error("Debug frames cannot be written ({}); detection goes on without them", what);
}

void DebugFrameSaver::write(const CandidateJob& job, const fs::path& folder, std::vector<fs::path>& files) {
  if (!ensure_folder(folder)) return;
  const std::string base =
      debug_frame_base_name(job.group_number, job.candidate.frame_number,
                            std::string(domain::detection::to_string(job.candidate.detection_method)));
  // Named before any of them is written. If the second write throws, the third is skipped and
  // add() still finds the first.
  files = {folder / (base + "_raw.png"), folder / (base + "_annotated.png"), folder / (base + ".json")};
  write_png(files[0], job.frame);
  write_png(files[1], annotate_candidate_frame(job.frame, job.candidate));
  write_json(files[2], candidate_debug_json(job.candidate, job.group_number));
  log_->debug("[DEBUG] Saved candidate frame: {}", base);
}

void DebugFrameSaver::write(const SummaryJob& job, const fs::path& folder, std::vector<fs::path>& files) {
  if (!ensure_folder(folder)) return;
  files = {folder / debug_summary_file_name(job.shot_id)};
  write_json(files[0], shot_summary_json(job.shot_id, job.candidates));
  // Null for a summary without candidates, which is logged with the method "none".
  const ShotCandidate* best = best_of(job.candidates);
  log_->debug("[DEBUG] Shot #{} saved: {} frames, method={}", job.shot_id, job.candidates.size(),
              best ? domain::detection::to_string(best->detection_method) : std::string_view("none"));
}


}  // namespace quelzo::infrastructure
