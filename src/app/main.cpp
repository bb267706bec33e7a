// The one executable: launcher, backend-only or worker mode, chosen by the command line.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quelzo/adapters/http_app.hpp"
#include "quelzo/app/backend.hpp"
#include "quelzo/launcher/gui/window.hpp"

namespace {
namespace fs = std::filesystem;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

int parse_camera_index(const std::string& text) {
  std::size_t used = 0;
  const int index = std::stoi(text, &used);
  if (used != text.size()) throw std::invalid_argument("invalid literal for camera index: '" + text + "'");
  return index;
}

void write_text(const fs::path& file, const std::string& text, std::ios::openmode mode) {
  std::ofstream out(file, std::ios::binary | mode);
  out << text;
  out.flush();
  if (!out) throw std::runtime_error("Cannot write " + file.string());
}

// The backend child of the launcher: a short start-up trace, the camera choice passed on, then the backend entry
// until it returns or ends the process.
int run_backend_only() {
  // A non-numeric index ends the child before the trace is written.
  const int camera_index = parse_camera_index(env("QUELZO_BACKEND_CAMERA_INDEX").value_or("0"));
  const std::string build_env = env("QUELZO_BACKEND_BUILD_ENV").value_or("prod");
  const std::optional<std::string> bundle_dir = env("QUELZO_BACKEND_BUNDLE_DIR");

  const fs::path log_dir = quelzo::backend::home_dir() / (build_env == "staging" ? ".quelzo-dev" : ".quelzo") / "logs";
  fs::create_directories(log_dir);
  const fs::path trace = log_dir / "backend_debug.log";
  std::string lines = "Backend subprocess started (--backend-only mode)\n";
  lines += "camera_index=" + std::to_string(camera_index) + "\n";
  lines += "build_env=" + build_env + "\n";
  lines += "bundle_dir=" + bundle_dir.value_or("None") + "\n";
  if (bundle_dir) lines += "Backend set up to use the resource directory " + *bundle_dir + "\n";
  write_text(trace, lines, std::ios::trunc);

  // Only the packaged launcher names the camera this way ("0" when none was chosen). A development tree's launcher
  // passes CAMERA_INDEX itself, and only for a chosen camera: without one the backend searches for a camera.
  if (env("QUELZO_BACKEND_CAMERA_INDEX")) ::setenv("CAMERA_INDEX", std::to_string(camera_index).c_str(), 1);

  try {
    write_text(trace, "Importing backend.main...\n", std::ios::app);
    write_text(trace, "Starting backend_main()...\n", std::ios::app);
    return quelzo::backend::main();
  } catch (...) {
    const std::string description = quelzo::adapters::describe_exception(std::current_exception());
    std::string what = description;
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    try {
      write_text(log_dir / "backend_error.log", "Backend startup error: " + what + "\n" + description + "\n",
                 std::ios::trunc);
    } catch (const std::exception&) {
    }
    throw;
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--backend-only") {
      try {
        return run_backend_only();
      } catch (const std::exception& e) {
        std::cerr << "Backend startup error: " << e.what() << "\n";
        return 1;
      }
    }
  }
  try {
    quelzo::launcher::launcher_main(std::vector<std::string>(argv + 1, argv + argc), quelzo::launcher::gui::run_window);
  } catch (const std::exception& e) {
    std::cerr << "Launcher error: " << e.what() << "\n";
    return 1;
  }
}
