/*
 * Turns a JSON script into numbered synthetic camera frames of a printed biathlon card with laser
 * pulses on it. SimulatorScript::parse checks the text and fills pulses and scene; the constructor
 * prepares the card, its noise patterns and a Schedule that hands out pulses by first frame. Each
 * next_frame call advances the frame number, moves due pulses from the upcoming queue to the lit
 * list and draws their sprites, either on a ready noisy card or through render_scene. Frames carry
 * state from one to the next (lit pulses, shake, last compressed output), so they come strictly in
 * sequence; the seed makes the pulses repeatable.
 */
#include "quelzo/domain/range_simulator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/aruco.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "quelzo/logging/logging.hpp"

namespace quelzo::domain {
namespace {

// The logger is looked up on the first call and kept in a function-local static, so no lookup
// happens during static initialisation of the program.
logging::Logger log() {
  static const auto logger = logging::get_logger("domain.range_simulator");
  return logger;
}

// --- Card geometry ---------------------------------------------------------------------------------------------
// The markers sit at the corners of a 400 x 282 px rectangle of centres, so the marker-layout estimate of a
// biathlon card (centre one sixth of the height above the markers' mean, radius 7 % of their width) lands on the
// drawn black disc, and the disc search finds the same disc.
constexpr int MARKER_LEFT = 103;
// The MARKER_ values are the top-left corners of the markers, not their centres: 503 - 103 = 400
// and 302 - 20 = 282 give the rectangle above. Moving one of them, or the target, breaks the
// agreement between the marker estimate and the drawn disc.
constexpr int MARKER_RIGHT = 503;
constexpr int MARKER_TOP = 20;
constexpr int MARKER_BOTTOM = 302;
constexpr int TARGET_X = 320;
constexpr int TARGET_Y = 131;
// 7 % of the 400 px marker width. It is also seven ring widths of 4 px, so ring lines fall on
// whole pixels.
constexpr int TARGET_RADIUS = 28;  // the black disc: rings 4 to 10
// The paper fills columns 64 to 575 over the full height; the wall shows on both sides of it.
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
// Resolution of the radial table a sprite is built from: one entry per eighth of a pixel.
constexpr int PROFILE_STEPS_PER_PX = 8;

// Brightness of a round spot as a function of distance alone, which lets Sprite::build tabulate it
// once and look it up for each pixel.
struct SpotShape {
  double radius;
  double ring_period;
  bool rings;
  double extent;  // beyond this distance the spot adds nothing

  // The period grows with the radius but not below 4 px, so that narrow rings still span several
  // pixels. A radius of 20 gives a period of 8 and an extent of 20 + 3 * 8 + 1 = 45 px; a radius
  // of 4 has no rings and reaches 4 + 12 + 1 = 17 px, where the glow has decayed to almost
  // nothing.
  explicit SpotShape(double r)
      : radius(r),
        ring_period(std::max(4.0, 0.4 * r)),
        rings(r >= RING_MIN_RADIUS),
        extent(r + (rings ? RING_COUNT * ring_period : 8.0 * GLOW_LENGTH) + 1.0) {}

  // Share of the way from the background to saturation at distance d from the centre.
  double light(double d) const {
    // Full light up to half a pixel inside the radius, none from half a pixel outside it, linear
    // between: for radius 5 the core is 1 at 4.5, 0.5 at 5 and 0 at 5.5.
    const double core = std::clamp(radius + 0.5 - d, 0.0, 1.0);
    const double beyond = std::max(0.0, d - radius);
    double outside = 0.0;
    if (rings) {
      if (beyond < RING_COUNT * ring_period) {
        // The squared sine is zero at each multiple of the period, so the rings start and end at
        // zero and cutting them off after the last one leaves no visible edge.
        const double wave = std::sin(M_PI * beyond / ring_period);
        outside = RING_PEAK * wave * wave;
      }
    } else {
      outside = GLOW_PEAK * std::exp(-beyond / GLOW_LENGTH);
    }
    // The outside light fills only what the core leaves open, so the sum stays within 0 to 1
    // across the core's soft edge.
    return core + (1.0 - core) * outside;
  }
};

// A share as fixed point with 256 as the whole. With 256 rather than 255, a full weight moves a
// pixel exactly to 255 after the shift by 8 in Sprite::draw.
std::uint16_t weight(double share) { return static_cast<std::uint16_t>(std::lround(256.0 * std::clamp(share, 0.0, 1.0))); }

// --- Random numbers that repeat on every platform ----------------------------------------------------------------
class Random {
 public:
  // The output of mt19937 is fixed by the C++ standard, while that of the standard distributions
  // is not; hence the hand-written distributions below. Replacing them, or changing the order of
  // draws, changes the shots a seed gives.
  explicit Random(std::uint32_t seed) : engine_(seed) {}
  // The upper 27 of 32 bits divided by 2^27: the largest result is just below 1, which integer()
  // relies on to stay within its upper bound.
  double uniform() { return (engine_() >> 5) * (1.0 / 134217728.0); }  // [0, 1)
  // Both ends are included: integer(3, 6) scales by 4 and truncates, giving 3, 4, 5 or 6.
  int integer(int low, int high) { return low + static_cast<int>(uniform() * (high - low + 1)); }
  // Box-Muller transform: two uniform draws give one normal value with mean 0 and deviation 1. The
  // lower bound on u1 keeps the logarithm finite when uniform() returns 0.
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

// Together with MAX_DURATION this keeps first frame plus duration far inside the range of int.
constexpr int MAX_FRAME = 100'000'000;
constexpr int MAX_DURATION = 100'000;

// Carries the script's source name through the parse functions, so that each fault names where the
// script came from.
class ScriptError {
 public:
  explicit ScriptError(std::string source) : source_(std::move(source)) {}
  // Declared noreturn because callers carry on after it as if the check had passed: they read the
  // value on the next line without an else.
  [[noreturn]] void fail(const std::string& fault) const {
    throw std::runtime_error(fmt::format("Simulator script {}: {}", source_, fault));
  }

 private:
  std::string source_;
};

// True for integers as JSON writes them; 3.0 is a floating-point number and is refused. Unsigned
// values too large for long long turn negative in get<long long>() and so fail the callers' lower
// bound.
bool whole_number(const json& value) { return value.is_number_integer(); }

// The value as JSON text for a message, so a string appears in quotes and is told apart from a
// number.
std::string shown(const json& value) { return value.dump(); }

// Every key of `item` is one of `known`, else the fault names the first that is not.
void check_keys(const json& item, std::initializer_list<const char*> known, const std::string& where,
                const ScriptError& error) {
  for (const auto& entry : item.items()) {
    const std::string& key = entry.key();  // a name of its own: clang's lambdas take no structured binding
    if (std::none_of(known.begin(), known.end(), [&](const char* k) { return key == k; }))
      error.fail(fmt::format("{}has an unknown key '{}'", where, key));
  }
}

// `item[key]` when present (else `fallback`), a number from `low` to `high`.
double number_in(const json& item, const char* key, double low, double high, double fallback, const std::string& where,
                 const ScriptError& error) {
  // The test must come first: reading a missing key from a const json object is undefined. The
  // fallback is returned without a range check.
  if (!item.contains(key)) return fallback;
  const json& value = item[key];
  if (!value.is_number() || value.get<double>() < low || value.get<double>() > high)
    error.fail(fmt::format("{}'{}' must be a number from {} to {}, got {}", where, key, low, high, shown(value)));
  return value.get<double>();
}

// One moving obstacle of the scene; number counts from 1 and serves the messages only. The item is
// checked to be an object before its keys are read, since the helpers rely on that.
SceneObject parse_object(const json& item, int number, const ScriptError& error) {
  const std::string where = fmt::format("object {}: ", number);
  if (!item.is_object()) error.fail(fmt::format("object {} must be an object", number));
  check_keys(item, {"shape", "x", "y", "width", "height", "vx", "vy", "swing", "swing_period", "level", "from", "until"},
             where, error);
  SceneObject object;
  if (item.contains("shape")) {
    const json& shape = item["shape"];
    if (shape != "box" && shape != "disc") error.fail(where + "'shape' must be \"box\" or \"disc\", got " + shown(shape));
    object.shape = shape == "disc" ? SceneObject::Shape::DISC : SceneObject::Shape::BOX;
  }
  object.x = number_in(item, "x", -1000, 2000, 320, where, error);
  object.y = number_in(item, "y", -1000, 2000, 180, where, error);
  object.width = number_in(item, "width", 1, 1000, object.width, where, error);
  object.height = number_in(item, "height", 1, 1000, object.height, where, error);
  object.vx = number_in(item, "vx", -5000, 5000, 0, where, error);
  object.vy = number_in(item, "vy", -5000, 5000, 0, where, error);
  object.swing = number_in(item, "swing", 0, 500, 0, where, error);
  object.swing_period = number_in(item, "swing_period", 0.05, 60, object.swing_period, where, error);
  // Fractions are accepted and truncated: 127.9 becomes grey level 127.
  object.level = static_cast<int>(number_in(item, "level", 0, 255, object.level, where, error));
  object.from = number_in(item, "from", 0, 1e6, 0, where, error);
  object.until = number_in(item, "until", 0, 1e9, object.until, where, error);
  return object;
}

// The lamp's centre must lie inside the frame, unlike an object's. The duty is the lit share of a
// period, kept off 0 and 1 so that the lamp really blinks.
SceneLamp parse_lamp(const json& item, const ScriptError& error) {
  const std::string where = "lamp: ";
  if (!item.is_object()) error.fail("'lamp' must be an object");
  check_keys(item, {"x", "y", "radius", "period", "duty"}, where, error);
  SceneLamp lamp;
  lamp.x = number_in(item, "x", 0, RangeSimulator::WIDTH - 1, 560, where, error);
  lamp.y = number_in(item, "y", 0, RangeSimulator::HEIGHT - 1, 60, where, error);
  lamp.radius = number_in(item, "radius", 1, 100, lamp.radius, where, error);
  lamp.period = number_in(item, "period", 0.005, 60, lamp.period, where, error);
  lamp.duty = number_in(item, "duty", 0.05, 0.95, lamp.duty, where, error);
  return lamp;
}

void parse_exposure(const json& item, SimulatedScene& scene, const ScriptError& error) {
  const std::string where = "exposure: ";
  if (!item.is_object()) error.fail("'exposure' must be an object");
  check_keys(item, {"drift", "step_time", "step"}, where, error);
  scene.exposure_drift = number_in(item, "drift", -0.5, 0.5, 0, where, error);
  // Left absent when the script has no step_time, and render_scene then ignores the step factor. A
  // step_time alone changes nothing either, as the factor defaults to 1.
  if (item.contains("step_time")) scene.exposure_step_time = number_in(item, "step_time", 0, 1e6, 0, where, error);
  scene.exposure_step = number_in(item, "step", 0.25, 4, 1, where, error);
}

// Reads one pulse; fps is needed to turn a time into a frame number, so the caller must have
// settled the script's frame rate already.
SimulatedPulse parse_pulse(const json& item, int number, double fps, const ScriptError& error) {
  const std::string name = fmt::format("pulse {}", number);
  if (!item.is_object()) error.fail(name + " must be an object");
  for (const auto& entry : item.items()) {
    static const char* const known[] = {"frame", "time", "x", "y", "duration", "radius", "color", "peak", "smear", "smear_angle"};
    const std::string& key = entry.key();
    if (std::find_if(std::begin(known), std::end(known), [&](const char* k) { return key == k; }) == std::end(known))
      error.fail(fmt::format("{} has an unknown key '{}'", name, key));
  }
  SimulatedPulse pulse;
  const bool has_frame = item.contains("frame");
  const bool has_time = item.contains("time");
  // Equal flags mean both keys or neither; exactly one of them must place the pulse.
  if (has_frame == has_time) error.fail(name + (has_frame ? " has both 'frame' and 'time'" : " needs 'frame' or 'time'"));
  if (has_frame) {
    const json& frame = item["frame"];
    if (!whole_number(frame) || frame.get<long long>() < 1 || frame.get<long long>() > MAX_FRAME)
      error.fail(fmt::format("{}: 'frame' must be a whole number from 1 to {}, got {}", name, MAX_FRAME, shown(frame)));
    pulse.first_frame = frame.get<int>();
  } else {
    const json& time = item["time"];
    // The product is bounded before the conversion, so that rounding to int cannot overflow.
    if (!time.is_number() || time.get<double>() < 0.0 || time.get<double>() * fps >= MAX_FRAME)
      error.fail(fmt::format("{}: 'time' must be a number of seconds from 0, got {}", name, shown(time)));
    // Frames count from 1, so time 0 is frame 1; at 100 frames a second, 0.25 s is frame 26.
    // render_scene uses the inverse, (frame - 1) / fps.
    pulse.first_frame = 1 + static_cast<int>(std::llround(time.get<double>() * fps));
  }
  for (const char* axis : {"x", "y"}) {
    if (!item.contains(axis)) error.fail(fmt::format("{} has no '{}'", name, axis));
    if (!item[axis].is_number()) error.fail(fmt::format("{}: '{}' must be a number, got {}", name, axis, shown(item[axis])));
  }
  pulse.x = item["x"].get<double>();
  pulse.y = item["y"].get<double>();
  // The centre must lie on the image; the spot around it may reach over the edge and is clipped
  // when its sprite is built.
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
  const std::string where = name + ": ";
  if (item.contains("color")) {
    const json& colour = item["color"];
    if (colour != "red" && colour != "green") error.fail(where + "'color' must be \"red\" or \"green\", got " + shown(colour));
    pulse.colour = colour == "green" ? SimulatedPulse::Colour::GREEN : SimulatedPulse::Colour::RED;
  }
  pulse.peak = number_in(item, "peak", 0.05, 1, 1, where, error);
  pulse.smear = number_in(item, "smear", 0, 60, 0, where, error);
  pulse.smear_angle = number_in(item, "smear_angle", -360, 360, 0, where, error);
  return pulse;
}

}  // namespace

// --- Script ----------------------------------------------------------------------------------------------------

std::optional<int> SimulatorScript::length_frames() const {
  // Without pulses the shots are random and go on without end, so there is no length, even if the
  // script sets 'frames'.
  if (!pulses) return std::nullopt;
  if (frames) return frames;
  // The latest end of any pulse, since the script may list them in any order. An empty list gives
  // TAIL_FRAMES alone. Schedule uses this length as the period of a looping script.
  int last = 0;
  for (const auto& pulse : *pulses) last = std::max(last, pulse.last_frame());
  return last + TAIL_FRAMES;
}

// Turns the JSON text into a checked script or throws std::runtime_error at the first fault. Rules
// that concern a single key are checked as it is met; those that tie two keys together wait until
// the loop is done, because the keys come in no useful order.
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
  // The frame rate first: pulse times count in its frames.
  script.fps = number_in(root, "fps", 1, 240, script.fps, "", error);
  for (const auto& [key, value] : root.items()) {
    if (key == "pulses") {
      if (!value.is_array()) error.fail("'pulses' must be a list");
      std::vector<SimulatedPulse> pulses;
      int number = 0;
      // Numbered from 1 in the script's order, which is what the messages refer to; sorting by
      // frame happens later, in Schedule.
      for (const auto& item : value) pulses.push_back(parse_pulse(item, ++number, script.fps, error));
      script.pulses = std::move(pulses);
    } else if (key == "loop") {
      if (!value.is_boolean()) error.fail(fmt::format("'loop' must be true or false, got {}", shown(value)));
      script.loop = value.get<bool>();
    } else if (key == "seed") {
      // The comparison is made in long long, so a negative or too large seed is refused instead of
      // wrapping around in the cast below.
      if (!whole_number(value) || value.get<long long>() < 0 ||
          value.get<long long>() > std::numeric_limits<std::uint32_t>::max())
        error.fail(fmt::format("'seed' must be a whole number from 0 to 4294967295, got {}", shown(value)));
      script.seed = static_cast<std::uint32_t>(value.get<long long>());
    } else if (key == "noise") {
      script.noise = number_in(root, "noise", 0, SimulatorScript::MAX_NOISE, 0, "", error);
    } else if (key == "frames") {
      if (!whole_number(value) || value.get<long long>() < 1 || value.get<long long>() > MAX_FRAME)
        error.fail(fmt::format("'frames' must be a whole number from 1 to {}, got {}", MAX_FRAME, shown(value)));
      script.frames = value.get<int>();
    } else if (key == "description") {
      // Checked but not kept: the text is there for the script's reader.
      if (!value.is_string()) error.fail("'description' must be text");
    } else if (key == "objects") {
      if (!value.is_array()) error.fail("'objects' must be a list");
      int number = 0;
      for (const auto& item : value) script.scene.objects.push_back(parse_object(item, ++number, error));
    } else if (key == "lamp") {
      script.scene.lamp = parse_lamp(value, error);
    } else if (key == "exposure") {
      parse_exposure(value, script.scene, error);
    } else if (key == "shake") {
      script.scene.shake = number_in(root, "shake", 0, 10, 0, "", error);
    } else if (key == "compression") {
      if (value != "none" && value != "mjpeg" && value != "h264")
        error.fail("'compression' must be \"none\", \"mjpeg\" or \"h264\", got " + shown(value));
      script.scene.compression = value == "mjpeg"  ? SimulatedScene::Compression::MJPEG
                                 : value == "h264" ? SimulatedScene::Compression::H264
                                                   : SimulatedScene::Compression::NONE;
    } else if (key == "quality") {
      script.scene.quality = static_cast<int>(number_in(root, "quality", 10, 95, 0, "", error));
    } else if (key != "fps") {
      error.fail(fmt::format("unknown key '{}'", key));
    }
  }
  // No pulse may outlast the script. A looping Schedule depends on it: with the length as its
  // period, a pass has ended before the next begins, so the pulses stay in order across passes.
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
    // An empty pulse list is not the same as an absent one: the first gives a camera without
    // shots, the second random shots.
    if (script.pulses) {
      scripted_ = *script.pulses;
      // next() hands the pulses out in this order, and next_frame looks only at the front of its
      // queue, so an unsorted pulse would appear late or not at all. The stable sort keeps the
      // script's order for pulses starting on the same frame.
      std::stable_sort(scripted_.begin(), scripted_.end(),
                       [](const SimulatedPulse& a, const SimulatedPulse& b) { return a.first_frame < b.first_frame; });
    } else {
      random_shots_ = true;
      // The first random shot comes on frame 151 to 301, leaving a stretch of frames without laser
      // light at the start.
      next_random_frame_ = 1 + random_.integer(150, 300);
    }
  }

  // Absent means that no pulse is left: an empty script, the end of one that does not loop, or
  // frame numbers near the limit of int.
  std::optional<SimulatedPulse> next() {
    if (random_shots_) return next_random();
    if (scripted_.empty()) return std::nullopt;
    if (index_ == scripted_.size()) {
      if (!loop_) return std::nullopt;
      index_ = 0;
      ++pass_;
    }
    SimulatedPulse pulse = scripted_[index_++];
    // With a period of 100, a pulse at frame 10 comes again at 110 and 210. The sum is formed in
    // long long so that a long run cannot overflow before the next check.
    const long long first = pulse.first_frame + static_cast<long long>(pass_) * period_;
    // The margin of MAX_DURATION leaves room for the pulse's last frame in an int. Later pulses
    // start no earlier, so the schedule stays ended from here on.
    if (first > std::numeric_limits<int>::max() - MAX_DURATION) return std::nullopt;
    pulse.first_frame = static_cast<int>(first);
    return pulse;
  }

 private:
  // A shot every 2.5 to 4 s, spread around the target centre, kept inside the detector's valid zone.
  SimulatedPulse next_random() {
    SimulatedPulse pulse;
    pulse.first_frame = next_random_frame_;
    // The draws from here on happen in a fixed order; inserting another one would shift each later
    // shot of the same seed.
    pulse.duration_frames = random_.integer(3, 6);
    pulse.radius = 4.0 + 8.0 * random_.uniform();
    pulse.x = std::clamp(std::round(TARGET_X + 15.0 * random_.normal()), 100.0, 540.0);
    pulse.y = std::clamp(std::round(TARGET_Y + 15.0 * random_.normal()), 58.0, 302.0);
    // The gap is counted in frames: at 210 frames a second, 525 are 2.5 s and 840 are 4 s. It far
    // exceeds the longest duration of 6 frames, so random shots never overlap.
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

// The light one pulse adds: two weights per pixel of its box (the other channels and the laser's own, 0..256),
// built once.
struct RangeSimulator::Sprite {
  SimulatedPulse pulse;
  cv::Rect box;
  std::vector<std::uint16_t> weights;
  bool built = false;

  // Computes the weights for the pulse's box, the costly part of a spot; draw() then only blends.
  // Must run once before draw(), which would otherwise find an empty box and add nothing.
  void build() {
    const SpotShape shape(pulse.radius);
    std::vector<double> table;
    // One entry more than the extent needs, so that the table reaches its outer edge.
    const int steps = static_cast<int>(std::ceil(shape.extent * PROFILE_STEPS_PER_PX)) + 1;
    table.reserve(steps);
    for (int i = 0; i < steps; ++i) table.push_back(shape.light(static_cast<double>(i) / PROFILE_STEPS_PER_PX));
    // A smeared spot is the mean of the spot along its streak.
    const int samples = pulse.smear > 0.0 ? static_cast<int>(std::ceil(pulse.smear)) + 1 : 1;
    const double angle = pulse.smear_angle * M_PI / 180.0;
    const double ux = std::cos(angle), uy = std::sin(angle);
    const int reach = static_cast<int>(std::ceil(shape.extent + pulse.smear / 2.0));
    // Two columns and rows more than twice the reach: floor(x) drops up to a pixel of the centre's
    // fraction, and the box must still cover the reach on the far side.
    const cv::Rect wanted(static_cast<int>(std::floor(pulse.x)) - reach, static_cast<int>(std::floor(pulse.y)) - reach,
                          2 * reach + 2, 2 * reach + 2);
    // Clipped to the image, so draw() needs no bounds checks of its own.
    box = wanted & cv::Rect(0, 0, WIDTH, HEIGHT);
    weights.assign(static_cast<std::size_t>(box.area()) * 2, 0);
    std::size_t at = 0;
    for (int row = box.y; row < box.y + box.height; ++row) {
      for (int col = box.x; col < box.x + box.width; ++col, at += 2) {
        double share = 0.0;
        for (int k = 0; k < samples; ++k) {
          // Runs from minus half the smear to plus half. The test for a single sample avoids
          // dividing by zero.
          const double along = samples > 1 ? pulse.smear * (static_cast<double>(k) / (samples - 1) - 0.5) : 0.0;
          const double dx = col - (pulse.x + along * ux);
          const double dy = row - (pulse.y + along * uy);
          // The distance rounded to the nearest table entry: 3.3 px * 8 = 26.4 gives entry 26.
          // Distances beyond the table add no light.
          const auto step = static_cast<std::size_t>(std::sqrt(dx * dx + dy * dy) * PROFILE_STEPS_PER_PX + 0.5);
          if (step < table.size()) share += table[step];
        }
        // Divided by the sample count, so smearing spreads the light and dims it, as a moving spot
        // does during one exposure.
        share = pulse.peak * share / samples;
        if (share <= 0.0) continue;
        weights[at] = weight(share);
        // Twice the share, limited to 256 by weight(): a share of 0.5 gives 128 for the other
        // channels and full light for the laser's own.
        weights[at + 1] = weight(2.0 * share);  // the laser's own channel saturates first: its halo
      }
    }
    built = true;
  }

  // Blends the light into an 8-bit, three-channel image in OpenCV's blue, green, red order. The
  // weights are read in the same row-by-row order in which build() wrote them, so both loops must
  // change together.
  void draw(cv::Mat& frame) const {
    const bool green = pulse.colour == SimulatedPulse::Colour::GREEN;
    std::size_t at = 0;
    for (int row = box.y; row < box.y + box.height; ++row) {
      auto* pixel = frame.ptr<std::uint8_t>(row) + 3 * box.x;
      for (int col = 0; col < box.width; ++col, at += 2, pixel += 3) {
        const unsigned other = weights[at];
        const unsigned own = weights[at + 1];
        if ((other | own) == 0) continue;
        const unsigned g = green ? own : other;
        const unsigned r = green ? other : own;
        // Moves the pixel a share of its remaining way to 255: 116 with weight 128 gains 139 * 128
        // / 256 = 69 and becomes 185. A pixel therefore cannot overflow, even where several pulses
        // overlap.
        pixel[0] = static_cast<std::uint8_t>(pixel[0] + (((255u - pixel[0]) * other) >> 8));
        pixel[1] = static_cast<std::uint8_t>(pixel[1] + (((255u - pixel[1]) * g) >> 8));
        pixel[2] = static_cast<std::uint8_t>(pixel[2] + (((255u - pixel[2]) * r) >> 8));
      }
    }
  }
};

// --- Camera ----------------------------------------------------------------------------------------------------

namespace {

// Paints the still card without noise. The order matters: faint outer rings on the paper, then the
// filled disc, then the inner ring lines, which the disc would cover if it came later.
cv::Mat draw_card() {
  cv::Mat card(RangeSimulator::HEIGHT, RangeSimulator::WIDTH, CV_8UC3, cv::Scalar(WALL));
  cv::rectangle(card, cv::Rect(CARD_LEFT, 0, CARD_RIGHT - CARD_LEFT, RangeSimulator::HEIGHT), cv::Scalar(PAPER),
                cv::FILLED);

  // Ring k reaches (11 - k) ring widths out; the black disc holds rings 4 to 10, seven widths.
  const cv::Point centre(TARGET_X, TARGET_Y);
  // Ring 10 gets radius 4, ring 4 gets 28, the disc's edge, and ring 1 gets 40.
  const auto ring_radius = [](int ring) { return static_cast<int>(std::lround(TARGET_RADIUS * (11 - ring) / 7.0)); };
  for (int ring = 1; ring <= 3; ++ring)
    cv::circle(card, centre, ring_radius(ring), cv::Scalar(FAINT_INK), 1, cv::LINE_AA);
  cv::circle(card, centre, TARGET_RADIUS, cv::Scalar(INK), cv::FILLED, cv::LINE_AA);
  for (int ring = 5; ring <= 10; ++ring) cv::circle(card, centre, ring_radius(ring), cv::Scalar(PAPER), 1, cv::LINE_AA);

  const auto dictionary = cv::aruco::getPredefinedDictionary(cv::aruco::DICT_4X4_50);
  // Clockwise from the top left, so that the index is the marker's id. marker_origins() returns
  // the same order.
  const cv::Point origins[] = {{MARKER_LEFT, MARKER_TOP},
                               {MARKER_RIGHT, MARKER_TOP},
                               {MARKER_RIGHT, MARKER_BOTTOM},
                               {MARKER_LEFT, MARKER_BOTTOM}};
  for (int id = 0; id < 4; ++id) {
    cv::Mat marker;
    cv::aruco::drawMarker(dictionary, id, RangeSimulator::MARKER_SIZE_PX, marker, 1);
    // A view into the card, not a copy: the writes below land in the card itself. Black and white
    // become INK and PAPER so that no part of a marker comes near saturation.
    cv::Mat place = card(cv::Rect(origins[id], cv::Size(RangeSimulator::MARKER_SIZE_PX, RangeSimulator::MARKER_SIZE_PX)));
    for (int row = 0; row < marker.rows; ++row)
      for (int col = 0; col < marker.cols; ++col)
        place.at<cv::Vec3b>(row, col) = marker.at<std::uint8_t>(row, col) ? PAPER : INK;
  }
  return card;
}

}  // namespace

// Schedule is built from script_, since the parameter has been moved from by then; it copies what
// it needs from the script.
RangeSimulator::RangeSimulator(SimulatorScript script)
    : script_(std::move(script)), card_(draw_card()), schedule_(std::make_unique<Schedule>(script_)) {
  cv::RNG rng(script_.seed);
  noisy_cards_.reserve(NOISE_PATTERNS);
  for (int i = 0; i < NOISE_PATTERNS; ++i) {
    // Signed 16 bits, because noise is negative as often as positive. The conversion back to 8
    // bits clips the sum to 0 to 255 instead of wrapping.
    cv::Mat noise(card_.size(), CV_16SC3);
    rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(script_.noise));
    cv::Mat noisy;
    card_.convertTo(noisy, CV_16SC3);
    noisy += noise;
    noisy.convertTo(noisy, CV_8UC3);
    noisy_cards_.push_back(noisy);
  }
  // A scene changes the image before the sensor adds noise, so ready-made noisy cards will not do;
  // the bare noise patterns are kept and added in render_scene.
  if (script_.scene.any()) {
    for (int i = 0; i < NOISE_PATTERNS; ++i) {
      cv::Mat noise(card_.size(), CV_16SC3);
      rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(script_.noise));
      noise_.push_back(noise);
    }
  }
  shake_state_ = script_.seed ^ 0x5A4Bu;
  // The queue has to be filled before a sprite can be prepared from it.
  advance_schedule();
  prepare_next_sprite();
  if (script_.pulses)
    log()->info("Simulated camera: {} scripted pulses{}", script_.pulses->size(), script_.loop ? ", looping" : "");
  else
    log()->info("Simulated camera: random shots, seed {}", script_.seed);
}

// Defaulted here and not in the class, because destroying the unique_ptr needs the complete
// Schedule type.
RangeSimulator::~RangeSimulator() = default;

void RangeSimulator::advance_schedule() {
  // Keep a few pulses ahead, so that their sprites can be built on earlier frames.
  constexpr std::size_t LOOKAHEAD = 3;
  while (upcoming_.size() < LOOKAHEAD) {
    auto pulse = schedule_->next();
    // A finished schedule leaves the queue shorter, which next_frame copes with.
    if (!pulse) break;
    auto sprite = std::make_shared<Sprite>();
    sprite->pulse = *pulse;
    upcoming_.push_back(std::move(sprite));
  }
}

// Builds at most one sprite per call, the earliest still unbuilt, so that the cost is spread over
// the frames before a pulse starts.
void RangeSimulator::prepare_next_sprite() {
  for (auto& sprite : upcoming_) {
    if (!sprite->built) {
      sprite->build();
      return;
    }
  }
}

// Returns the next image, which the caller owns. Ended pulses leave the lit list first, then
// pulses due by now join it, then the image is drawn, and last a coming sprite is prepared.
cv::Mat RangeSimulator::next_frame() {
  const int frame = ++frame_number_;

  std::erase_if(lit_, [frame](const auto& sprite) { return sprite->pulse.last_frame() < frame; });
  // A loop, as several pulses may start on one frame. The queue is refilled after each removal, so
  // even five pulses on the same frame are all taken although only three are held ahead.
  while (!upcoming_.empty() && upcoming_.front()->pulse.first_frame <= frame) {
    auto sprite = std::move(upcoming_.front());
    upcoming_.pop_front();
    if (sprite->pulse.last_frame() >= frame) {
      // Needed when pulses follow each other faster than one sprite per frame can be prepared.
      if (!sprite->built) sprite->build();
      lit_.push_back(std::move(sprite));
    }
    advance_schedule();
  }

  // The clone keeps the laser light out of the stored cards, which are used again each time the
  // index comes round.
  cv::Mat image = script_.scene.any() ? render_scene(frame)
                                       : noisy_cards_[static_cast<std::size_t>(frame) % noisy_cards_.size()].clone();
  // render_scene draws the lit sprites itself, between the shake and the exposure; drawing them
  // again here would double their light.
  if (!script_.scene.any())
    for (const auto& sprite : lit_) sprite->draw(image);
  prepare_next_sprite();
  return image;
}

namespace {

// Where a bouncing coordinate is after `travel` px from `start`, kept within [low, high].
double bounced(double start, double travel, double low, double high) {
  const double span = high - low;
  if (span <= 0.0) return low;
  // From 60 between 10 and 110, a travel of 70 gives 120 on a path of 200; past the span of 100 it
  // counts backwards, 200 - 120 = 80, so the result is 90. A start outside the limits is folded in
  // the same way.
  double at = std::fmod(start - low + travel, 2.0 * span);
  // std::fmod keeps the sign of its first argument, so leftward or upward travel needs this step
  // to come back into range.
  if (at < 0.0) at += 2.0 * span;
  return low + (at <= span ? at : 2.0 * span - at);
}

}  // namespace

// The scene path: what moves, the lamp, the camera's shake, the laser, the exposure, the sensor noise and the
// compression, in the order the light and the camera meet them.
cv::Mat RangeSimulator::render_scene(int frame) {
  // Positions follow from the time alone, but the shake and the H.264 trail advance with each
  // call, so a frame must be rendered once and in sequence.
  const SimulatedScene& scene = script_.scene;
  const double t = (frame - 1) / script_.fps;
  cv::Mat image = card_.clone();
  for (const SceneObject& object : scene.objects) {
    if (t < object.from || t > object.until) continue;
    // The limits are half the object's size from the edges, so it turns when its side touches the
    // border. The swing is added after the bounce and may carry it beyond; drawing clips it there.
    const double x = bounced(object.x, object.vx * t, object.width / 2, WIDTH - object.width / 2) +
                     object.swing * std::sin(2.0 * M_PI * t / object.swing_period);
    const double y = bounced(object.y, object.vy * t, object.height / 2, HEIGHT - object.height / 2);
    const cv::Scalar level = cv::Scalar::all(object.level);
    if (object.shape == SceneObject::Shape::DISC)
      cv::ellipse(image, cv::Point(cvRound(x), cvRound(y)), cv::Size(cvRound(object.width / 2), cvRound(object.height / 2)),
                  0, 0, 360, level, cv::FILLED, cv::LINE_AA);
    else
      cv::rectangle(image, cv::Rect(cvRound(x - object.width / 2), cvRound(y - object.height / 2), cvRound(object.width),
                                    cvRound(object.height)),
                    level, cv::FILLED);
  }
  // Lit during the first part of each period: with a period of 2 s and a duty of 0.25, from 0 to
  // 0.5 s, then from 2 to 2.5 s.
  if (scene.lamp && std::fmod(t, scene.lamp->period) < scene.lamp->duty * scene.lamp->period) {
    const cv::Point at(cvRound(scene.lamp->x), cvRound(scene.lamp->y));
    cv::circle(image, at, cvRound(scene.lamp->radius * 1.6), cv::Scalar(170, 190, 210), cv::FILLED, cv::LINE_AA);
    cv::circle(image, at, cvRound(scene.lamp->radius), cv::Scalar::all(255), cv::FILLED, cv::LINE_AA);
  }
  if (scene.shake > 0.0) {
    // Whole pixels each way, from the script's seed.
    const auto offset = [this, &scene] {
      // A linear congruential step; its low bits repeat quickly, so they are shifted out before
      // the remainder is taken.
      shake_state_ = shake_state_ * 1664525u + 1013904223u;
      // Fractions are dropped: 2.7 allows shifts of -2 to 2 px, and a shake below 1 moves nothing.
      const int span = static_cast<int>(std::floor(scene.shake));
      return static_cast<int>(shake_state_ >> 8) % (2 * span + 1) - span;
    };
    // Two separate statements fix which draw goes to x and which to y; as arguments of one call
    // their order would be unspecified.
    const int dx = offset();
    const int dy = offset();
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
    // The replicated border fills the uncovered edge with its neighbours, so no black strip
    // appears. Nearest-neighbour sampling is exact for whole pixels and keeps edges sharp.
    cv::warpAffine(image, image, shift, image.size(), cv::INTER_NEAREST, cv::BORDER_REPLICATE);
  }
  // Drawn after the shake, so spots stay at the positions the script gives while the card, objects
  // and lamp move beneath them.
  for (const auto& sprite : lit_) sprite->draw(image);
  // A drift of 0.01 makes the image 10 % brighter after 10 s; a step of 2 from then on doubles
  // that to 2.2.
  double gain = 1.0 + scene.exposure_drift * t;
  if (scene.exposure_step_time && t >= *scene.exposure_step_time) gain *= scene.exposure_step;
  cv::Mat noisy;
  // The scaled values are held in 16 bits without clipping at 255, so noise is added to the true
  // level and only the final conversion saturates. The noise itself is not scaled by the gain.
  image.convertTo(noisy, CV_16SC3, gain);
  if (!noise_.empty()) noisy += noise_[static_cast<std::size_t>(frame) % noise_.size()];
  noisy.convertTo(image, CV_8UC3);
  if (scene.compression != SimulatedScene::Compression::NONE) {
    // MJPEG: each frame a JPEG. H.264 is drawn as its look, not its codec: coarser blocks, and predicted frames
    // that carry a quarter of the frame before (moving things leave a trail), a key frame every 30.
    const bool h264 = scene.compression == SimulatedScene::Compression::H264;
    const int quality = scene.quality > 0 ? scene.quality : (h264 ? 40 : 80);
    std::vector<uchar> bytes;
    cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
    image = cv::imdecode(bytes, cv::IMREAD_COLOR);
    // Frames 1, 31, 61 and so on are key frames and start afresh. Between them the previous
    // output, itself already blended, counts for a quarter, so a trail fades to 1/4, 1/16 and so
    // on. The size test also covers the first frame, when there is no earlier output.
    if (h264 && frame % 30 != 1 && last_output_.size() == image.size())
      cv::addWeighted(image, 0.75, last_output_, 0.25, 0.0, image);
    // A copy of its own, because the returned image shares its pixels with the caller, who may
    // draw on it.
    last_output_ = image.clone();
  }
  return image;
}

cv::Point RangeSimulator::target_center() const { return {TARGET_X, TARGET_Y}; }

int RangeSimulator::target_radius() const { return TARGET_RADIUS; }

// Top-left corners, indexed by marker id, in the order draw_card places them.
std::vector<cv::Point> RangeSimulator::marker_origins() const {
  return {{MARKER_LEFT, MARKER_TOP}, {MARKER_RIGHT, MARKER_TOP}, {MARKER_RIGHT, MARKER_BOTTOM}, {MARKER_LEFT, MARKER_BOTTOM}};
}

// The pulses the camera shows up to last_frame, computed by a fresh Schedule from the same script
// and seed, so the running camera is not disturbed. A pulse that starts by last_frame is included
// even if it lasts longer.
std::vector<SimulatedPulse> RangeSimulator::pulses_until(int last_frame) const {
  std::vector<SimulatedPulse> pulses;
  Schedule schedule(script_);
  while (auto pulse = schedule.next()) {
    // Pulses come in order of first frame, so the first one too late ends the search; this is also
    // what stops a looping or random schedule.
    if (pulse->first_frame > last_frame) break;
    pulses.push_back(*pulse);
  }
  return pulses;
}

}  // namespace quelzo::domain
