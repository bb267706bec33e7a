/*
 * Checks how the target configuration is kept in a JSON file: the exact text saved, what loading
 * makes of missing, malformed or out-of-range files, and how start-up falls back to a camera
 * frame. The tests share a fixture with a temporary directory and a log capture; they put a file
 * there, call the loader or saver, then compare the result and the logged line. A failed load
 * yields an empty optional, whereas a failed save both logs and throws. A fake camera counts its
 * calls, which shows whether start-up needed a frame.
 */
#include "quelzo/infrastructure/target_store.hpp"

#include <fstream>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/failure.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quelzo::infrastructure {
using namespace domain;
namespace {

using support::failure_of;
using support::LogCapture;

constexpr auto DBG = spdlog::level::debug;
constexpr auto INFO = spdlog::level::info;
constexpr auto ERR = spdlog::level::err;

// --- The file -------------------------------------------------------------------------------------------------

class TargetConfigFile : public ::testing::Test {
 protected:
  // Only builds the path and creates nothing, so a test that skips write() works with a missing
  // file.
  std::filesystem::path file(const std::string& name = "target_config.json") const { return dir_.path() / name; }
  // Replaces any earlier content. The stream is a temporary that closes at the end of its
  // statement, so the text is on disk before the path is returned to the caller.
  std::filesystem::path write(const std::string& text, const std::string& name = "target_config.json") const {
    std::ofstream(file(name), std::ios::binary) << text;
    return file(name);
  }
  // Reads the raw bytes, so the comparison covers indentation and the absence of a final newline.
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  support::TempDir dir_;
  LogCapture log_{"infrastructure.target_store"};
};

TEST_F(TargetConfigFile, SavesFiveKeysInOrderWithTwoSpaceIndent) {
  // For a 640 x 480 frame the centre is half of each side, (320, 240), and the radius of 120 is a
  // quarter of the height.
  save_target_config(create_default_config(640, 480), file());
  EXPECT_EQ(read(file()),
            "{\n  \"center_x\": 320,\n  \"center_y\": 240,\n  \"outer_radius\": 120,\n"
            "  \"target_diameter_mm\": 115.0,\n  \"use_biathlon_scoring\": true\n}");
  EXPECT_TRUE(log_.contains(INFO, "Target configuration saved to " + file().string()));

  // Replaces the whole file, and reads back what was written.
  write(std::string(500, ' ') + "{\"junk\": 1}");
  // A negative centre is accepted; only the radius has to be positive. The diameter and the
  // scoring flag differ from their defaults, so a key lost on the way would show.
  const TargetConfig config(-3, 7, 33, 99.5, false);
  // The old file is longer than the new text, so without truncation its tail would remain after
  // the closing brace and the load would fail to parse.
  save_target_config(config, file());
  EXPECT_EQ(load_target_config(file()), config);
  EXPECT_TRUE(log_.contains(INFO, "Loaded valid target configuration from " + file().string()));
}

TEST_F(TargetConfigFile, MissingFileIsAbsentWithADebugLine) {
  // A missing file is an ordinary case, hence a debug line and not an error.
  EXPECT_EQ(load_target_config(file()), std::nullopt);
  EXPECT_TRUE(log_.contains(DBG, "Configuration file " + file().string() + " not found"));
}

TEST_F(TargetConfigFile, OptionalKeysDefaultAndFractionsTruncateTowardZero) {
  struct Case {
    std::string text;
    TargetConfig expected;
  };
  // Truncation turns 10.9 into 10 and -20.9 into -20, where rounding down would give -21. Key
  // order does not matter, unknown keys are ignored, and a whole number is accepted for the
  // diameter.
  const std::vector<Case> cases = {
      {R"({"center_x": 10, "center_y": 20, "outer_radius": 30})", TargetConfig(10, 20, 30, 115.0, true)},
      {R"({"center_x": 10.9, "center_y": -20.9, "outer_radius": 30.99, "target_diameter_mm": 80.5,
          "use_biathlon_scoring": false, "extra": "ignored"})",
       TargetConfig(10, -20, 30, 80.5, false)},
      {R"({"outer_radius": 1.5, "center_y": 0, "center_x": 0, "target_diameter_mm": 100})",
       TargetConfig(0, 0, 1, 100.0, true)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load_target_config(write(c.text)), c.expected) << c.text;
  }
}

TEST_F(TargetConfigFile, RefusedFilesAreAbsentWithTheirErrorLine) {
  struct Case {
    std::string text;
    std::string prefix;
  };
  // Two kinds of refusal: text or types that cannot be converted, and values that convert but
  // break the radius rule.
  const std::string parse = "Failed to parse configuration file " + file().string() + ": ";
  const std::string invalid = "Invalid configuration in " + file().string() + ": ";
  // Strings, null and booleans are not converted to numbers, and 1e30 is refused because it does
  // not fit an int. The radius is truncated before it is checked, so 0.7 is reported as 0.
  const std::vector<Case> cases = {
      {"not json", parse},
      {"", parse},
      {"[1, 2, 3]", parse},
      {"42", parse},
      {R"({"center_x": 1, "center_y": 2})", parse},
      {R"({"center_y": 2, "outer_radius": 3})", parse},
      {R"({"center_x": "1", "center_y": 2, "outer_radius": 3})", parse},
      {R"({"center_x": 1, "center_y": 2, "outer_radius": "big"})", parse},
      {R"({"center_x": 1, "center_y": 2, "outer_radius": null})", parse},
      {R"({"center_x": 1, "center_y": 2, "outer_radius": true})", parse},
      {R"({"center_x": 1, "center_y": 2, "outer_radius": 3, "target_diameter_mm": "115"})", parse},
      {R"({"center_x": 1, "center_y": 2, "outer_radius": 3, "use_biathlon_scoring": "false"})", parse},
      {R"({"center_x": 1e30, "center_y": 2, "outer_radius": 3})", parse},
      {R"({"center_x": 1, "center_y": 2, "outer_radius": 0})", invalid + "outer_radius must be positive, got 0"},
      {R"({"center_x": 1, "center_y": 2, "outer_radius": -4})", invalid + "outer_radius must be positive, got -4"},
      {R"({"center_x": 1, "center_y": 2, "outer_radius": 0.7})", invalid + "outer_radius must be positive, got 0"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, because many share a prefix and an earlier case's line would
    // otherwise satisfy the check.
    LogCapture log("infrastructure.target_store");
    EXPECT_EQ(load_target_config(write(c.text)), std::nullopt) << c.text;
    EXPECT_FALSE(log.messages(ERR, c.prefix).empty()) << c.text << "\n" << ::testing::PrintToString(log.lines());
  }
}

TEST_F(TargetConfigFile, UnreadableFileIsAbsentWithItsErrorLine) {
  // A directory opens but cannot be read.
  std::filesystem::create_directory(file("folder.json"));
  EXPECT_EQ(load_target_config(file("folder.json")), std::nullopt);
  EXPECT_FALSE(log_.messages(ERR, "Failed to read configuration file " + file("folder.json").string() + ": ").empty());
}

TEST_F(TargetConfigFile, FileWithoutReadPermissionIsAbsentWithItsErrorLine) {
  if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not apply to root";
  // The content is valid, so the permissions are the only reason left for an empty result.
  const auto locked = write(R"({"center_x": 1, "center_y": 2, "outer_radius": 3})", "locked.json");
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  EXPECT_EQ(load_target_config(locked), std::nullopt);
  EXPECT_FALSE(log_.messages(ERR, "Permission denied reading " + locked.string() + ": ").empty());
}

TEST_F(TargetConfigFile, WriteFailureIsLoggedAndReportedWithTheFileName) {
  // The parent directory does not exist, and saving is expected to fail rather than create it.
  const auto into_missing_dir = file("missing") / "target_config.json";
  EXPECT_EQ(failure_of([&] { save_target_config(TargetConfig(1, 2, 3), into_missing_dir); }),
            "Cannot save configuration to " + into_missing_dir.string());
  EXPECT_FALSE(log_.messages(ERR, "Failed to write configuration file " + into_missing_dir.string() + ": ").empty());
}

TEST_F(TargetConfigFile, RefusedPermissionIsLoggedAndPassedOn) {
  std::filesystem::path locked;
  if (::geteuid() == 0) {
    // Root writes anywhere on a normal file system; sysfs still refuses this file.
    locked = "/sys/kernel/notes";
    std::FILE* probe = std::fopen(locked.c_str(), "wb");
    // errno is looked at only when the open failed. Any other reason, such as a path that does not
    // exist, leads to the skip below, since the test needs a refused permission.
    const bool refused = probe == nullptr && errno == EACCES;
    if (probe) std::fclose(probe);
    if (!refused) GTEST_SKIP() << "no file refuses writing here";
  } else {
    locked = write("{}", "locked.json");
    std::filesystem::permissions(locked, std::filesystem::perms::owner_read);
  }
  // Caught by hand because the error code matters as well as the type; an exception of another
  // type would escape and fail the test.
  try {
    save_target_config(TargetConfig(1, 2, 3), locked);
    FAIL() << "saving succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::permission_denied);
  }
  EXPECT_FALSE(log_.messages(ERR, "Permission denied writing to " + locked.string() + ": ").empty());
}

// Hands out one fixed frame, or throws when told to, and counts the requests.
class FakeCamera : public application::FrameProvider {
 public:
  explicit FakeCamera(cv::Mat frame, bool fail = false) : frame_(std::move(frame)), fail_(fail) {}
  cv::Mat get_frame() override {
    // Counted before the throw, so a failed request is included.
    ++calls;
    if (fail_) throw std::runtime_error("camera gone");
    return frame_;
  }
  void release() override {}
  int calls = 0;

 private:
  cv::Mat frame_;
  bool fail_;
};

TEST_F(TargetConfigFile, StartUpPrefersTheFileAndOtherwiseBuildsFromAFrame) {
  // cv::Mat takes rows first, so this frame is 640 wide and 480 high, matching
  // create_default_config(640, 480) below.
  FakeCamera camera(cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(0)));
  const TargetConfig stored(11, 22, 33, 100.0, false);
  save_target_config(stored, file());
  EXPECT_EQ(load_or_create_target_config(camera, file()), stored);
  // A usable file is enough: the camera is not asked at all.
  EXPECT_EQ(camera.calls, 0);

  // One file that does not parse and one with a forbidden radius; both lead to the default instead
  // of stopping start-up.
  for (const std::string bad : {"", R"({"center_x": 1, "center_y": 2, "outer_radius": 0})"}) {
    write(bad);
    LogCapture log("infrastructure.target_store");
    EXPECT_EQ(load_or_create_target_config(camera, file()), create_default_config(640, 480));
    EXPECT_TRUE(log.contains(INFO, "Creating default target configuration"));
    EXPECT_TRUE(log.contains(INFO, "Target config: center=(320,240), radius=120"));
  }
  // The default is not written.
  EXPECT_EQ(read(file()), R"({"center_x": 1, "center_y": 2, "outer_radius": 0})");
}

TEST_F(TargetConfigFile, StartUpWithoutFileOrFrameFails) {
  // Braces are needed: with parentheses this line would declare a function.
  FakeCamera empty{cv::Mat()};
  // Has a frame but throws instead of returning it, so the test also covers the camera's own
  // exception being replaced by TargetStartupError.
  FakeCamera broken(cv::Mat(10, 10, CV_8UC3), true);
  for (FakeCamera* camera : {&empty, &broken}) {
    LogCapture log("infrastructure.target_store");
    EXPECT_THROW(load_or_create_target_config(*camera, file()), TargetStartupError);
    EXPECT_TRUE(log.contains(ERR, "Failed to get frame from camera"));
  }
}

}  // namespace
}  // namespace quelzo::infrastructure
