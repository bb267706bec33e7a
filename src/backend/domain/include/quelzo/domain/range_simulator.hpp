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
  int first_frame = 1;
  int duration_frames = 4;
  double x = 0.0;  // pixel column of the spot centre
  double y = 0.0;  // pixel row
  double radius = 6.0;  // radius of the saturated core, px

  int last_frame() const { return first_frame + duration_frames - 1; }
  bool operator==(const SimulatedPulse&) const = default;
};

// What a simulator script says; see the README's "Simulator scripts" for the JSON form.
struct SimulatorScript {
  static constexpr int DEFAULT_DURATION_FRAMES = 4;
  static constexpr double DEFAULT_RADIUS = 6.0;
  static constexpr double MIN_RADIUS = 1.0;
  static constexpr double MAX_RADIUS = 40.0;
  static constexpr double MAX_NOISE = 4.0;
  static constexpr int TAIL_FRAMES = 20;  // dark frames after the last pulse when `frames` is not given

  // Absent: seeded random shots around the target, forever.
  std::optional<std::vector<SimulatedPulse>> pulses;
  bool loop = false;
  std::uint32_t seed = 1;
  double noise = 1.5;  // standard deviation of the sensor noise, grey levels
  std::optional<int> frames;  // length of one pass of the script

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

  SimulatorScript script_;
  cv::Mat card_;
  std::vector<cv::Mat> noisy_cards_;
  std::unique_ptr<Schedule> schedule_;
  std::deque<std::shared_ptr<Sprite>> upcoming_;  // pulses not yet lit, in order; sprites built ahead of time
  std::vector<std::shared_ptr<Sprite>> lit_;
  int frame_number_ = 0;
};

}  // namespace quelzo::domain
