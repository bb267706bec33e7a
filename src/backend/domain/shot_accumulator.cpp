/*
 * Groups shot candidates from successive detections into single shots. add_candidate opens a group
 * or extends the open one, and no_detection closes it, yielding a shot if some candidate was of
 * type VALID and nothing if the group was noise. At most one group is open at a time, held in
 * current_, while closed groups of both kinds are kept in finalized_ and feed the debug
 * statistics.
 */
#include "quelzo/domain/shot_accumulator.hpp"

#include <algorithm>

#include "quelzo/domain/detector_settings.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::domain {
namespace {

using detection::ShotCandidate;
using detection::ShotType;

const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("domain.shot_accumulator");
  return logger;
}

nlohmann::ordered_json pair_of(const detection::ShotCoord& coord) { return nlohmann::ordered_json::array({coord.x, coord.y}); }

// The strict comparison keeps the earliest candidate on equal confidence. The pointer refers into
// the given vector and lasts only while that vector is unchanged.
const ShotCandidate* best_of(const std::vector<ShotCandidate>& candidates) {
  const ShotCandidate* best = nullptr;
  for (const auto& c : candidates) {
    if (best == nullptr || c.confidence > best->confidence) best = &c;
  }
  return best;
}

}  // namespace

void AccumulatedShot::add_candidate(const ShotCandidate& candidate) { candidates.push_back(candidate); }

std::optional<ShotCandidate> AccumulatedShot::best_candidate() const {
  const ShotCandidate* best = best_of(candidates);
  if (best == nullptr) return std::nullopt;
  return *best;
}

// One VALID candidate is enough to make the whole group a shot, however many others are not.
bool AccumulatedShot::is_valid() const {
  return std::any_of(candidates.begin(), candidates.end(),
                     [](const ShotCandidate& c) { return c.shot_type == ShotType::VALID; });
}

// First and last follow the order of arrival, not the frame numbers, so candidates should be added
// in frame order.
std::optional<std::int64_t> AccumulatedShot::first_frame() const {
  if (candidates.empty()) return std::nullopt;
  return candidates.front().frame_number;
}

std::optional<std::int64_t> AccumulatedShot::last_frame() const {
  if (candidates.empty()) return std::nullopt;
  return candidates.back().frame_number;
}

nlohmann::ordered_json AccumulatedShot::to_debug_dict() const {
  // The explicit return type lets both branches yield JSON, with null standing for a missing
  // value.
  const auto optional_json = [](const auto& value) -> nlohmann::ordered_json {
    if (value) return *value;
    return nullptr;
  };
  const ShotCandidate* best = best_of(candidates);
  nlohmann::ordered_json out;
  out["shot_id"] = shot_id;
  out["frame_count"] = frame_count();
  out["first_frame"] = optional_json(first_frame());
  out["last_frame"] = optional_json(last_frame());
  out["is_valid"] = is_valid();
  out["best_position"] = best ? pair_of(best->position) : nlohmann::ordered_json(nullptr);
  out["best_confidence"] = best ? nlohmann::ordered_json(best->confidence) : nlohmann::ordered_json(nullptr);
  out["best_area"] = best ? nlohmann::ordered_json(best->area) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& c : candidates) {
    nlohmann::ordered_json item;
    item["frame"] = c.frame_number;
    item["pos"] = pair_of(c.position);
    item["conf"] = c.confidence;
    item["area"] = c.area;
    item["type"] = std::string(detection::to_string(c.shot_type));
    list.push_back(std::move(item));
  }
  out["candidates"] = std::move(list);
  return out;
}

void ShotAccumulator::add_candidate(const ShotCandidate& candidate) {
  if (current_.is_empty()) {
    // The id is taken when a group opens, so groups later discarded as noise or dropped use up a
    // number too.
    ++shot_counter_;
    current_.shot_id = shot_counter_;
  }
  current_.add_candidate(candidate);
  if constexpr (domain::DEBUG_DETECTION_ENABLED) {
    log()->debug("[ACCUMULATOR] Added candidate to shot #{}: frame={}, conf={:.2f}, total_frames={}",
                 current_.shot_id, candidate.frame_number, candidate.confidence, current_.frame_count());
  }
}

// An empty result has two meanings: no group was open, or the open one was noise.
std::optional<FinalizedShot> ShotAccumulator::no_detection() {
  if (current_.is_empty()) return std::nullopt;
  std::optional<FinalizedShot> result = finalize();
  // Needed on both paths: a noise group is still in current_ here, and a valid one has been moved
  // from. Without it the next candidate could join an old group.
  current_ = AccumulatedShot{};
  return result;
}

std::optional<FinalizedShot> ShotAccumulator::force_finalize() { return no_detection(); }

// Forgets the open group without recording it, so it appears in neither the valid nor the noise
// count.
void ShotAccumulator::drop_open_group() { current_ = AccumulatedShot{}; }

// shot_counter_ is left alone, so ids keep rising after a reset instead of repeating.
void ShotAccumulator::reset() {
  current_ = AccumulatedShot{};
  finalized_.clear();
  valid_finalized_ = 0;
  finalized_frames_ = 0;
}

std::optional<FinalizedShot> ShotAccumulator::finalize() {
  // Dereferenced without a check, so the group must not be empty; no_detection makes sure of that
  // before calling.
  const ShotCandidate best = *current_.best_candidate();
  const bool valid = current_.is_valid();
  // Stored as a copy, and before the noise check, so that noise groups count as well and the
  // original can still be moved into the result.
  finalized_.push_back(current_);
  finalized_frames_ += current_.frame_count();
  if (!valid) {
    if constexpr (domain::DEBUG_DETECTION_ENABLED) {
      log()->debug("[ACCUMULATOR] Shot #{} discarded (noise_shot): frames={}, best_conf={:.2f}", current_.shot_id,
                   current_.frame_count(), best.confidence);
    }
    return std::nullopt;
  }
  ++valid_finalized_;
  detection::Shot shot;
  shot.detected_position = best.position;
  // Both positions start out equal and the score is 0; nothing here adjusts or scores the shot.
  shot.adjusted_position = best.position;
  shot.score = 0;
  shot.timestamp = best.timestamp;
  shot.is_adjusted = false;
  if constexpr (domain::DEBUG_DETECTION_ENABLED) {
    log()->debug("[ACCUMULATOR] Shot #{} finalized: pos={}, conf={:.2f}, frames={} (best_frame={})",
                 current_.shot_id, detection::format_coord(best.position), best.confidence, current_.frame_count(),
                 best.frame_number);
  }
  // current_ gives up its contents here, so anything that reads it, such as the log call above,
  // has to come first.
  return FinalizedShot{shot, std::move(current_)};
}

nlohmann::ordered_json ShotAccumulator::get_debug_stats() const {
  const auto finalized = static_cast<int>(finalized_.size());
  nlohmann::ordered_json out;
  // Counts every group ever opened, so it can exceed finalized_shots while a group is open, or
  // after a drop or a reset.
  out["total_shots"] = shot_counter_;
  out["finalized_shots"] = finalized;
  out["valid_shots"] = valid_finalized_;
  out["noise_shots"] = finalized - valid_finalized_;
  if (finalized > 0) {
    // Noise groups are included: four closed groups with 10 frames in total give 2.5. The branch
    // avoids dividing by zero before the first group closes.
    out["avg_frames_per_shot"] = static_cast<double>(finalized_frames_) / static_cast<double>(finalized);
  } else {
    out["avg_frames_per_shot"] = 0;
  }
  return out;
}

}  // namespace quelzo::domain
