#pragma once
// What a pixel usually looks like, so that a laser spot can be told from paper, lamps and windows that are simply
// bright: the bright-pixel source of the adaptive detection keeps the pixels that rose above it.
//
// Each colour channel is compared on its own: a green spot on white paper hardly changes the grey value (the green
// channel is already near saturation there) but lifts the red and blue ones. The model learns slowly, a few times a
// second whatever the frame rate, and never where something has just risen; what stays risen for long is taken in,
// and a rise over a large part of the frame (the camera moved or changed its exposure) restarts it. Pure state,
// owned by one processing loop.
#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "quelzo/domain/detection/frame_scan.hpp"
#include "quelzo/domain/detection/laser_detector.hpp"

namespace quelzo::domain::detection {

// A pixel is risen when one of its channels is this much above the background.
inline constexpr int RISE_THRESHOLD = 50;
// The spot is what rose by this share of the frame's largest rise or more.
inline constexpr double SPOT_SHARE_OF_PEAK = 0.5;
// Time constant of the slow learning, and how often it runs, in seconds.
inline constexpr double BACKGROUND_TIME_CONSTANT_S = 2.0;
inline constexpr double BACKGROUND_LEARN_INTERVAL_S = 1.0 / 15.0;
// While the model only stands by (another source is in charge and it watches for what that one misses), it learns
// this seldom: the same time constant in larger steps, at a cost per frame small beside the threshold's scan.
inline constexpr double BACKGROUND_STANDBY_LEARN_INTERVAL_S = 1.0;
// Standing by, it compares a frame with the background at most this often while nothing rises: a laser pulse lasts
// several frames at high frame rates, and the first frame it is seen in is enough to tell one the other source
// misses. At 210 fps every third frame; at 80 fps or fewer, every frame.
inline constexpr double BACKGROUND_STANDBY_COMPARE_INTERVAL_S = 1.0 / 80.0;
// A rise that lasts longer than a laser pulse is taken into the background.
inline constexpr double RISE_ABSORB_AFTER_S = 1.0;
// A rise over more than this share of the frame restarts the model instead of forming a candidate.
inline constexpr double SCENE_CHANGE_FRACTION = 0.02;
// So does an average rise over the whole frame above this.
inline constexpr double SCENE_CHANGE_MEAN_RISE = 12.0;

// The background is kept in fixed point, this many units to a grey level: fine enough for the slow learning's
// small steps, and learnt in 16-bit lanes.
inline constexpr int BACKGROUND_SHIFT = 7;
inline constexpr int BACKGROUND_SCALE = 1 << BACKGROUND_SHIFT;

// One learning step over `n` values: each `background` value (a grey level times BACKGROUND_SCALE) moves towards
// its `frame` value by `weight` / 65536 (below 32768) of the difference, rounded down, and `reference` becomes it
// rounded to the nearest grey level.
void learn_values(const uchar* frame, std::uint16_t* background, uchar* reference, int n, int weight);

class BackgroundModel {
 public:
  enum class Step {
    RISE,        // the mask holds the risen pixels
    NOTHING,     // nothing rose
    RESTARTED,   // the model (re)started on this frame: first frame, new size or format, or a scene change
    SKIPPED,     // standing by, the frame was not compared (see compares())
  };

  struct Result {
    Step step = Step::NOTHING;
    std::optional<BrightPixels> bright;  // with RISE: the risen pixels, over the rows holding one
    int risen_px = 0;
    // With RISE, each pixel's rise over the background (its largest channel's), the whole frame; `previous` is the
    // frame before's, or empty when nothing rose in it.
    cv::Mat rise;
    cv::Mat previous;
    // Frames compared since the model (re)started; a scene change restarts it, the first frame starts it.
    int frames_since_start = 0;
    bool scene_changed = false;
  };

  // Compares a usable frame with the background, then learns from it. `timestamp` in seconds; the mats handed
  // back are the model's buffers, valid until the next call. `rows_over_limits`, when given, is what the scan for
  // bright runs found for this frame with rise_limits() as they are now: the rows it marks 0 are only compared in
  // their bytes past the last whole chunk.
  Result update(const cv::Mat& frame, double timestamp, const std::vector<uchar>* rows_over_limits = nullptr);
  // Per row of the background, the rise limit of each whole chunk of its bytes (empty before the first frame).
  const cv::Mat& rise_limits() const { return limits_; }
  // Forgets everything: the next frame starts the model again.
  void reset();
  // Standing by, the model learns every BACKGROUND_STANDBY_LEARN_INTERVAL_S instead, and compares frames every
  // BACKGROUND_STANDBY_COMPARE_INTERVAL_S while nothing rises.
  void set_standby(bool standby) { standby_ = standby; }
  // Whether update() compares a usable frame of this size taken at `timestamp`, or skips it.
  bool compares(const cv::Mat& frame, double timestamp) const;

  bool empty() const { return background_.empty(); }

 private:
  void restart(const cv::Mat& frame, double timestamp);
  void learn(const cv::Mat& frame, double timestamp, const cv::Rect& risen_box);
  void update_limits();  // after every change of the reference

  cv::Mat background_;   // 16-bit, the frame's channels, in BACKGROUND_SCALE units
  cv::Mat reference_;    // the background rounded to 8 bits, what frames are compared with
  cv::Mat limits_;       // per row, the rise limit of each whole chunk of the reference's bytes
  cv::Mat rise_;
  cv::Mat previous_rise_;  // the last frame's rise_: buffers are swapped, never copied
  bool rose_last_ = false;  // rise_ holds the last frame's rise
  int frames_since_start_ = 0;
  cv::Mat mask_;
  double last_learned_ = 0.0;
  double last_compared_ = 0.0;
  bool standby_ = false;
  std::optional<double> risen_since_;  // start of the current unbroken run of frames with a rise
};

}  // namespace quelzo::domain::detection
