#include "backend/infrastructure/local_db.hpp"

#include <cstdlib>

namespace quelzo::infrastructure {
namespace fs = std::filesystem;

namespace {
fs::path home_dir() {
  const char* home = std::getenv("HOME");
  return home != nullptr && *home != '\0' ? fs::path(home) : fs::current_path();
}
}  // namespace

fs::path get_data_dir() {
#if defined(_WIN32)
  const char* appdata = std::getenv("APPDATA");
  const fs::path base = appdata != nullptr ? fs::path(appdata) : home_dir();
#elif defined(__APPLE__)
  const fs::path base = home_dir() / "Library" / "Application Support";
#else
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const fs::path base = xdg != nullptr && *xdg != '\0' ? fs::path(xdg) : home_dir() / ".local" / "share";
#endif
  const fs::path dir = base / "quelzo";
  fs::create_directories(dir);
  return dir;
}

}  // namespace quelzo::infrastructure
