// quelzo-synth and quelzo-analyze run as programs, end to end.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <sys/wait.h>

#include "quelzo/domain/range_simulator.hpp"
#include "support/temp_dir.hpp"

namespace quelzo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

// Result of one finished program: its exit status and copies of both output streams. Parsing
// throws on a line that is not JSON, so out_json also checks that standard output holds nothing
// else.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;

  std::vector<std::string> err_lines() const { return lines(err); }
  std::vector<json> out_json() const {
    std::vector<json> parsed;
    for (const auto& line : lines(out)) parsed.push_back(json::parse(line));
    return parsed;
  }
  // A final newline adds no empty line: "a\nb\n" gives two lines and an empty text none, so the
  // sizes can be compared with the number of lines printed.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
};

// Single quotes keep spaces and shell characters literal and can sit inside the double quotes of
// the terminal test's command. The path itself must not contain a single quote.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A file that cannot be opened reads as an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ToolsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so an unbuilt program is reported by
  // its path rather than by a confusing exit status.
  void SetUp() override {
    for (const char* tool : {"quelzo-synth", "quelzo-analyze"})
      ASSERT_TRUE(fs::exists(bin(tool))) << bin(tool) << " is not built";
  }

  static fs::path bin(const std::string& tool) { return fs::path(QUELZO_BIN_DIR) / tool; }

  // Runs the program through the shell with its streams sent to two files. Each run overwrites
  // these files, but the returned ToolRun owns its text, so earlier results stay valid.
  ToolRun run(const std::string& tool, const std::string& arguments) {
    const fs::path out = dir_.path() / "stdout.txt";
    const fs::path err = dir_.path() / "stderr.txt";
    const std::string command = quoted(bin(tool)) + " " + arguments + " >" + quoted(out) + " 2>" + quoted(err);
    const int raw = std::system(command.c_str());
    ToolRun result;
    // std::system returns a wait status, not an exit code; -1 stands for a command that did not
    // exit normally.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = read_text(out);
    result.err = read_text(err);
    return result;
  }

  fs::path write(const std::string& name, const std::string& text) {
    const fs::path path = dir_.path() / name;
    // The temporary stream closes at the end of the statement, so the text is on file before a
    // program opens it.
    std::ofstream(path) << text;
    return path;
  }

  // Renders a script into a clip with its truth; returns the truth.
  json synthesise(const fs::path& script, const fs::path& clip) {
    // The truth always goes to the same file, so a second call in one test replaces it; use the
    // returned value.
    const fs::path truth = dir_.path() / "truth.json";
    const ToolRun synth = run("quelzo-synth", "--script " + quoted(script) + " --out " + quoted(clip) + " --truth " + quoted(truth));
    // ASSERT needs a function returning void, hence EXPECT; if no truth was written, the parse
    // below throws and ends the test.
    EXPECT_EQ(synth.status, 0) << synth.err;
    return json::parse(read_text(truth));
  }

  // GoogleTest creates a new fixture for each test, so fixed file names cannot collide between
  // tests.
  support::TempDir dir_;
};

// 50 pulses on a grid over the detector's valid zone (x 96-544, y 54-306), every size from the smallest the
// detector keeps to spots that take the ellipse refinement. Spots near the black disc stay small: rings cut by the
// dark print pull the ellipse fit off centre, which is the detector's business, not this chain's.
std::string fifty_pulse_script() {
  // Eleven radii against ten columns shift the sizes by one from row to row, so a column does not
  // repeat a size.
  const int radii[] = {3, 5, 8, 13, 4, 16, 6, 14, 10, 15, 12};
  const int small[] = {3, 4, 5, 6, 8};
  json pulses = json::array();
  int frame = 5;
  for (int i = 0; i < 50; ++i) {
    // Ten columns from 110 to 524 and five rows from 66 to 294 keep every centre inside the valid
    // zone.
    const int x = 110 + (i % 10) * 46;
    const int y = 66 + (i / 10) * 57;
    int radius = radii[i % 11];
    // Pulse 16 at (386, 123) is about 66 px from (320, 131), so its radius 16 is replaced by
    // small[1], which is 4.
    if (std::hypot(x - 320, y - 131) < 80) radius = small[i % 5];
    const int duration = 3 + i % 4;
    pulses.push_back({{"frame", frame}, {"x", x}, {"y", y}, {"duration", duration}, {"radius", radius}});
    // Leaves two to four dark frames after each pulse so that neighbours stay separate groups. The
    // first covers frames 5 to 7 and the second starts at 10; that one lasts four frames, to 13,
    // and the third starts at 17.
    frame += duration + 2 + i % 3;
  }
  return json{{"seed", 7}, {"pulses", pulses}}.dump();
}

TEST_F(ToolsTest, AnalyzeFindsEverySynthesisedPulseOnceWithinTwoPixels) {
  const fs::path clip = dir_.path() / "fifty.avi";
  const json truth = synthesise(write("fifty.json", fifty_pulse_script()), clip);
  ASSERT_EQ(truth["pulses"].size(), 50u);

  const ToolRun analyze = run("quelzo-analyze", quoted(clip));
  ASSERT_EQ(analyze.status, 0) << analyze.err;
  std::vector<json> lines = analyze.out_json();
  ASSERT_FALSE(lines.empty());
  // The summary is the last line; once it is removed, the list holds only shots.
  const json summary = lines.back();
  lines.pop_back();

  // Counts from both sides: found catches a pulse that was missed or reported twice, matches
  // catches a shot that belongs to no pulse.
  std::vector<int> matches(lines.size(), 0);
  for (const json& pulse : truth["pulses"]) {
    SCOPED_TRACE(pulse.dump());
    int found = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const json& shot = lines[i];
      // A shot belongs to a pulse when its frame lies in the pulse's range, ends included. The
      // ranges never overlap, so one shot cannot match two pulses.
      if (shot["frame"] < pulse["first_frame"] || shot["frame"] > pulse["last_frame"]) continue;
      ++found;
      ++matches[i];
      EXPECT_LE(std::hypot(shot["x"].get<double>() - pulse["x"].get<double>(),
                           shot["y"].get<double>() - pulse["y"].get<double>()),
                2.0)
          << shot.dump();
      // Both ends count: frames 5 to 7 make 3.
      EXPECT_EQ(shot["frames"], pulse["last_frame"].get<int>() - pulse["first_frame"].get<int>() + 1);
    }
    EXPECT_EQ(found, 1);
  }
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(matches[i], 1) << "no pulse made " << lines[i].dump();

  EXPECT_EQ(summary["frames"], truth["frames"]);
  EXPECT_EQ(summary["shots"], 50);
  EXPECT_EQ(summary["discarded"], 0);
  for (const char* key : {"seconds", "fps", "decode_ms_avg", "detect_ms_avg", "detect_ms_max"})
    EXPECT_TRUE(summary.contains(key)) << key;
}

TEST_F(ToolsTest, EveryModeFindsTheSamePulsesOnADarkCard) {
  const fs::path clip = dir_.path() / "fifty.avi";
  const json truth = synthesise(write("fifty.json", fifty_pulse_script()), clip);
  std::vector<json> reference;
  // The absolute mode runs first and becomes the reference. The auto mode must then give identical
  // positions, while the adaptive mode may differ by up to 1.5 px.
  for (const char* mode : {"absolute", "auto", "adaptive"}) {
    SCOPED_TRACE(mode);
    const ToolRun analyze = run("quelzo-analyze", std::string("--mode ") + mode + " " + quoted(clip));
    ASSERT_EQ(analyze.status, 0) << analyze.err;
    EXPECT_EQ(analyze.err, "") << "no switch on a dark card";
    std::vector<json> shots = analyze.out_json();
    shots.pop_back();
    // Must be fatal: the loop below indexes the reference with the same i, so both lists need all
    // 50 entries.
    ASSERT_EQ(shots.size(), 50u);
    if (reference.empty()) reference = shots;
    for (std::size_t i = 0; i < shots.size(); ++i) {
      EXPECT_EQ(shots[i]["frames"], reference[i]["frames"]) << i;
      EXPECT_LE(std::hypot(shots[i]["x"].get<double>() - reference[i]["x"].get<double>(),
                           shots[i]["y"].get<double>() - reference[i]["y"].get<double>()),
                std::string(mode) == "adaptive" ? 1.5 : 0.0)
          << i;
    }
  }
}

TEST_F(ToolsTest, AnalyzeRefusesAnUnknownModeWithOneLine) {
  // The clip is a valid one, so the mode is the only thing left to refuse.
  const fs::path clip = dir_.path() / "fifty.avi";
  synthesise(write("fifty.json", fifty_pulse_script()), clip);
  const ToolRun analyze = run("quelzo-analyze", "--mode bright " + quoted(clip));
  EXPECT_EQ(analyze.status, 2);
  EXPECT_EQ(analyze.out, "");
  ASSERT_EQ(analyze.err_lines().size(), 1u) << analyze.err;
  EXPECT_THAT(analyze.err, HasSubstr("bright"));
}

TEST_F(ToolsTest, ShotLinesCarryTheirFields) {
  const fs::path clip = dir_.path() / "one.avi";
  synthesise(write("one.json", R"({"pulses": [{"frame": 4, "x": 200, "y": 220, "duration": 3, "radius": 14}]})"), clip);
  const ToolRun analyze = run("quelzo-analyze", quoted(clip));
  ASSERT_EQ(analyze.status, 0) << analyze.err;
  const auto lines = analyze.out_json();
  // One shot line followed by the summary.
  ASSERT_EQ(lines.size(), 2u);
  const json& shot = lines[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : shot.items()) keys.push_back(key);
  // A superset check lets the program add fields without breaking this test.
  EXPECT_THAT(keys, ::testing::IsSupersetOf({"shot_id", "frame", "x", "y", "confidence", "frames", "method"}));
  EXPECT_EQ(shot["shot_id"], 1);
  EXPECT_EQ(shot["frames"], 3);
  EXPECT_EQ(shot["method"], "ellipse");
  EXPECT_GT(shot["confidence"].get<double>(), 0.5);
}

TEST_F(ToolsTest, ClipWithoutBrightSpotsGivesOnlyTheSummary) {
  const fs::path clip = dir_.path() / "dark.avi";
  // Without pulses the script states its length itself, and the summary must report the same 30
  // frames.
  synthesise(write("dark.json", R"({"frames": 30, "pulses": []})"), clip);
  const ToolRun analyze = run("quelzo-analyze", quoted(clip));
  ASSERT_EQ(analyze.status, 0) << analyze.err;
  const auto lines = analyze.out_json();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["frames"], 30);
  EXPECT_EQ(lines[0]["shots"], 0);
  EXPECT_EQ(lines[0]["discarded"], 0);
}

// Bad input: one line naming the file, exit status 2, nothing on standard output and no plot.
TEST_F(ToolsTest, AnalyzeRefusesMissingUnreadableOrDamagedFilesWithOneLineAndWritesNothing) {
  const fs::path clip = dir_.path() / "one.avi";
  synthesise(write("one.json", R"({"pulses": [{"frame": 4, "x": 200, "y": 220, "duration": 3, "radius": 14}]})"), clip);
  const fs::path cut = dir_.path() / "cut.avi";
  fs::copy_file(clip, cut);
  // Half of the bytes keeps the start of a real clip, so this case must be told apart from a file
  // that was never a video.
  fs::resize_file(cut, fs::file_size(clip) / 2);
  struct Case {
    fs::path path;
    const char* why;
  };
  // The two write calls run while the list is built, so those files exist before the first case
  // starts. The directory itself serves as the path that is not a file.
  for (const Case& c : {Case{dir_.path() / "missing.avi", "no such file"},
                        Case{write("notes.avi", "not a video at all\n"), "not a video file"},
                        Case{write("empty.avi", ""), "the file is empty"}, Case{dir_.path(), "not a file"},
                        Case{cut, "is damaged"}}) {
    SCOPED_TRACE(c.path.string());
    const fs::path plot = dir_.path() / "shots.png";
    const ToolRun analyze = run("quelzo-analyze", "--plot " + quoted(plot) + " " + quoted(c.path));
    EXPECT_EQ(analyze.status, 2);
    EXPECT_EQ(analyze.out, "");
    ASSERT_EQ(analyze.err_lines().size(), 1u) << analyze.err;
    EXPECT_THAT(analyze.err, HasSubstr(c.path.string()));
    EXPECT_THAT(analyze.err, HasSubstr(c.why));
    // All cases share one plot path, so a plot left by one of them would also fail those after it.
    EXPECT_FALSE(fs::exists(plot));
  }
  EXPECT_EQ(run("quelzo-analyze", "").status, 2) << "no video named";
  // The option takes the clip as its own value, which leaves no video argument.
  EXPECT_EQ(run("quelzo-analyze", "--plot " + quoted(clip)).status, 2) << "no video after the plot's file";
  EXPECT_EQ(run("quelzo-analyze", "--plot shots.txt " + quoted(clip)).status, 2) << "no image format";
}

// The plot is the clip's first frame with the kept shots numbered on it and the discarded group faded in; the
// progress line stays off when standard error is no terminal.
TEST_F(ToolsTest, AnalyzePlotsTheKeptShotsAndTheDiscardedGroups) {
  const fs::path clip = dir_.path() / "two.avi";
  // The second pulse, at x 20, lies left of the valid zone that starts at 96, so it must be
  // counted as discarded. It starts five dark frames after the first ends at frame 6, so the two
  // stay separate.
  synthesise(write("two.json", R"({"pulses": [{"frame": 4, "x": 200, "y": 220, "duration": 3, "radius": 6},
                                             {"frame": 12, "x": 20, "y": 180, "duration": 3, "radius": 6}]})"),
             clip);
  const fs::path plot = dir_.path() / "shots.png";
  const ToolRun analyze = run("quelzo-analyze", "--progress --plot " + quoted(plot) + " " + quoted(clip));
  ASSERT_EQ(analyze.status, 0) << analyze.err;
  EXPECT_EQ(analyze.err, "") << "no progress line when piped";
  const auto lines = analyze.out_json();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["shots"], 1);
  EXPECT_EQ(lines[1]["discarded"], 1);

  const cv::Mat card = cv::imread(plot.string());
  ASSERT_EQ(card.size(), cv::Size(640, 360));
  cv::VideoCapture video(clip.string());
  cv::Mat first;
  ASSERT_TRUE(video.read(first));
  // The distance is taken over all three channels: a change of 18 in each gives about 31 and
  // counts, 17 in each gives about 29 and does not.
  const auto changed = [&](cv::Point at) { return cv::norm(card.at<cv::Vec3b>(at), first.at<cv::Vec3b>(at)) > 30; };
  // The shot's fractional position is cut to whole pixels for the lookup.
  const cv::Point kept(lines[0]["x"].get<int>(), lines[0]["y"].get<int>());
  EXPECT_EQ(card.at<cv::Vec3b>(kept), cv::Vec3b(0, 200, 0)) << "the kept shot's mark";
  EXPECT_TRUE(changed(kept + cv::Point(14, -14))) << "its number";
  // This point is 7 px right of the discarded pulse's centre, just beyond its radius of 6.
  EXPECT_TRUE(changed({27, 180})) << "the discarded group, faded";
  EXPECT_FALSE(changed({500, 300})) << "the card elsewhere";
}

// On a terminal (util-linux's script gives one) the progress line is rewritten in place and cleared at the end.
TEST_F(ToolsTest, AnalyzeShowsItsProgressOnATerminal) {
  const fs::path clip = dir_.path() / "dark.avi";
  synthesise(write("dark.json", R"({"frames": 30, "pulses": []})"), clip);
  const fs::path out = dir_.path() / "out.jsonl";
  const fs::path terminal = dir_.path() / "terminal.txt";
  const std::string inner = quoted(bin("quelzo-analyze")) + " --progress " + quoted(clip) + " > " + quoted(out);
  // The -e option passes on the inner command's exit status, without which the check below would
  // say nothing about the analysis. Standard output is redirected inside the terminal, so what
  // script records is the progress text alone.
  const std::string command = "script -qec \"" + inner + "\" /dev/null > " + quoted(terminal);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string shown = read_text(terminal);
  // Carriage return plus the erase-to-end-of-line sequence redraws the line; 1 of 30 is 3.3 %,
  // shown as 3.
  EXPECT_THAT(shown, HasSubstr("\r\033[Kframe 1 of 30 (3 %), 0 shots"));
  EXPECT_TRUE(shown.ends_with("\r\033[K")) << "cleared at the end";
  EXPECT_EQ(ToolRun::lines(read_text(out)).size(), 1u) << "standard output keeps only the summary";
}

TEST_F(ToolsTest, SynthWritesTheSimulatorsFramesLosslesslyWithTheirTruth) {
  const std::string script_text =
      R"({"seed": 5, "pulses": [{"frame": 2, "x": 150, "y": 100, "duration": 3, "radius": 5},
                                {"time": 0.02, "x": 420.5, "y": 240, "duration": 2, "radius": 20}]})";
  const fs::path clip = dir_.path() / "clip.avi";
  const json truth = synthesise(write("s.json", script_text), clip);

  EXPECT_EQ(truth["width"], 640);
  EXPECT_EQ(truth["height"], 360);
  EXPECT_EQ(truth["fps"], 210.0);
  // The second pulse starts at 0.02 s, which at 210 frames per second is 4.2 frames in, so in
  // frame 5 counted from 1; two frames long, it ends at 6.
  const int length = 6 + domain::SimulatorScript::TAIL_FRAMES;  // the second pulse ends at frame 6
  EXPECT_EQ(truth["frames"], length);
  // Renders the same script again inside the test, as the reference for the truth and for each
  // decoded frame.
  domain::RangeSimulator camera(domain::SimulatorScript::parse(script_text));
  EXPECT_EQ(truth["target"], (json{{"x", camera.target_center().x}, {"y", camera.target_center().y},
                                   {"radius", camera.target_radius()}}));
  EXPECT_EQ(truth["pulses"], json::parse(R"([
      {"first_frame": 2, "last_frame": 4, "x": 150.0, "y": 100.0, "radius": 5.0},
      {"first_frame": 5, "last_frame": 6, "x": 420.5, "y": 240.0, "radius": 20.0}])"));

  cv::VideoCapture video(clip.string());
  ASSERT_TRUE(video.isOpened());
  EXPECT_EQ(video.get(cv::CAP_PROP_FPS), 210.0);
  int frames = 0;
  for (cv::Mat frame; video.read(frame); ++frames) {
    SCOPED_TRACE("frame " + std::to_string(frames + 1));
    // The maximum norm is 0 only if no channel of any pixel differs. The simulator advances once
    // per decoded frame, so both must stay in step from the first frame on.
    ASSERT_EQ(cv::norm(frame, camera.next_frame(), cv::NORM_INF), 0.0);
  }
  // Catches a clip that ends early, which the loop alone would accept.
  EXPECT_EQ(frames, length);
}

TEST_F(ToolsTest, SynthRefusesABadScriptAndWritesNothing) {
  const fs::path clip = dir_.path() / "never.avi";
  // The height is 360, so y 400 is outside while x 100 is fine.
  const fs::path script = write("bad.json", R"({"pulses": [{"frame": 1, "x": 100, "y": 400}]})");
  const ToolRun synth = run("quelzo-synth", "--script " + quoted(script) + " --out " + quoted(clip));
  EXPECT_EQ(synth.status, 2);
  ASSERT_EQ(synth.err_lines().size(), 1u) << synth.err;
  EXPECT_THAT(synth.err, HasSubstr("pulse 1 at (100, 400) lies outside the 640x360 frame"));
  EXPECT_FALSE(fs::exists(clip));

  // With neither a script nor a frame count the clip has no length, and the message must name the
  // option that would give one.
  const ToolRun without_length = run("quelzo-synth", "--out " + quoted(clip));
  EXPECT_EQ(without_length.status, 2);
  EXPECT_THAT(without_length.err, HasSubstr("--frames"));
  EXPECT_FALSE(fs::exists(clip));
}

}  // namespace
}  // namespace quelzo
