#pragma once
// The simulated range camera: a printed biathlon card with its four markers, seen at 640x360 and 210 frames per
// second, with light sensor noise and laser pulses from a script (or seeded random shots around the target).
#include <cstdint>
#include <deque>
#include <string>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>


namespace quelzo::domain {

// One laser pulse: lit from `first_frame` for `duration_frames` frames. Frames are numbered from 1, as the
// processing loop numbers them.
struct SimulatedPulse {
  enum class Colour { RED, GREEN };

  int first_frame = 1;
  int duration_frames = 4;
  double x = 0.0;  // pixel column of the spot centre
  double y = 0.0;  // pixel row
  double radius = 6.0;  // radius of the saturated core, px
  Colour colour = Colour::RED;
  double peak = 1.0;         // share of the way from the paper to saturation its core reaches
  double smear = 0.0;        // length of the streak the laser's motion draws in one exposure, px (centred on x, y)
  double smear_angle = 0.0;  // its direction, degrees

  int last_frame() const { return first_frame + duration_frames - 1; }
  bool operator==(const SimulatedPulse&) const = default;
};

// What moves in front of the camera besides the laser (see the README's "Scene keys").
struct SceneObject {
  enum class Shape { BOX, DISC };
  Shape shape = Shape::BOX;
  double x = 0.0, y = 0.0;           // centre at time 0, px
  double width = 40.0, height = 40.0;
  double vx = 0.0, vy = 0.0;         // px per second; bounces off the frame's edges
  double swing = 0.0;                // amplitude of a side-to-side swing, px
  double swing_period = 2.0;         // s
  int level = 230;                   // grey level it is drawn in
  double from = 0.0;                 // s: seen from this time
  double until = 1e9;                // s: and until this one
};

struct SceneLamp {
  double x = 0.0, y = 0.0, radius = 12.0;
  double period = 0.1;  // s, one flicker
  double duty = 0.5;    // share of the period it is lit
};

struct SimulatedScene {
  enum class Compression { NONE, MJPEG, H264 };
  std::vector<SceneObject> objects;
  std::optional<SceneLamp> lamp;
  double exposure_drift = 0.0;   // change of the exposure's gain per second (0.02: 2 % brighter each second)
  std::optional<double> exposure_step_time;  // s
  double exposure_step = 1.0;    // gain factor from that time on
  double shake = 0.0;            // px: the camera shifts by up to this much each frame
  Compression compression = Compression::NONE;
  int quality = 0;               // JPEG quality of the artefacts, 0 for the kind's default

  bool any() const {
    return !objects.empty() || lamp || exposure_drift != 0.0 || exposure_step_time || shake > 0.0 ||
           compression != Compression::NONE;
  }
};

// What a simulator script says; see the README's "Simulator scripts" for the JSON form.
struct SimulatorScript {
  static constexpr int DEFAULT_DURATION_FRAMES = 4;
  static constexpr double DEFAULT_RADIUS = 6.0;
  static constexpr double MIN_RADIUS = 1.0;
  static constexpr double MAX_RADIUS = 40.0;
  static constexpr double MAX_NOISE = 8.0;
  static constexpr int TAIL_FRAMES = 20;  // dark frames after the last pulse when `frames` is not given

  // Absent: seeded random shots around the target, forever.
  std::optional<std::vector<SimulatedPulse>> pulses;
  bool loop = false;
  std::uint32_t seed = 1;
  double noise = 1.5;  // standard deviation of the sensor noise, grey levels
  std::optional<int> frames;  // length of one pass of the script
  double fps = 210.0;         // the camera's frame rate
  SimulatedScene scene;

  // Frames in one pass: `frames`, else the last pulse's last frame plus TAIL_FRAMES; absent for random shots.
  std::optional<int> length_frames() const;

  // Throws std::runtime_error naming the fault ("Simulator script <source>: ...") for text that does not parse,
  // an unknown key, a value of the wrong type or range, or a pulse outside the frame.
  static SimulatorScript parse(const std::string& text, const std::string& source = "<text>");
};

// Renders the card frame by frame; the simulated camera in the infrastructure delivers it at camera pace.
class RangeSimulator {
 public:
  static constexpr int WIDTH = 640;
  static constexpr int HEIGHT = 360;
  static constexpr double FPS = 210.0;
  static constexpr int MARKER_SIZE_PX = 36;
  static constexpr int NOISE_PATTERNS = 4;

  explicit RangeSimulator(SimulatorScript script = {});
  ~RangeSimulator();
  RangeSimulator(const RangeSimulator&) = delete;
  RangeSimulator& operator=(const RangeSimulator&) = delete;

  // The next frame, a new image each time.
  cv::Mat next_frame();

  // Where the card's black disc is drawn (the target the markers describe), in pixels.
  cv::Point target_center() const;
  int target_radius() const;
  // Marker identifier i (0..3) is drawn with its top-left corner at marker_origins()[i]: 0 top left,
  // 1 top right, 2 bottom right, 3 bottom left.
  std::vector<cv::Point> marker_origins() const;

  double fps() const { return script_.fps; }

  // Frames delivered so far (the number of the last frame).
  int frame_number() const { return frame_number_; }
  const SimulatorScript& script() const { return script_; }

  // Every pulse lit in frames 1 .. last_frame, in order of their first frame (loops and random shots expanded).
  std::vector<SimulatedPulse> pulses_until(int last_frame) const;

  // The empty card without noise or pulses.
  const cv::Mat& card() const { return card_; }

 private:
  struct Sprite;
  class Schedule;

  void advance_schedule();
  void prepare_next_sprite();
  cv::Mat render_scene(int frame);

  SimulatorScript script_;
  cv::Mat card_;
  std::vector<cv::Mat> noisy_cards_;
  std::unique_ptr<Schedule> schedule_;
  std::deque<std::shared_ptr<Sprite>> upcoming_;  // pulses not yet lit, in order; sprites built ahead of time
  std::vector<std::shared_ptr<Sprite>> lit_;
  int frame_number_ = 0;
  std::vector<cv::Mat> noise_;  // 16-bit signed noise patterns for the scene path
  cv::Mat last_output_;         // the frame before, for the predicted frames of H.264-like artefacts
  std::uint32_t shake_state_;
};

}  // namespace quelzo::domain
