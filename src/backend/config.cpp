/*
 * Works out the program's settings from environment variables, a JSON build file and built-in
 * defaults, in that order of precedence where a value has all three. The environment is reached
 * through a lookup function passed in, so the same code runs against any source of variables. The
 * process-wide settings are built once, on first use. Two helpers beside them find the machine's
 * local IPv4 address and create the recordings directory.
 */
#include "backend/config.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "backend/infrastructure/local_db.hpp"

#ifndef QUELZO_SOURCE_DIR
#define QUELZO_SOURCE_DIR ""
#endif

namespace quelzo::config {
namespace fs = std::filesystem;

std::optional<std::string> process_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

// Treats a variable set to an empty string as unset, so that it falls through to the next source.
std::optional<std::string> non_empty(const EnvLookup& env, const std::string& name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Gives nullopt instead of throwing when the file is absent, unreadable or malformed, or when its
// top level is not an object, such as an array.
std::optional<nlohmann::json> read_json_object(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file);
  if (!in) return std::nullopt;
  auto parsed = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

std::string text_or(const nlohmann::json& object, const char* key, const std::string& fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Takes only a whole number from 1 to 65535. "8080" gives 8080; "80x" gives the fallback, because
// stoi stops after two of three characters; "70000" is out of range; "abc" makes stoi throw, which
// ends in the fallback as well.
int port_or(const EnvLookup& env, const std::string& name, int fallback) {
  auto value = non_empty(env, name);
  if (!value) return fallback;
  try {
    std::size_t used = 0;
    const int port = std::stoi(*value, &used);
    if (used == value->size() && port > 0 && port < 65536) return port;
  } catch (const std::exception&) {
  }
  return fallback;
}

}  // namespace

// The first file that holds a JSON object wins outright; files are not merged. If it has only
// "env", the other two values come from the defaults, even when a later file sets them.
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

fs::path executable_dir() {
  std::error_code ec;
  // /proc/self/exe is Linux's link to the running binary. If it cannot be read, the working
  // directory stands in.
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

fs::path project_root() { return fs::path(QUELZO_SOURCE_DIR); }

bool is_packaged_build() {
  const auto root = project_root();
  if (root.empty()) return true;
  const auto exe = fs::weakly_canonical(executable_dir()).string();
  const auto tree = fs::weakly_canonical(root).string();
  // rfind with position 0 tests for a prefix: with the tree at /src/app, a binary in
  // /src/app/build gives false and one in /usr/bin gives true.
  return exe.rfind(tree, 0) != 0;
}

// The order is the precedence, since the loader stops at the first usable file. For a packaged
// binary in /opt/x/bin the second place is /opt/x/share/quelzo.
std::vector<fs::path> build_settings_candidates(const EnvLookup& env) {
  constexpr const char* NAME = "build_config.json";
  std::vector<fs::path> candidates;
  if (auto bundle = non_empty(env, "QUELZO_BACKEND_BUNDLE_DIR")) candidates.push_back(fs::path(*bundle) / NAME);
  if (is_packaged_build()) candidates.push_back(executable_dir().parent_path() / "share" / "quelzo" / NAME);
  if (!project_root().empty()) candidates.push_back(project_root() / NAME);
  candidates.push_back(executable_dir() / NAME);
  return candidates;
}

Settings make_settings(const EnvLookup& env, const std::vector<fs::path>& candidate_files) {
  const BuildSettings build = load_build_settings(candidate_files);
  Settings s;
  s.REMOTE_BACKEND_URL = non_empty(env, "QUELZO_BACKEND_URL").value_or(build.backend_url);
  s.BUILD_ENV = build.env;
  s.BUILD_DATE = build.build_date;
  s.OAUTH_URL_OVERRIDE = non_empty(env, "QUELZO_OAUTH_URL").value_or("");
  s.BACKEND_BUNDLE_DIR = non_empty(env, "QUELZO_BACKEND_BUNDLE_DIR").value_or("");
  s.CAMERA_INDEX = non_empty(env, "CAMERA_INDEX");
  s.HTTP_SERVER_PORT = port_or(env, "QUELZO_HTTP_PORT", DEFAULT_HTTP_SERVER_PORT);
  s.WEBSOCKET_PORT = port_or(env, "QUELZO_WS_PORT", DEFAULT_WEBSOCKET_PORT);
  s.OAUTH_CALLBACK_PORT = port_or(env, "QUELZO_OAUTH_CALLBACK_PORT", DEFAULT_OAUTH_CALLBACK_PORT);
  s.VIDEO_SOURCE = env("QUELZO_VIDEO_SOURCE").value_or("");
  // Only the exact value "0" turns pacing off; unset, empty or any other text leaves it on.
  s.VIDEO_PACE = env("QUELZO_VIDEO_PACE").value_or("1") != "0";
  s.UPDATE_URL = non_empty(env, "QUELZO_UPDATE_URL").value_or(DEFAULT_UPDATE_URL);
  return s;
}

const Settings& settings() {
  // Later changes to the environment or the build file have no effect until the program restarts.
  static const Settings loaded = make_settings(process_env, build_settings_candidates(process_env));
  return loaded;
}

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

fs::path _get_recording_dir() {
  const fs::path dir = infrastructure::get_data_dir() / "recordings";
  // An existing directory is fine; a failure to create one throws filesystem_error.
  fs::create_directories(dir);
  return dir;
}

}  // namespace quelzo::config
