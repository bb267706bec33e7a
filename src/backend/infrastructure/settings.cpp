/*
 * Gathers the configuration from environment variables and a JSON build file, and works out the
 * directories the program uses. load_settings() builds a list of candidate files, takes build
 * values from the first usable one and lets the environment override the backend URL. Malformed
 * values fall back to defaults instead of stopping the start. The environment is passed in as a
 * lookup function, so make_settings() can run on any source of values. The path helpers choose
 * between a packaged layout and a development one through is_packaged_build().
 */
#include "quelzo/infrastructure/settings.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "quelzo/infrastructure/local_db.hpp"

#ifndef QUELZO_SOURCE_DIR
#define QUELZO_SOURCE_DIR ""
#endif

namespace quelzo::infrastructure {
namespace fs = std::filesystem;

// Keeps unset (nullopt) apart from set but empty. The value is copied because a later change to
// the environment may invalidate getenv()'s pointer.
std::optional<std::string> process_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

// Treats a variable set to nothing as if it were unset, so the caller's default applies.
std::optional<std::string> non_empty(const EnvLookup& env, const std::string& name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// A missing, unreadable or malformed file and JSON that is not an object all give nullopt, which
// makes load_build_settings() try the next candidate.
std::optional<nlohmann::json> read_json_object(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file);
  if (!in) return std::nullopt;
  // With exceptions off, a syntax error comes back as a discarded value.
  auto parsed = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

std::string text_or(const nlohmann::json& object, const char* key, const std::string& fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

int port_or(const EnvLookup& env, const std::string& name, int fallback) {
  auto value = non_empty(env, name);
  if (!value) return fallback;
  try {
    std::size_t used = 0;
    const int port = std::stoi(*value, &used);
    // The whole text must be a number from 1 to 65535: "8080x" uses 4 of 5 characters and gives
    // the fallback, as do "0" and "65536". Text that is no number or overflows int throws and ends
    // there too.
    if (used == value->size() && port > 0 && port < 65536) return port;
  } catch (const std::exception&) {
  }
  return fallback;
}

std::uint64_t positive_or(const EnvLookup& env, const std::string& name, std::uint64_t fallback) {
  auto value = non_empty(env, name);
  // The first character must be a digit because stoull() accepts a minus sign and wraps: "-1"
  // would become 18446744073709551615. Zero is refused further down, so a caller that wants to
  // allow it must test for it first.
  if (!value || !std::isdigit(static_cast<unsigned char>(value->front()))) return fallback;
  try {
    std::size_t used = 0;
    const std::uint64_t number = std::stoull(*value, &used);
    if (used == value->size() && number > 0) return number;
  } catch (const std::exception&) {
  }
  return fallback;
}

}  // namespace

// The first file that holds an object wins as a whole. Keys it lacks take the built-in defaults
// and are not looked up in later candidates.
BuildSettings load_build_settings(const std::vector<fs::path>& candidate_files) {
  for (const auto& file : candidate_files) {
    auto object = read_json_object(file);
    if (!object) continue;
    BuildSettings defaults;
    return BuildSettings{
        .backend_url = text_or(*object, "backend_url", defaults.backend_url),
        .env = text_or(*object, "env", defaults.env),
        .build_date = text_or(*object, "build_date", defaults.build_date),
    };
  }
  return BuildSettings{};
}

// Resolves the running binary through Linux's /proc, so the result does not depend on how the
// program was started. If the link cannot be read, the current directory stands in.
fs::path executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

fs::path project_root() { return fs::path(QUELZO_SOURCE_DIR); }

// For a binary at /opt/app/bin/x this gives /opt/app/share/quelzo.
fs::path packaged_resource_dir() { return executable_dir().parent_path() / "share" / "quelzo"; }

// The layout decides, not the path: a build tree outside the sources is still a development build, and an
// unpacked archive anywhere is a packaged one.
bool is_packaged_build() {
  std::error_code ec;
  return fs::is_regular_file(packaged_resource_dir() / "build_config.json", ec);
}

// The order is the priority: the bundle directory from the environment, the packaged resources,
// the source tree, then the directory of the binary.
std::vector<fs::path> build_settings_candidates(const EnvLookup& env) {
  constexpr const char* NAME = "build_config.json";
  std::vector<fs::path> candidates;
  if (auto bundle = non_empty(env, "QUELZO_BACKEND_BUNDLE_DIR")) candidates.push_back(fs::path(*bundle) / NAME);
  if (is_packaged_build()) candidates.push_back(packaged_resource_dir() / NAME);
  // An empty root would make the candidate relative to the current directory.
  if (!project_root().empty()) candidates.push_back(project_root() / NAME);
  candidates.push_back(executable_dir() / NAME);
  return candidates;
}

Settings make_settings(const EnvLookup& env, const std::vector<fs::path>& candidate_files) {
  const BuildSettings build = load_build_settings(candidate_files);
  Settings s;
  s.remote_backend_url = non_empty(env, "QUELZO_BACKEND_URL").value_or(build.backend_url);
  s.build_env = build.env;
  s.build_date = build.build_date;
  s.oauth_url_override = non_empty(env, "QUELZO_OAUTH_URL").value_or("");
  s.backend_bundle_dir = non_empty(env, "QUELZO_BACKEND_BUNDLE_DIR").value_or("");
  s.camera_index = non_empty(env, "CAMERA_INDEX");
  s.http_server_port = port_or(env, "QUELZO_HTTP_PORT", DEFAULT_HTTP_SERVER_PORT);
  s.websocket_port = port_or(env, "QUELZO_WS_PORT", DEFAULT_WEBSOCKET_PORT);
  s.websocket_max_clients = positive_or(env, "QUELZO_WS_MAX_CLIENTS", DEFAULT_WEBSOCKET_MAX_CLIENTS);
  s.oauth_callback_port = port_or(env, "QUELZO_OAUTH_CALLBACK_PORT", DEFAULT_OAUTH_CALLBACK_PORT);
  // positive_or() does not accept a 0 from the environment, so 0 here means that no valid timeout
  // was given.
  s.cloud_timeout_ms = positive_or(env, "QUELZO_CLOUD_TIMEOUT_MS", 0);
  s.oauth_callback_wait_ms = positive_or(env, "QUELZO_OAUTH_CALLBACK_WAIT_MS", s.oauth_callback_wait_ms);
  s.video_source = env("QUELZO_VIDEO_SOURCE").value_or("");
  // Switches that default to on are turned off by exactly "0", and those that default to off are
  // turned on by exactly "1". "false" therefore leaves video_pace on, and "true" leaves
  // lan_pairing_reads off.
  s.video_pace = env("QUELZO_VIDEO_PACE").value_or("1") != "0";
  // An unset variable compares unequal to both names, so it keeps the default codec, as an unknown
  // name does.
  if (const auto codec = non_empty(env, "QUELZO_RECORDING_CODEC"); codec == "FFV1" || codec == "FFVH")
    s.recording_codec = *codec;
  s.update_url = non_empty(env, "QUELZO_UPDATE_URL").value_or(DEFAULT_UPDATE_URL);
  s.log_dir = non_empty(env, "QUELZO_LOG_DIR").value_or("");
  s.debug_frames = env("QUELZO_DEBUG_FRAMES").value_or("1") != "0";
  s.debug_frames_max_mb = positive_or(env, "QUELZO_DEBUG_FRAMES_MAX_MB", DEFAULT_DEBUG_FRAMES_MAX_MB);
  s.lan_pairing = env("QUELZO_LAN_PAIRING").value_or("1") != "0";
  s.lan_pairing_reads = env("QUELZO_LAN_PAIRING_READS").value_or("0") == "1";
  s.frontend_dev_server = env("QUELZO_FRONTEND_DEV").value_or("0") == "1";
  // An explicit "0" is a valid choice here and needs its own test, since positive_or() would
  // replace it with the default.
  s.debug_frames_min_free_mb = env("QUELZO_DEBUG_FRAMES_MIN_FREE_MB") == "0"
                                   ? 0
                                   : positive_or(env, "QUELZO_DEBUG_FRAMES_MIN_FREE_MB", DEFAULT_DEBUG_FRAMES_MIN_FREE_MB);
  if (const auto mode = non_empty(env, "QUELZO_DETECTION_MODE"))
    s.detection_mode = domain::detection::detection_mode_from_string(*mode).value_or(s.detection_mode);
  return s;
}

Settings load_settings() { return make_settings(process_env, build_settings_candidates(process_env)); }

// Connecting a UDP socket sends no packet; it makes the kernel pick a route, and getsockname()
// then gives the local address of that route. Any failure, such as having no network, leaves
// "localhost".
std::string get_local_ip() {
  const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) return "localhost";
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  std::string result = "localhost";
  if (::inet_pton(AF_INET, LOCAL_IP_PROBE_ADDRESS, &remote.sin_addr) == 1 &&
      ::connect(sock, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr && local.sin_addr.s_addr != 0)
      result = text;
  }
  ::close(sock);
  return result;
}

fs::path get_recording_dir() {
  const fs::path dir = get_data_dir() / "recordings";
  // Creates missing parents as well, accepts an existing directory and throws if creation fails.
  fs::create_directories(dir);
  return dir;
}

// Lists places in order of preference without checking that they exist. A bundle directory from
// the settings comes before either layout.
std::vector<fs::path> frontend_dir_candidates(const Settings& s) {
  const fs::path sub = fs::path("frontend") / "dist";
  std::vector<fs::path> candidates;
  if (!s.backend_bundle_dir.empty()) candidates.push_back(fs::path(s.backend_bundle_dir) / sub);
  if (is_packaged_build()) {
    candidates.push_back(packaged_resource_dir() / sub);
    candidates.push_back(executable_dir() / sub);
  } else {
    candidates.push_back(project_root() / sub);
  }
  return candidates;
}

fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  // HOME comes first, so it can redirect the directory; the user database serves when it is unset
  // or empty. The entry lies in storage that getpwuid() may reuse, so the path is copied out at
  // once.
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  throw std::runtime_error("Cannot determine the home directory");
}

// An explicit directory wins, then the source tree for development builds. Packaged staging builds
// log to a separate home folder, so their logs do not mix with those of other builds.
fs::path backend_log_dir(const Settings& settings) {
  if (!settings.log_dir.empty()) return settings.log_dir;
  if (!is_packaged_build()) return project_root() / "logs";
  return home_dir() / (settings.build_env == "staging" ? ".quelzo-dev" : ".quelzo") / "logs";
}

fs::path debug_frames_root(const Settings& settings) { return backend_log_dir(settings) / "debug_frames"; }

}  // namespace quelzo::infrastructure
