#include "quelzo/domain/range_simulator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/aruco.hpp>
#include <opencv2/imgproc.hpp>

#include "quelzo/logging/logging.hpp"

namespace quelzo::domain {
namespace {

logging::Logger log() {
  static const auto logger = logging::get_logger("domain.simulated_camera");
  return logger;
}

// --- Card geometry ---------------------------------------------------------------------------------------------
// The markers sit at the corners of a 400 x 282 px rectangle of centres, so the marker-layout estimate of a
// biathlon card (centre one sixth of the height above the markers' mean, radius 7 % of their width) lands on the
// drawn black disc, and the disc search finds the same disc.
constexpr int MARKER_LEFT = 103;
constexpr int MARKER_RIGHT = 503;
constexpr int MARKER_TOP = 20;
constexpr int MARKER_BOTTOM = 302;
constexpr int TARGET_X = 320;
constexpr int TARGET_Y = 131;
constexpr int TARGET_RADIUS = 28;  // the black disc: rings 4 to 10
constexpr int CARD_LEFT = 64;
constexpr int CARD_RIGHT = 576;

// A dim exposure, as a laser camera is set up: the paper stays far below the detector's threshold even with noise,
// so only laser light saturates.
const cv::Vec3b WALL{46, 48, 50};
const cv::Vec3b PAPER{116, 120, 124};
const cv::Vec3b INK{26, 27, 28};
// Outer ring lines are printed faintly: a dark closed ring around the disc would hide it from the disc search.
const cv::Vec3b FAINT_INK{109, 113, 117};

// --- Spot profile ----------------------------------------------------------------------------------------------
// The saturated core ends within a pixel; small spots get a faint red glow, larger ones interference rings. Every
// flank of the profile is steep and its peaks sit between the grey levels the detector's ellipse search thresholds
// at (230, 215, ... 140), so sensor noise does not break the contours of one level into arcs.
constexpr double RING_MIN_RADIUS = 10.0;
constexpr double GLOW_PEAK = 0.15;      // paper at the core's edge rises to about grey 147
constexpr double GLOW_LENGTH = 1.5;     // px
constexpr double RING_PEAK = 0.24;      // ring crests at about grey 162, troughs back at the paper
constexpr int RING_COUNT = 3;
constexpr int PROFILE_STEPS_PER_PX = 8;

struct SpotShape {
  double radius;
  double ring_period;
  bool rings;
  double extent;  // beyond this distance the spot adds nothing

  explicit SpotShape(double r)
      : radius(r),
        ring_period(std::max(4.0, 0.4 * r)),
        rings(r >= RING_MIN_RADIUS),
        extent(r + (rings ? RING_COUNT * ring_period : 8.0 * GLOW_LENGTH) + 1.0) {}

  // Share of the way from the background to saturation at distance d from the centre.
  double light(double d) const {
    const double core = std::clamp(radius + 0.5 - d, 0.0, 1.0);
    const double beyond = std::max(0.0, d - radius);
    double outside = 0.0;
    if (rings) {
      if (beyond < RING_COUNT * ring_period) {
        const double wave = std::sin(M_PI * beyond / ring_period);
        outside = RING_PEAK * wave * wave;
      }
    } else {
      outside = GLOW_PEAK * std::exp(-beyond / GLOW_LENGTH);
    }
    return core + (1.0 - core) * outside;
  }
};

std::uint16_t weight(double share) { return static_cast<std::uint16_t>(std::lround(256.0 * std::clamp(share, 0.0, 1.0))); }

// --- Random numbers that repeat on every platform ----------------------------------------------------------------
class Random {
 public:
  explicit Random(std::uint32_t seed) : engine_(seed) {}
  double uniform() { return (engine_() >> 5) * (1.0 / 134217728.0); }  // [0, 1)
  int integer(int low, int high) { return low + static_cast<int>(uniform() * (high - low + 1)); }
  double normal() {
    const double u1 = std::max(uniform(), 1e-12);
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
  }

 private:
  std::mt19937 engine_;
};

// --- Script parsing --------------------------------------------------------------------------------------------
using nlohmann::json;

constexpr int MAX_FRAME = 100'000'000;
constexpr int MAX_DURATION = 100'000;

class ScriptError {
 public:
  explicit ScriptError(std::string source) : source_(std::move(source)) {}
  [[noreturn]] void fail(const std::string& fault) const {
    throw std::runtime_error(fmt::format("Simulator script {}: {}", source_, fault));
  }

 private:
  std::string source_;
};

bool whole_number(const json& value) { return value.is_number_integer(); }

std::string shown(const json& value) { return value.dump(); }

SimulatedPulse parse_pulse(const json& item, int number, const ScriptError& error) {
  const std::string name = fmt::format("pulse {}", number);
  if (!item.is_object()) error.fail(name + " must be an object");
  for (const auto& entry : item.items()) {
    static const char* const known[] = {"frame", "time", "x", "y", "duration", "radius"};
    const std::string& key = entry.key();
    if (std::find_if(std::begin(known), std::end(known), [&](const char* k) { return key == k; }) == std::end(known))
      error.fail(fmt::format("{} has an unknown key '{}'", name, key));
  }
  SimulatedPulse pulse;
  const bool has_frame = item.contains("frame");
  const bool has_time = item.contains("time");
  if (has_frame == has_time) error.fail(name + (has_frame ? " has both 'frame' and 'time'" : " needs 'frame' or 'time'"));
  if (has_frame) {
    const json& frame = item["frame"];
    if (!whole_number(frame) || frame.get<long long>() < 1 || frame.get<long long>() > MAX_FRAME)
      error.fail(fmt::format("{}: 'frame' must be a whole number from 1 to {}, got {}", name, MAX_FRAME, shown(frame)));
    pulse.first_frame = frame.get<int>();
  } else {
    const json& time = item["time"];
    if (!time.is_number() || time.get<double>() < 0.0 || time.get<double>() * RangeSimulator::FPS >= MAX_FRAME)
      error.fail(fmt::format("{}: 'time' must be a number of seconds from 0, got {}", name, shown(time)));
    pulse.first_frame = 1 + static_cast<int>(std::llround(time.get<double>() * RangeSimulator::FPS));
  }
  for (const char* axis : {"x", "y"}) {
    if (!item.contains(axis)) error.fail(fmt::format("{} has no '{}'", name, axis));
    if (!item[axis].is_number()) error.fail(fmt::format("{}: '{}' must be a number, got {}", name, axis, shown(item[axis])));
  }
  pulse.x = item["x"].get<double>();
  pulse.y = item["y"].get<double>();
  if (pulse.x < 0.0 || pulse.x > RangeSimulator::WIDTH - 1 || pulse.y < 0.0 || pulse.y > RangeSimulator::HEIGHT - 1)
    error.fail(fmt::format("{} at ({}, {}) lies outside the {}x{} frame", name, shown(item["x"]), shown(item["y"]),
                           RangeSimulator::WIDTH, RangeSimulator::HEIGHT));
  pulse.duration_frames = SimulatorScript::DEFAULT_DURATION_FRAMES;
  if (item.contains("duration")) {
    const json& duration = item["duration"];
    if (!whole_number(duration) || duration.get<long long>() < 1 || duration.get<long long>() > MAX_DURATION)
      error.fail(fmt::format("{}: 'duration' must be a whole number of frames from 1 to {}, got {}", name,
                             MAX_DURATION, shown(duration)));
    pulse.duration_frames = duration.get<int>();
  }
  pulse.radius = SimulatorScript::DEFAULT_RADIUS;
  if (item.contains("radius")) {
    const json& radius = item["radius"];
    if (!radius.is_number() || radius.get<double>() < SimulatorScript::MIN_RADIUS ||
        radius.get<double>() > SimulatorScript::MAX_RADIUS)
      error.fail(fmt::format("{}: 'radius' must be a number from {} to {}, got {}", name, SimulatorScript::MIN_RADIUS,
                             SimulatorScript::MAX_RADIUS, shown(radius)));
    pulse.radius = radius.get<double>();
  }
  return pulse;
}

}  // namespace

// --- Script ----------------------------------------------------------------------------------------------------

std::optional<int> SimulatorScript::length_frames() const {
  if (!pulses) return std::nullopt;
  if (frames) return frames;
  int last = 0;
  for (const auto& pulse : *pulses) last = std::max(last, pulse.last_frame());
  return last + TAIL_FRAMES;
}

SimulatorScript SimulatorScript::parse(const std::string& text, const std::string& source) {
  const ScriptError error(source);
  json root;
  try {
    root = json::parse(text);
  } catch (const json::parse_error& e) {
    error.fail(fmt::format("not valid JSON ({})", e.what()));
  }
  if (!root.is_object()) error.fail("the top level must be a JSON object");

  SimulatorScript script;
  for (const auto& [key, value] : root.items()) {
    if (key == "pulses") {
      if (!value.is_array()) error.fail("'pulses' must be a list");
      std::vector<SimulatedPulse> pulses;
      int number = 0;
      for (const auto& item : value) pulses.push_back(parse_pulse(item, ++number, error));
      script.pulses = std::move(pulses);
    } else if (key == "loop") {
      if (!value.is_boolean()) error.fail(fmt::format("'loop' must be true or false, got {}", shown(value)));
      script.loop = value.get<bool>();
    } else if (key == "seed") {
      if (!whole_number(value) || value.get<long long>() < 0 ||
          value.get<long long>() > std::numeric_limits<std::uint32_t>::max())
        error.fail(fmt::format("'seed' must be a whole number from 0 to 4294967295, got {}", shown(value)));
      script.seed = static_cast<std::uint32_t>(value.get<long long>());
    } else if (key == "noise") {
      if (!value.is_number() || value.get<double>() < 0.0 || value.get<double>() > MAX_NOISE)
        error.fail(fmt::format("'noise' must be a number from 0 to {}, got {}", MAX_NOISE, shown(value)));
      script.noise = value.get<double>();
    } else if (key == "frames") {
      if (!whole_number(value) || value.get<long long>() < 1 || value.get<long long>() > MAX_FRAME)
        error.fail(fmt::format("'frames' must be a whole number from 1 to {}, got {}", MAX_FRAME, shown(value)));
      script.frames = value.get<int>();
    } else if (key == "description") {
      if (!value.is_string()) error.fail("'description' must be text");
    } else {
      error.fail(fmt::format("unknown key '{}'", key));
    }
  }
  if (script.frames && script.pulses) {
    int number = 0;
    for (const auto& pulse : *script.pulses) {
      ++number;
      if (pulse.last_frame() > *script.frames)
        error.fail(fmt::format("'frames' is {} but pulse {} lasts until frame {}", *script.frames, number,
                               pulse.last_frame()));
    }
  }
  if (script.loop && !script.pulses) error.fail("'loop' needs 'pulses'");
  return script;
}

// --- Pulse schedule --------------------------------------------------------------------------------------------

// Yields the pulses in order of their first frame: the script's, pass after pass when it loops, or random shots.
class RangeSimulator::Schedule {
 public:
  explicit Schedule(const SimulatorScript& script)
      : random_(script.seed ^ 0x5EEDu), loop_(script.loop), period_(script.length_frames().value_or(0)) {
    if (script.pulses) {
      scripted_ = *script.pulses;
      std::stable_sort(scripted_.begin(), scripted_.end(),
                       [](const SimulatedPulse& a, const SimulatedPulse& b) { return a.first_frame < b.first_frame; });
    } else {
      random_shots_ = true;
      next_random_frame_ = 1 + random_.integer(150, 300);
    }
  }

  std::optional<SimulatedPulse> next() {
    if (random_shots_) return next_random();
    if (scripted_.empty()) return std::nullopt;
    if (index_ == scripted_.size()) {
      if (!loop_) return std::nullopt;
      index_ = 0;
      ++pass_;
    }
    SimulatedPulse pulse = scripted_[index_++];
    const long long first = pulse.first_frame + static_cast<long long>(pass_) * period_;
    if (first > std::numeric_limits<int>::max() - MAX_DURATION) return std::nullopt;
    pulse.first_frame = static_cast<int>(first);
    return pulse;
  }

 private:
  // A shot every 2.5 to 4 s, spread around the target centre, kept inside the detector's valid zone.
  SimulatedPulse next_random() {
    SimulatedPulse pulse;
    pulse.first_frame = next_random_frame_;
    pulse.duration_frames = random_.integer(3, 6);
    pulse.radius = 4.0 + 8.0 * random_.uniform();
    pulse.x = std::clamp(std::round(TARGET_X + 15.0 * random_.normal()), 100.0, 540.0);
    pulse.y = std::clamp(std::round(TARGET_Y + 15.0 * random_.normal()), 58.0, 302.0);
    next_random_frame_ += random_.integer(525, 840);
    return pulse;
  }

  Random random_;
  bool loop_;
  int period_;
  std::vector<SimulatedPulse> scripted_;
  std::size_t index_ = 0;
  int pass_ = 0;
  bool random_shots_ = false;
  int next_random_frame_ = 1;
};

// --- Spot sprites ----------------------------------------------------------------------------------------------

// The light one pulse adds: two weights per pixel of its box (green/blue and red, 0..256), built once.
struct RangeSimulator::Sprite {
  SimulatedPulse pulse;
  cv::Rect box;
  std::vector<std::uint16_t> weights;
  bool built = false;

  void build() {
    const SpotShape shape(pulse.radius);
    std::vector<std::uint16_t> table_gb;
    std::vector<std::uint16_t> table_r;
    const int steps = static_cast<int>(std::ceil(shape.extent * PROFILE_STEPS_PER_PX)) + 1;
    table_gb.reserve(steps);
    table_r.reserve(steps);
    for (int i = 0; i < steps; ++i) {
      const double share = shape.light(static_cast<double>(i) / PROFILE_STEPS_PER_PX);
      table_gb.push_back(weight(share));
      table_r.push_back(weight(2.0 * share));  // red saturates first: a red laser's halo
    }
    const int reach = static_cast<int>(std::ceil(shape.extent));
    const cv::Rect wanted(static_cast<int>(std::floor(pulse.x)) - reach, static_cast<int>(std::floor(pulse.y)) - reach,
                          2 * reach + 2, 2 * reach + 2);
    box = wanted & cv::Rect(0, 0, WIDTH, HEIGHT);
    weights.assign(static_cast<std::size_t>(box.area()) * 2, 0);
    std::size_t at = 0;
    for (int row = box.y; row < box.y + box.height; ++row) {
      const double dy = row - pulse.y;
      for (int col = box.x; col < box.x + box.width; ++col, at += 2) {
        const double dx = col - pulse.x;
        const auto step = static_cast<std::size_t>(std::sqrt(dx * dx + dy * dy) * PROFILE_STEPS_PER_PX + 0.5);
        if (step >= table_gb.size()) continue;
        weights[at] = table_gb[step];
        weights[at + 1] = table_r[step];
      }
    }
    built = true;
  }

  void draw(cv::Mat& frame) const {
    std::size_t at = 0;
    for (int row = box.y; row < box.y + box.height; ++row) {
      auto* pixel = frame.ptr<std::uint8_t>(row) + 3 * box.x;
      for (int col = 0; col < box.width; ++col, at += 2, pixel += 3) {
        const unsigned gb = weights[at];
        const unsigned r = weights[at + 1];
        if ((gb | r) == 0) continue;
        pixel[0] = static_cast<std::uint8_t>(pixel[0] + (((255u - pixel[0]) * gb) >> 8));
        pixel[1] = static_cast<std::uint8_t>(pixel[1] + (((255u - pixel[1]) * gb) >> 8));
        pixel[2] = static_cast<std::uint8_t>(pixel[2] + (((255u - pixel[2]) * r) >> 8));
      }
    }
  }
};

// --- Camera ----------------------------------------------------------------------------------------------------

namespace {

cv::Mat draw_card() {
  cv::Mat card(RangeSimulator::HEIGHT, RangeSimulator::WIDTH, CV_8UC3, cv::Scalar(WALL));
  cv::rectangle(card, cv::Rect(CARD_LEFT, 0, CARD_RIGHT - CARD_LEFT, RangeSimulator::HEIGHT), cv::Scalar(PAPER),
                cv::FILLED);

  // Ring k reaches (11 - k) ring widths out; the black disc holds rings 4 to 10, seven widths.
  const cv::Point centre(TARGET_X, TARGET_Y);
  const auto ring_radius = [](int ring) { return static_cast<int>(std::lround(TARGET_RADIUS * (11 - ring) / 7.0)); };
  for (int ring = 1; ring <= 3; ++ring)
    cv::circle(card, centre, ring_radius(ring), cv::Scalar(FAINT_INK), 1, cv::LINE_AA);
  cv::circle(card, centre, TARGET_RADIUS, cv::Scalar(INK), cv::FILLED, cv::LINE_AA);
  for (int ring = 5; ring <= 10; ++ring) cv::circle(card, centre, ring_radius(ring), cv::Scalar(PAPER), 1, cv::LINE_AA);

  const auto dictionary = cv::aruco::getPredefinedDictionary(cv::aruco::DICT_4X4_50);
  const cv::Point origins[] = {{MARKER_LEFT, MARKER_TOP},
                               {MARKER_RIGHT, MARKER_TOP},
                               {MARKER_RIGHT, MARKER_BOTTOM},
                               {MARKER_LEFT, MARKER_BOTTOM}};
  for (int id = 0; id < 4; ++id) {
    cv::Mat marker;
    cv::aruco::drawMarker(dictionary, id, RangeSimulator::MARKER_SIZE_PX, marker, 1);
    cv::Mat place = card(cv::Rect(origins[id], cv::Size(RangeSimulator::MARKER_SIZE_PX, RangeSimulator::MARKER_SIZE_PX)));
    for (int row = 0; row < marker.rows; ++row)
      for (int col = 0; col < marker.cols; ++col)
        place.at<cv::Vec3b>(row, col) = marker.at<std::uint8_t>(row, col) ? PAPER : INK;
  }
  return card;
}

}  // namespace

RangeSimulator::RangeSimulator(SimulatorScript script)
    : script_(std::move(script)), card_(draw_card()), schedule_(std::make_unique<Schedule>(script_)) {
  cv::RNG rng(script_.seed);
  noisy_cards_.reserve(NOISE_PATTERNS);
  for (int i = 0; i < NOISE_PATTERNS; ++i) {
    cv::Mat noise(card_.size(), CV_16SC3);
    rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(script_.noise));
    cv::Mat noisy;
    card_.convertTo(noisy, CV_16SC3);
    noisy += noise;
    noisy.convertTo(noisy, CV_8UC3);
    noisy_cards_.push_back(noisy);
  }
  advance_schedule();
  prepare_next_sprite();
  if (script_.pulses)
    log()->info("Simulated camera: {} scripted pulses{}", script_.pulses->size(), script_.loop ? ", looping" : "");
  else
    log()->info("Simulated camera: random shots, seed {}", script_.seed);
}

RangeSimulator::~RangeSimulator() = default;

void RangeSimulator::advance_schedule() {
  // Keep a few pulses ahead, so that their sprites can be built on earlier frames.
  constexpr std::size_t LOOKAHEAD = 3;
  while (upcoming_.size() < LOOKAHEAD) {
    auto pulse = schedule_->next();
    if (!pulse) break;
    auto sprite = std::make_shared<Sprite>();
    sprite->pulse = *pulse;
    upcoming_.push_back(std::move(sprite));
  }
}

void RangeSimulator::prepare_next_sprite() {
  for (auto& sprite : upcoming_) {
    if (!sprite->built) {
      sprite->build();
      return;
    }
  }
}

cv::Mat RangeSimulator::next_frame() {
  const int frame = ++frame_number_;

  std::erase_if(lit_, [frame](const auto& sprite) { return sprite->pulse.last_frame() < frame; });
  while (!upcoming_.empty() && upcoming_.front()->pulse.first_frame <= frame) {
    auto sprite = std::move(upcoming_.front());
    upcoming_.pop_front();
    if (sprite->pulse.last_frame() >= frame) {
      if (!sprite->built) sprite->build();
      lit_.push_back(std::move(sprite));
    }
    advance_schedule();
  }

  cv::Mat image = noisy_cards_[static_cast<std::size_t>(frame) % noisy_cards_.size()].clone();
  for (const auto& sprite : lit_) sprite->draw(image);
  prepare_next_sprite();
  return image;
}

cv::Point RangeSimulator::target_center() const { return {TARGET_X, TARGET_Y}; }

int RangeSimulator::target_radius() const { return TARGET_RADIUS; }

std::vector<cv::Point> RangeSimulator::marker_origins() const {
  return {{MARKER_LEFT, MARKER_TOP}, {MARKER_RIGHT, MARKER_TOP}, {MARKER_RIGHT, MARKER_BOTTOM}, {MARKER_LEFT, MARKER_BOTTOM}};
}

std::vector<SimulatedPulse> RangeSimulator::pulses_until(int last_frame) const {
  std::vector<SimulatedPulse> pulses;
  Schedule schedule(script_);
  while (auto pulse = schedule.next()) {
    if (pulse->first_frame > last_frame) break;
    pulses.push_back(*pulse);
  }
  return pulses;
}

}  // namespace quelzo::domain
