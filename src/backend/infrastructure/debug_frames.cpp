#include "quelzo/infrastructure/debug_frames.hpp"

#include <ctime>
#include <fstream>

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
  const ShotCandidate* best = nullptr;
  for (const auto& c : candidates)
    if (best == nullptr || c.confidence > best->confidence) best = &c;
  return best;
}

std::string local_run_name() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
  return text;
}

void write_json(const fs::path& path, const nlohmann::ordered_json& json) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error(fmt::format("cannot open {}", path.string()));
  out << json.dump(2);
  out.close();
  if (!out) throw std::runtime_error(fmt::format("cannot write {}", path.string()));
}

void write_png(const fs::path& path, const cv::Mat& image) {
  if (!cv::imwrite(path.string(), image)) throw std::runtime_error(fmt::format("cannot write {}", path.string()));
}

}  // namespace


std::string debug_frame_base_name(int group_number, std::int64_t frame_number, const std::string& detection_method) {
  return fmt::format("shot_{:03d}_frame_{:05d}_{}", group_number, frame_number, detection_method);
}

std::string debug_summary_file_name(int shot_id) { return fmt::format("shot_{:03d}_summary.json", shot_id); }

nlohmann::ordered_json candidate_debug_json(const ShotCandidate& candidate, int group_number) {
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
  for (const auto& c : candidates) valid = valid || c.shot_type == domain::detection::ShotType::VALID;
  const nlohmann::ordered_json null = nullptr;

  nlohmann::ordered_json json;
  json["shot_id"] = shot_id;
  json["frame_count"] = candidates.size();
  json["first_frame"] = candidates.empty() ? null : nlohmann::ordered_json(candidates.front().frame_number);
  json["last_frame"] = candidates.empty() ? null : nlohmann::ordered_json(candidates.back().frame_number);
  json["is_valid"] = valid;
  json["best_position"] = best ? pair_json(best->position.x, best->position.y) : null;
  json["best_confidence"] = best ? nlohmann::ordered_json(best->confidence) : null;
  json["best_method"] = best ? nlohmann::ordered_json(best->detection_method) : null;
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
  cv::Mat annotated = frame.clone();
  const cv::Point p(candidate.position.x, candidate.position.y);
  const cv::Scalar green(0, 255, 0);
  cv::circle(annotated, p, 10, green, 2);
  cv::circle(annotated, p, 3, cv::Scalar(0, 0, 255), -1);
  cv::line(annotated, {p.x - 15, p.y}, {p.x + 15, p.y}, green, 1);
  cv::line(annotated, {p.x, p.y - 15}, {p.x, p.y + 15}, green, 1);
  cv::putText(annotated, fmt::format("{} conf={:.2f}", candidate.detection_method, candidate.confidence), {10, 25},
              cv::FONT_HERSHEY_SIMPLEX, 0.6, green, 2);
  return annotated;
}

DebugFrameSaver::DebugFrameSaver(bool enabled, fs::path root, std::size_t queue_capacity,
                                 std::function<void()> before_write)
    : enabled_(enabled),
      root_(std::move(root)),
      capacity_(queue_capacity == 0 ? 1 : queue_capacity),
      before_write_(std::move(before_write)),
      log_(logging::get_logger("application.debug_frames")) {}

DebugFrameSaver::~DebugFrameSaver() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void DebugFrameSaver::prepare_locked() {
  if (!folder_) folder_ = root_ / local_run_name();
  if (!writer_.joinable()) writer_ = std::thread([this] { writer_loop(); });
}

bool DebugFrameSaver::save_candidate_frame(const cv::Mat& frame, const ShotCandidate& candidate, int group_number) {
  if (!enabled_) return false;
  {
    std::unique_lock lock(mutex_);
    prepare_locked();
    if (queued_frames_ >= capacity_) {
      ++dropped_frames_;
      const auto now = std::chrono::steady_clock::now();
      if (!last_drop_warning_ || now - *last_drop_warning_ >= std::chrono::seconds(1)) {
        last_drop_warning_ = now;
        const auto dropped = dropped_frames_;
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
  std::unique_lock lock(mutex_);
  const fs::path folder = *folder_;
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) break;  // stopping, and everything written
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    if (std::holds_alternative<CandidateJob>(job))
      --queued_frames_;
    else
      --queued_summaries_;
    writing_ = true;
    lock.unlock();
    try {
      if (before_write_) before_write_();
      std::visit([&](const auto& j) { write(j, folder); }, job);
    } catch (const std::exception& e) {
      report_write_failure(e.what());
    } catch (...) {
      report_write_failure("unknown error");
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
  if (ec || !fs::is_directory(folder)) {
    report_write_failure(fmt::format("cannot create {}: {}", folder.string(), ec ? ec.message() : "not a folder"));
    return false;
  }
  folder_ready_ = true;
  log_->info("Debug frames will be saved to: {}", folder.string());
  return true;
}

void DebugFrameSaver::report_write_failure(const std::string& what) {
  // Once per run: a read-only application directory would otherwise log on every candidate.
  if (failure_logged_) return;
  failure_logged_ = true;
  log_->error("Debug frames cannot be written ({}); detection goes on without them", what);
}

void DebugFrameSaver::write(const CandidateJob& job, const fs::path& folder) {
  if (!ensure_folder(folder)) return;
  const std::string base =
      debug_frame_base_name(job.group_number, job.candidate.frame_number, job.candidate.detection_method);
  write_png(folder / (base + "_raw.png"), job.frame);
  write_png(folder / (base + "_annotated.png"), annotate_candidate_frame(job.frame, job.candidate));
  write_json(folder / (base + ".json"), candidate_debug_json(job.candidate, job.group_number));
  log_->debug("[DEBUG] Saved candidate frame: {}", base);
}

void DebugFrameSaver::write(const SummaryJob& job, const fs::path& folder) {
  if (!ensure_folder(folder)) return;
  write_json(folder / debug_summary_file_name(job.shot_id), shot_summary_json(job.shot_id, job.candidates));
  const ShotCandidate* best = best_of(job.candidates);
  log_->debug("[DEBUG] Shot #{} saved: {} frames, method={}", job.shot_id, job.candidates.size(),
              best ? best->detection_method : std::string("none"));
}


}  // namespace quelzo::infrastructure
