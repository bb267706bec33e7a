/*
 * Finds out where the launcher runs from, what its build file says and where its user data and
 * logs go. The layout supplies the project root, load_build_info reads the JSON there, and the
 * environment name it yields selects the user directory.
 */
#include "quelzo/launcher/build_info.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "quelzo/infrastructure/settings.hpp"

namespace quelzo::launcher {
namespace fs = std::filesystem;

LauncherLayout current_layout() {
  const bool packaged = infrastructure::is_packaged_build();
  std::error_code ec;
  // The error-code overload does not throw when the link cannot be read; the executable path is
  // then left empty.
  fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  return LauncherLayout{
      .packaged = packaged,
      .project_root = packaged ? infrastructure::packaged_resource_dir() : infrastructure::project_root(),
      .executable = ec ? fs::path() : executable,
  };
}

BuildInfo load_build_info(const fs::path& project_root) {
  // A missing, malformed or non-object file returns these defaults, so callers get no error to
  // handle.
  BuildInfo info;
  std::ifstream in(project_root / "build_config.json");
  if (!in) return info;
  const auto parsed = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return info;
  const auto text = [&](const char* key, std::string& field) {
    // Each key stands alone: an absent or non-string value keeps that field's default while the
    // others are still read.
    if (auto it = parsed.find(key); it != parsed.end() && it->is_string()) field = it->get<std::string>();
  };
  text("env", info.env);
  text("build_date", info.build_date);
  text("update_publisher", info.update_publisher);
  text("update_public_key", info.update_public_key);
  return info;
}

fs::path home_dir() {
  // An empty HOME is treated like an unset one and falls through to the account database.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  throw std::runtime_error("Cannot determine the home directory");
}

fs::path user_app_dir(const std::string& build_env) {
  // Only the exact text "staging" gets the separate directory; other names share the normal one.
  return home_dir() / (build_env == "staging" ? ".quelzo-dev" : ".quelzo");
}

fs::path launcher_log_dir(const LauncherLayout& layout, const std::string& build_env) {
  return layout.packaged ? user_app_dir(build_env) / "logs" : layout.project_root / "logs";
}

}  // namespace quelzo::launcher
