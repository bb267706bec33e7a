#include "quelzo/domain/detection/detection_mode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "quelzo/domain/detection/frame_scan.hpp"
#include "quelzo/domain/detection/laser_detector.hpp"
#include "quelzo/domain_kernel/enum_names.hpp"

namespace quelzo::domain::detection {
namespace {

constexpr domain_kernel::EnumNames<DetectionMode, 3> DETECTION_MODE_NAMES{{
    {DetectionMode::ABSOLUTE, "absolute"},
    {DetectionMode::ADAPTIVE, "adaptive"},
    {DetectionMode::AUTO, "auto"},
}};

DetectionMode starting_source(DetectionMode mode) {
  return mode == DetectionMode::ADAPTIVE ? DetectionMode::ADAPTIVE : DetectionMode::ABSOLUTE;
}

}  // namespace

std::string_view to_string(DetectionMode mode) { return domain_kernel::name_of(DETECTION_MODE_NAMES, mode); }
std::optional<DetectionMode> detection_mode_from_string(std::string_view text) {
  return domain_kernel::value_of(DETECTION_MODE_NAMES, text);
}

ModalDetector::ModalDetector(DetectionMode mode) : mode_(mode), active_(starting_source(mode)) {}

void ModalDetector::set_mode(DetectionMode mode) {
  mode_ = mode;
  active_ = starting_source(mode);
  background_.reset();
  scene_ = {};
  spot_since_.reset();
  static_last_.reset();
  pulse_at_.reset();
  pulse_moved_ = false;
  pulse_smeared_ = false;
  refused_.reset();
  motion_until_ = 0.0;
  last_timestamp_.reset();
  had_spot_ = false;
  presence_ = 0.0;
  onsets_ = {};
  next_onset_ = 0;
  onset_box_ = {};
  flash_box_ = {};
}

void ModalDetector::watch_flashing(const std::optional<Spot>& spot, double timestamp) {
  const double elapsed = last_timestamp_ ? std::max(0.0, timestamp - *last_timestamp_) : 0.0;
  last_timestamp_ = timestamp;
  presence_ += ((spot ? 1.0 : 0.0) - presence_) * (1.0 - std::exp(-elapsed / FLASH_WINDOW_S));
  // Only a light lit anew where it was lit before counts towards flashing; pulses come at changing places.
  if (spot && !had_spot_) {
    if ((onset_box_ & scene_.bright_box).area() == 0) onsets_ = {};
    onset_box_ = scene_.bright_box;
    onsets_[next_onset_] = timestamp;
    next_onset_ = (next_onset_ + 1) % onsets_.size();
  }
  had_spot_ = spot.has_value();

  const std::optional<double>& oldest_onset = onsets_[next_onset_];
  if (!scene_.flashing)
    scene_.flashing = presence_ >= FLASH_PRESENCE && oldest_onset && timestamp - *oldest_onset <= FLASH_ONSET_SPAN_S;
  else if (presence_ < FLASH_PRESENCE / 2)
    scene_.flashing = false;
  // The light's box grows with the flashes that overlap it; a pulse elsewhere is no part of it.
  if (!scene_.flashing)
    flash_box_ = {};
  else if (spot && flash_box_.empty())
    flash_box_ = scene_.bright_box;
  else if (spot && (around_flash() & scene_.bright_box).area() > 0)
    flash_box_ |= scene_.bright_box;
}

cv::Rect ModalDetector::around_flash() const {
  return {flash_box_.x - FLASH_MARGIN_PX, flash_box_.y - FLASH_MARGIN_PX, flash_box_.width + 2 * FLASH_MARGIN_PX,
          flash_box_.height + 2 * FLASH_MARGIN_PX};
}


double elongation_of(const cv::Mat& mask) {
  const cv::Moments m = cv::moments(mask, true);
  if (m.m00 < 2.0) return 1.0;
  const double a = m.mu20 / m.m00;
  const double b = m.mu02 / m.m00;
  const double c = m.mu11 / m.m00;
  const double spread = std::sqrt((a - b) * (a - b) + 4.0 * c * c);
  const double minor = a + b - spread;
  if (minor <= 0.0) return std::numeric_limits<double>::infinity();
  return std::sqrt((a + b + spread) / minor);
}

void ModalDetector::end_pulse() {
  pulse_at_.reset();
  pulse_moved_ = false;
  pulse_smeared_ = false;
}

void ModalDetector::remember_motion(const cv::Rect& box, double timestamp) {
  motion_box_ = timestamp < motion_until_ ? (motion_box_ | box) : box;
  motion_until_ = timestamp + MOTION_MEMORY_S;
}

namespace {

cv::Rect grown_by(const cv::Rect& box, int margin) {
  return {box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin};
}

}  // namespace

std::optional<ShotCandidate> ModalDetector::adaptive_candidate(const cv::Mat& frame, std::int64_t frame_number,
                                                               double timestamp, DetectionObserver* observer,
                                                               Outcome& outcome, bool wanted) {
  BackgroundModel::Result risen = background_.update(frame, timestamp, &rows_over_limits_);
  // After a scene change the background is unknown for a while: nothing rising then is judged a pulse.
  if (risen.scene_changed) remember_motion(cv::Rect(0, 0, frame.cols, frame.rows), timestamp);
  if (!wanted) {
    end_pulse();
    refused_.reset();
    return std::nullopt;
  }
  // A flashing light rises over the background at every flash: its place is left out, the rest still counts.
  if (risen.bright && scene_.flashing && !flash_box_.empty()) {
    cv::Mat& mask = risen.bright->mask;
    const cv::Rect in_band = (around_flash() - cv::Point(0, risen.bright->first_row)) & cv::Rect(0, 0, mask.cols, mask.rows);
    if (!in_band.empty()) mask(in_band).setTo(0);
  }
  std::optional<Spot> spot = risen.bright ? select_spot(*risen.bright) : std::nullopt;
  if (!spot && risen.bright) {
    // A spot of a pixel or two (a small laser far off, on bright paper): one pixel more around it again. Within a
    // pulse only at the pulse's place: a pulse fading out is no new place for it.
    cv::dilate(risen.bright->mask, risen.bright->mask, cv::Mat());
    spot = select_spot(*risen.bright);
    if (spot && pulse_at_ &&
        std::hypot(spot->centroid.x - pulse_at_->x, spot->centroid.y - pulse_at_->y) > PULSE_MOVE_LIMIT_PX)
      spot.reset();
  }
  const cv::Rect spot_box = spot ? cv::boundingRect(spot->outline) : cv::Rect();

  // A pulse that goes must leave its place to the background, and a spot that grows out of its place is an object:
  // its group is no shot. A laser swept on leaves its place; a pulse fading out falls below its own spot's level.
  if (pulse_at_ && !pulse_moved_) {
    const bool moved = spot && std::hypot(spot->centroid.x - pulse_at_->x, spot->centroid.y - pulse_at_->y) >
                                   PULSE_MOVE_LIMIT_PX;
    const bool grew = moved && spot->area > GROWN_AREA_RATIO * pulse_area_ && (spot_box & pulse_box_).area() > 0;
    const bool stayed = !spot && risen.bright &&
                        risen_pixels(risen.rise, pulse_box_, pulse_level_) > STAYED_RISEN_SHARE * pulse_risen_px_;
    if (grew || stayed) {
      outcome.drop_group = PulseRule::STAYED_RISEN;
      remember_motion(grown_by(pulse_box_, pulse_box_.width), timestamp);
      end_pulse();
    }
  }
  if (!spot) {
    end_pulse();
    refused_.reset();
    return std::nullopt;
  }

  // What was refused stays refused while it lasts: the same rise, followed from frame to frame.
  if (refused_ && (grown_by(refused_box_, std::max(refused_box_.width, refused_box_.height)) & spot_box).area() > 0) {
    refused_box_ = spot_box;
    remember_motion(spot_box, timestamp);
    outcome.rule = refused_;
    return std::nullopt;
  }
  refused_.reset();

  if (!pulse_at_) {
    const PulseEvidence evidence =
        measure_pulse(frame, risen.rise, risen.previous, spot_box, spot->area, RISE_THRESHOLD);
    outcome.evidence = evidence;
    PulseRule rule = judge_onset(evidence, largest_spot_area(disc_radius_px_, frame.rows));
    // The frame after the model started has no frame before to compare with.
    if (rule == PulseRule::PULSE && risen.frames_since_start < 2) rule = PulseRule::IN_MOTION;
    if (rule == PulseRule::PULSE && timestamp < motion_until_ && (motion_box_ & evidence.surroundings).area() > 0)
      rule = PulseRule::IN_MOTION;
    if (rule != PulseRule::PULSE) {
      refused_ = rule;
      refused_box_ = spot_box;
      remember_motion(evidence.surroundings, timestamp);
      outcome.rule = rule;
      return std::nullopt;
    }
    pulse_box_ = grown_by(spot_box, 1) & cv::Rect(0, 0, frame.cols, frame.rows);
    double peak_rise = 0.0;
    cv::minMaxLoc(risen.rise(pulse_box_), nullptr, &peak_rise);
    pulse_level_ = std::max(RISE_THRESHOLD, static_cast<int>(SPOT_SHARE_OF_PEAK * peak_rise));
    pulse_risen_px_ = risen_pixels(risen.rise, pulse_box_, pulse_level_);
    pulse_area_ = spot->area;
  }

  const cv::Rect box = spot_box - cv::Point(0, risen.bright->first_row);
  const double elongation = elongation_of(risen.bright->mask(box));
  ShotCandidate candidate = candidate_of_spot(frame, *risen.bright, std::move(*spot), frame_number, timestamp, observer);
  const bool first = !pulse_at_;
  if (!first &&
      std::hypot(candidate.position.x - pulse_at_->x, candidate.position.y - pulse_at_->y) > PULSE_MOVE_LIMIT_PX) {
    // A spot that jumps away within its pulse is the laser swept on after the shot: the pulse's place is where it
    // started, the rest of it is no shot. Unless it started as a smear: the laser was still moving into place,
    // and the first spot at rest is the shot.
    if (!(pulse_smeared_ && elongation < REST_ELONGATION)) pulse_moved_ = true;
  }
  if (pulse_moved_) {
    outcome.rule = PulseRule::SWEPT_ON;
    return std::nullopt;
  }
  pulse_smeared_ = (first || pulse_smeared_) && elongation >= SMEAR_ELONGATION;
  if (elongation >= SMEAR_ELONGATION) candidate.confidence *= SMEAR_CONFIDENCE_SCALE;
  pulse_at_ = candidate.position;
  outcome.rule = PulseRule::PULSE;
  return candidate;
}

ModalDetector::Outcome ModalDetector::detect(const cv::Mat& frame, std::int64_t frame_number, double timestamp,
                                             DetectionObserver* observer) {
  Outcome outcome;
  if (!is_usable_frame(frame)) return outcome;

  // AUTO keeps the background model learning while the threshold is in charge, so that it can take over at once.
  background_.set_standby(mode_ == DetectionMode::AUTO && active_ == DetectionMode::ABSOLUTE);
  // The threshold's own view, in every mode: it tells whether the scene is too bright for it. With the background
  // model comparing this frame, the same look at the bytes tells it which rows cannot hold a rise.
  const bool modelled = mode_ != DetectionMode::ABSOLUTE && background_.compares(frame, timestamp);
  const ChunkLimits limits{background_.rise_limits(), rows_over_limits_};
  std::optional<BrightPixels> bright =
      scan_bright_pixels(frame, domain::BRIGHTNESS_THRESHOLD, modelled ? &limits : nullptr);
  std::optional<Spot> spot = bright ? select_spot(*bright) : std::nullopt;
  if (spot) {
    if (!spot_since_) spot_since_ = timestamp;
    scene_.bright_area_px = spot->area;
    scene_.bright_box = cv::boundingRect(spot->outline);
  } else {
    spot_since_.reset();
    scene_.bright_area_px = 0;
    scene_.bright_box = {};
  }
  watch_flashing(spot, timestamp);
  scene_.too_bright = (spot_since_ && timestamp - *spot_since_ >= AUTO_TO_ADAPTIVE_S) || scene_.flashing;
  if (scene_.flashing) scene_.bright_box = flash_box_;

  const auto threshold_candidate = [&] {
    if (!spot) return;
    outcome.candidate = candidate_of_spot(frame, *bright, std::move(*spot), frame_number, timestamp, observer);
    outcome.rule = PulseRule::THRESHOLD_SPOT;
  };
  if (mode_ == DetectionMode::ABSOLUTE) {
    threshold_candidate();
    return outcome;
  }

  Outcome seen;
  // While the threshold is in charge and sees a spot of its own, the model's candidate would go unused: the model
  // learns, and judges nothing.
  const bool threshold_keeps_it =
      mode_ == DetectionMode::AUTO && active_ == DetectionMode::ABSOLUTE && spot && !scene_.too_bright;
  std::optional<ShotCandidate> adaptive =
      adaptive_candidate(frame, frame_number, timestamp, observer, seen, !threshold_keeps_it);
  // A pulse the threshold misses: too dim or too small for it in this light.
  const bool missed_pulse = !spot && adaptive && adaptive->shot_type == ShotType::VALID;
  const auto from_background = [&] {
    outcome.candidate = std::move(adaptive);
    outcome.rule = seen.rule;
    outcome.evidence = seen.evidence;
    if (!outcome.drop_group) outcome.drop_group = seen.drop_group;
  };
  if (mode_ == DetectionMode::ADAPTIVE) {
    from_background();
    return outcome;
  }

  if (active_ == DetectionMode::ABSOLUTE) {
    if (!scene_.too_bright && !missed_pulse) {
      threshold_candidate();
      return outcome;
    }
    // The threshold's group would never close, or it does not see the pulses: the background model takes over
    // from this frame.
    active_ = DetectionMode::ADAPTIVE;
    outcome.switched_to = active_;
    outcome.drop_group = PulseRule::AUTO_HANDOVER;
    static_last_ = timestamp;
    from_background();
    return outcome;
  }

  from_background();
  // A threshold spot that is no shot of the background model's is the bright scene still there; a pulse only
  // the model sees says the threshold is still blind.
  if ((spot && (!outcome.candidate || scene_.too_bright)) || missed_pulse) static_last_ = timestamp;
  if (static_last_ && timestamp - *static_last_ >= AUTO_TO_ABSOLUTE_S) {
    active_ = DetectionMode::ABSOLUTE;
    outcome.switched_to = active_;
    static_last_.reset();
  }
  return outcome;
}

}  // namespace quelzo::domain::detection
