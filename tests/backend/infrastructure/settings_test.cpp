/*
 * Checks how settings are put together from JSON build files and environment variables, and which
 * default applies when a value is missing or unusable. Most tests pass make_settings a lookup
 * backed by a map and a list of candidate files, so neither the real environment nor an installed
 * file affects those values. The last tests cover the candidate paths, the local address and the
 * recording directory, which depend on the machine.
 */
#include "quelzo/infrastructure/settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/temp_dir.hpp"

namespace quelzo::infrastructure {
namespace {

namespace fs = std::filesystem;

// The lambda owns a copy of the map, as a reference to the parameter would dangle once this
// function returns. An absent name gives nullopt while a name set to "" gives an empty string, and
// several tests depend on that difference.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

fs::path write_file(const fs::path& dir, const std::string& name, const std::string& content) {
  fs::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, so the content is flushed and
  // closed before the path is handed out.
  std::ofstream(dir / name) << content;
  return dir / name;
}

TEST(BuildSettings, FirstUsableCandidateWinsAndBrokenOnesArePassedOver) {
  support::TempDir tmp;
  const auto broken = write_file(tmp.path() / "bundle", "build_config.json", "{not json");
  const auto array = write_file(tmp.path() / "array", "build_config.json", "[1, 2]");
  const auto valid = write_file(tmp.path() / "resources", "build_config.json",
                                R"({"backend_url": "https://b.example", "env": "prod", "build_date": "2026-12-01"})");
  const auto later = write_file(tmp.path() / "later", "build_config.json", R"({"env": "staging"})");

  // Three kinds of unusable candidate come first: a missing file, malformed JSON, and valid JSON
  // that isn't an object. The file after the good one would turn env into "staging" if later files
  // were merged in or the last one won.
  const auto s = load_build_settings({tmp.path() / "missing.json", broken, array, valid, later});
  EXPECT_EQ(s.backend_url, "https://b.example");
  EXPECT_EQ(s.env, "prod");
  EXPECT_EQ(s.build_date, "2026-12-01");
}

TEST(BuildSettings, MissingKeysAndMissingFilesTakeDefaults) {
  support::TempDir tmp;
  const auto partial = write_file(tmp.path(), "build_config.json", R"({"env": "staging", "other": 1})");
  // The file is usable although it lacks two keys: each missing key takes its own default, and the
  // unknown key "other" is ignored.
  const auto s = make_settings(env_of({}), {partial});
  EXPECT_EQ(s.build_env, "staging");
  EXPECT_EQ(s.build_date, "dev");
  EXPECT_EQ(s.remote_backend_url, CLOUD_SERVICE_BASE_URL);

  const auto none = make_settings(env_of({}), {tmp.path() / "absent.json"});
  EXPECT_EQ(none.build_env, "dev");
  EXPECT_EQ(none.build_date, "dev");
  EXPECT_EQ(none.remote_backend_url, CLOUD_SERVICE_BASE_URL);
}

TEST(Settings, BackendUrlOverrideNeedsANonEmptyValueAndNeverMovesOauthUrl) {
  support::TempDir tmp;
  const auto file = write_file(tmp.path(), "build_config.json", R"({"backend_url": "https://from-file.example"})");
  // A variable that is set but empty counts as unset, so the URL from the file stays.
  EXPECT_EQ(make_settings(env_of({{"QUELZO_BACKEND_URL", ""}}), {file}).remote_backend_url,
            "https://from-file.example");
  const auto overridden = make_settings(env_of({{"QUELZO_BACKEND_URL", "https://env.example"}}), {file});
  EXPECT_EQ(overridden.remote_backend_url, "https://env.example");
  EXPECT_EQ(overridden.oauth_url, CLOUD_SERVICE_BASE_URL);
}

TEST(Settings, PortsAndVideoSourceComeFromTheEnvironment) {
  // With no candidate files, whatever isn't in the map must come from the defaults. An unusable
  // port falls back by itself and leaves the valid one beside it in force.
  const auto s = make_settings(env_of({{"QUELZO_HTTP_PORT", "18001"},
                                       {"QUELZO_WS_PORT", "not a port"},
                                       {"QUELZO_VIDEO_SOURCE", "simulator"},
                                       {"QUELZO_VIDEO_PACE", "0"},
                                       {"CAMERA_INDEX", ""}}),
                               {});
  EXPECT_EQ(s.http_server_port, 18001);
  EXPECT_EQ(s.websocket_port, DEFAULT_WEBSOCKET_PORT);
  EXPECT_EQ(s.oauth_callback_port, DEFAULT_OAUTH_CALLBACK_PORT);
  EXPECT_EQ(s.websocket_max_clients, DEFAULT_WEBSOCKET_MAX_CLIENTS);
  EXPECT_EQ(make_settings(env_of({{"QUELZO_WS_MAX_CLIENTS", "1100"}}), {}).websocket_max_clients, 1100u);
  // Zero clients is not taken as a limit and gives the default.
  EXPECT_EQ(make_settings(env_of({{"QUELZO_WS_MAX_CLIENTS", "0"}}), {}).websocket_max_clients,
            DEFAULT_WEBSOCKET_MAX_CLIENTS);
  EXPECT_EQ(s.video_source, "simulator");
  EXPECT_FALSE(s.video_pace);
  EXPECT_FALSE(s.camera_index.has_value());
}

TEST(Settings, LogDirectoryAndDebugFramesComeFromTheEnvironment) {
  const auto defaults = make_settings(env_of({}), {});
  EXPECT_EQ(defaults.log_dir, "");
  EXPECT_TRUE(defaults.debug_frames);
  EXPECT_EQ(defaults.debug_frames_max_mb, DEFAULT_DEBUG_FRAMES_MAX_MB);

  const auto set = make_settings(
      env_of({{"QUELZO_LOG_DIR", "/tmp/logs"}, {"QUELZO_DEBUG_FRAMES", "0"}, {"QUELZO_DEBUG_FRAMES_MAX_MB", "64"}}), {});
  EXPECT_EQ(set.log_dir, "/tmp/logs");
  EXPECT_FALSE(set.debug_frames);
  EXPECT_EQ(set.debug_frames_max_mb, 64u);
  EXPECT_TRUE(make_settings(env_of({{"QUELZO_DEBUG_FRAMES", "1"}}), {}).debug_frames);
  EXPECT_EQ(defaults.debug_frames_min_free_mb, DEFAULT_DEBUG_FRAMES_MIN_FREE_MB);
  EXPECT_EQ(make_settings(env_of({{"QUELZO_DEBUG_FRAMES_MIN_FREE_MB", "100"}}), {}).debug_frames_min_free_mb, 100u);
  // Zero is a valid value here, unlike for the maximum size below, where it falls back to the
  // default.
  EXPECT_EQ(make_settings(env_of({{"QUELZO_DEBUG_FRAMES_MIN_FREE_MB", "0"}}), {}).debug_frames_min_free_mb, 0u);
  EXPECT_EQ(make_settings(env_of({{"QUELZO_DEBUG_FRAMES_MIN_FREE_MB", "lots"}}), {}).debug_frames_min_free_mb,
            DEFAULT_DEBUG_FRAMES_MIN_FREE_MB);

  // Anything but a whole number of at least 1 keeps the default.
  for (const char* bad : {"", "0", "-5", " 7", "7 MB", "1.5", "99999999999999999999999"})
    EXPECT_EQ(make_settings(env_of({{"QUELZO_DEBUG_FRAMES_MAX_MB", bad}}), {}).debug_frames_max_mb,
              DEFAULT_DEBUG_FRAMES_MAX_MB)
        << bad;
}

TEST(Settings, DetectionModeComesFromTheEnvironment) {
  using domain::detection::DetectionMode;
  EXPECT_EQ(make_settings(env_of({}), {}).detection_mode, DetectionMode::AUTO);
  // Names match in exact lower case: "ADAPTIVE" falls back to AUTO just as the unknown "dark"
  // does, without an error.
  const struct {
    const char* value;
    DetectionMode expected;
  } cases[] = {{"absolute", DetectionMode::ABSOLUTE}, {"adaptive", DetectionMode::ADAPTIVE},
               {"auto", DetectionMode::AUTO},       {"", DetectionMode::AUTO},
               {"ADAPTIVE", DetectionMode::AUTO},   {"dark", DetectionMode::AUTO}};
  for (const auto& c : cases)
    EXPECT_EQ(make_settings(env_of({{"QUELZO_DETECTION_MODE", c.value}}), {}).detection_mode, c.expected) << c.value;
}

TEST(BuildSettings, BundleDirectoryIsSearchedFirst) {
  const auto candidates = build_settings_candidates(env_of({{"QUELZO_BACKEND_BUNDLE_DIR", "/opt/bundle"}}));
  ASSERT_FALSE(candidates.empty());
  // Just the two ends of the list are fixed: the bundle directory first and the executable's
  // directory last. Places in between can change without breaking this test.
  EXPECT_EQ(candidates.front(), fs::path("/opt/bundle/build_config.json"));
  EXPECT_EQ(candidates.back(), executable_dir() / "build_config.json");
}

TEST(LocalIp, IsAnAddressOrLocalhost) {
  const auto ip = get_local_ip();
  EXPECT_FALSE(ip.empty());
  // The address differs from machine to machine, so the test can only rule out an empty result and
  // the wildcard address, which other devices can't connect to.
  EXPECT_NE(ip, "0.0.0.0");
}

TEST(RecordingDir, IsCreatedInsideTheDataDirectory) {
  support::TempDir tmp;
  // get_recording_dir takes no lookup argument, so the real environment variable has to be set,
  // and before the call.
  support::ScopedEnv xdg("XDG_DATA_HOME", tmp.path().string());
  const auto dir = get_recording_dir();
  EXPECT_EQ(dir, tmp.path() / "quelzo" / "recordings");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(get_recording_dir(), dir);  // an existing directory is fine
}

}  // namespace
}  // namespace quelzo::infrastructure
