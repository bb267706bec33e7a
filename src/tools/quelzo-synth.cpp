// quelzo-synth: renders the simulated range camera's frames into a lossless video, with the truth of every pulse.
//
//   quelzo-synth [--script S.json] --out clip.avi [--truth truth.json] [--frames N]
//
// Without --frames the clip lasts one pass of the script; without --script the camera fires seeded random shots
// and --frames is needed. Exit status 2 on bad arguments, a bad script or an unwritable output.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "quelzo/infrastructure/camera.hpp"
#include "quelzo/infrastructure/simulated_camera.hpp"
#include "quelzo/infrastructure/video/video_writer.hpp"
#include "quelzo/logging/logging.hpp"

namespace {

using quelzo::infrastructure::SimulatedCamera;
using quelzo::domain::SimulatedPulse;
using quelzo::infrastructure::SimulatorScript;

// Bounds the frames handed to the writer but not yet written: main stops rendering at a backlog of
// 64 and goes on at 63.
constexpr std::int64_t MAX_FRAMES_AHEAD = 64;  // about 44 MB of 640x360 frames

constexpr const char* USAGE = "usage: quelzo-synth [--script S.json] --out clip.avi [--truth truth.json] [--frames N]";

// Exits without unwinding the stack, so objects local to main are not destroyed. Being noreturn,
// it lets callers go on using a value they have just checked.
[[noreturn]] void fail(const std::string& message) {
  std::cerr << "quelzo-synth: " << message << '\n';
  std::exit(2);
}

// An empty out counts as not given, so --out with an empty string is refused like a missing one.
struct Options {
  std::optional<std::string> script;
  std::string out;
  std::optional<std::string> truth;
  std::optional<int> frames;
};

// Apart from help, arguments are taken in pairs of option and value. An option given twice keeps
// its last value, and help ends the run with status 0 as soon as it is reached.
Options parse_arguments(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << USAGE << '\n';
      std::exit(0);
    }
    // Comes before the option's name is looked at, so an unknown option in last place is reported
    // as needing a value, and a lone file name as unexpected.
    if (i + 1 >= argc) fail(arg.starts_with("--") ? arg + " needs a value; " + USAGE : "unexpected '" + arg + "'; " + USAGE);
    const std::string value = argv[++i];
    if (arg == "--script") {
      options.script = value;
    } else if (arg == "--out") {
      options.out = value;
    } else if (arg == "--truth") {
      options.truth = value;
    } else if (arg == "--frames") {
      try {
        std::size_t used = 0;
        const int frames = std::stoi(value, &used);
        // stoi stops at the first character that is no digit: "12x" gives 12 with used at 2
        // against a size of 3, and is refused. A number too large for int throws as well and ends
        // in the same message.
        if (used != value.size() || frames < 1) throw std::invalid_argument(value);
        options.frames = frames;
      } catch (const std::exception&) {
        fail("--frames must be a whole number of at least 1, got '" + value + "'");
      }
    } else {
      fail("unknown option '" + arg + "'; " + USAGE);
    }
  }
  if (options.out.empty()) fail(std::string("--out is required; ") + USAGE);
  return options;
}

nlohmann::ordered_json truth_of(const SimulatedCamera& camera, int frames) {
  nlohmann::ordered_json pulses = nlohmann::ordered_json::array();
  for (const SimulatedPulse& pulse : camera.pulses_until(frames)) {
    nlohmann::ordered_json item;
    item["first_frame"] = pulse.first_frame;
    // A pulse may outlast the clip: one that would end at frame 105 of a 100-frame clip is listed
    // as ending at 100.
    item["last_frame"] = std::min(pulse.last_frame(), frames);
    item["x"] = pulse.x;
    item["y"] = pulse.y;
    item["radius"] = pulse.radius;
    pulses.push_back(std::move(item));
  }
  nlohmann::ordered_json truth;
  truth["width"] = SimulatedCamera::WIDTH;
  truth["height"] = SimulatedCamera::HEIGHT;
  truth["fps"] = camera.fps();
  truth["frames"] = frames;
  truth["target"] = {{"x", camera.target_center().x}, {"y", camera.target_center().y}, {"radius", camera.target_radius()}};
  truth["pulses"] = std::move(pulses);
  return truth;
}

}  // namespace

int main(int argc, char** argv) {
  quelzo::infrastructure::silence_opencv_logging();
  cv::setNumThreads(0);
  const Options options = parse_arguments(argc, argv);

  SimulatorScript script;
  if (options.script) {
    try {
      script = quelzo::infrastructure::load_simulator_script(*options.script);
    } catch (const std::exception& error) {
      fail(error.what());
    }
  }
  // An explicit --frames wins over the script's own length, so it can cut the clip short or run
  // past one pass.
  const std::optional<int> frames = options.frames ? options.frames : script.length_frames();
  if (!frames) fail("random shots (no --script, or a script without pulses) need --frames");

  SimulatedCamera camera(script, /*paced=*/false);
  // The tool says only what fails.
  quelzo::logging::get_logger("infrastructure.video_writer")->set_level(spdlog::level::warn);
  // Declared outside the try block because the frame loop and the final check still need it.
  std::unique_ptr<quelzo::infrastructure::ThreadSafeVideoWriter> writer;
  try {
    writer = quelzo::infrastructure::create_video_writer(options.out, SimulatedCamera::WIDTH, SimulatedCamera::HEIGHT,
                                                         camera.fps(), "FFV1");
  } catch (const std::exception&) {
    fail("cannot write video " + options.out);
  }
  for (int i = 0; i < *frames; ++i) {
    // Rendering runs ahead of the encoder: it waits here rather than have frames dropped.
    while (writer->frame_count() - writer->frames_written() >= MAX_FRAMES_AHEAD)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    writer->write(camera.get_frame());
  }
  // The operands run left to right: release comes first, and the dropped frames are read only
  // after it, if its count matches. A clip short of even one frame is a failure.
  if (writer->release() != *frames || writer->dropped_frames() != 0) fail("cannot write video " + options.out);
  camera.release();

  if (options.truth) {
    std::ofstream out(*options.truth);
    out << truth_of(camera, *frames).dump(2) << '\n';
    // A stream that could not be opened stays failed through the write, so this one check covers a
    // bad path too. The video is already complete by then.
    if (!out) fail("cannot write truth file " + *options.truth);
  }
  return 0;
}
