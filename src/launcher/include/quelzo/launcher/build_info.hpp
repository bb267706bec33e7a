#pragma once
// Where the launcher finds its resources and logs, and what the build settings file tells it.
#include <filesystem>
#include <string>

namespace quelzo::launcher {

struct LauncherLayout {
  bool packaged = false;
  // The package's resource directory in the packaged build, the top of the tree in a development tree: where
  // build_config.json, VERSION, build/launcher/logo.png and the front end's files lie.
  std::filesystem::path project_root;
  // The running executable, also the backend child's command.
  std::filesystem::path executable;
};

// The layout of this process.
LauncherLayout current_layout();

// The launcher's part of build_config.json.
struct BuildInfo {
  std::string env = "dev";         // BUILD_ENV: "dev", "staging" or "prod"
  std::string build_date = "dev";  // BUILD_DATE
  // The publisher whose Ed25519 key (base64 of its 32 bytes) signs the installers; no key, no update is run.
  std::string update_publisher;
  std::string update_public_key;
};

// build_config.json under the project root; defaults when it is missing or does not parse as a JSON object.
BuildInfo load_build_info(const std::filesystem::path& project_root);

// The user's home directory (HOME, else the password database).
std::filesystem::path home_dir();

// `logs` under the project root in a development tree; ~/.quelzo-dev/logs for "staging" and ~/.quelzo/logs
// otherwise in the packaged build.
std::filesystem::path launcher_log_dir(const LauncherLayout& layout, const std::string& build_env);

// ~/.quelzo-dev for "staging", ~/.quelzo otherwise.
std::filesystem::path user_app_dir(const std::string& build_env);

}  // namespace quelzo::launcher
