#pragma once
// What one launcher run is configured with: the command line, its mode and the address the browser is shown.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quelzo::launcher {

inline constexpr int DEFAULT_BACKEND_PORT = 5001;
inline constexpr int DEFAULT_FRONTEND_PORT = 5173;

// The launcher's own progress (not the backend's live state).
enum class AppState { CAMERA_SELECTION, STARTING_SERVERS, RUNNING };

struct AppConfig {
  std::string mode = "prod";  // "prod" or "dev"
  std::string local_ip = "127.0.0.1";
  int backend_port = DEFAULT_BACKEND_PORT;
  int frontend_port = DEFAULT_FRONTEND_PORT;
  int websocket_port = 5003;  // checked free before the start; the backend reads it from its own environment
  std::optional<int> camera_index;
  std::filesystem::path project_root;
  std::string pairing_code;  // empty: pairing is off

  // "http://<local_ip>:<port>": the front end's development server in mode "dev", the backend otherwise; with
  // "/?pairing=<code>" while pairing is on, so that the page opened from it is paired.
  std::string url() const;
  // The port in the URL.
  int url_port() const;
};

// The switches found anywhere among the arguments; anything else is ignored.
struct CommandLine {
  bool backend_only = false;
  bool dev = false;
  bool prod = false;
  bool console = false;  // --console, --no-gui or --headless
};

CommandLine parse_command_line(const std::vector<std::string>& arguments);

// --prod wins over --dev; without either, "prod" in the packaged build and "dev" in a development tree.
std::string choose_mode(const CommandLine& command_line, bool packaged);

// No graphical display: DISPLAY absent or empty (the launcher then runs in console mode).
bool display_missing(const std::optional<std::string>& display);

// The local-network IPv4 address; "127.0.0.1" when it cannot be found.
std::string get_local_ip();

}  // namespace quelzo::launcher
