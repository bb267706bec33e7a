/*
 * Settles how the launcher runs and which address it shows. Flags from the command line lead to a
 * mode, and the mode picks the port placed in the URL.
 */
#include "quelzo/launcher/app_config.hpp"

#include "quelzo/infrastructure/settings.hpp"

namespace quelzo::launcher {

// Any mode other than exactly "dev" uses the backend port.
int AppConfig::url_port() const { return mode == "dev" ? frontend_port : backend_port; }

std::string AppConfig::url() const {
  const std::string address = "http://" + local_ip + ":" + std::to_string(url_port());
  return pairing_code.empty() ? address : address + "/?pairing=" + pairing_code;
}

// Unknown arguments are skipped without an error, and repeating a flag changes nothing.
CommandLine parse_command_line(const std::vector<std::string>& arguments) {
  CommandLine result;
  for (const auto& argument : arguments) {
    if (argument == "--backend-only") result.backend_only = true;
    else if (argument == "--dev") result.dev = true;
    else if (argument == "--prod") result.prod = true;
    else if (argument == "--console" || argument == "--no-gui" || argument == "--headless") result.console = true;
  }
  return result;
}

// An explicit flag beats the build type, and --prod wins when both flags are given.
std::string choose_mode(const CommandLine& command_line, bool packaged) {
  if (command_line.prod) return "prod";
  if (command_line.dev) return "dev";
  return packaged ? "prod" : "dev";
}

// A display variable that is set but empty counts as missing.
bool display_missing(const std::optional<std::string>& display) { return !display || display->empty(); }

std::string get_local_ip() {
  // The settings' discovery answers "localhost" when there is no route; the launcher shows a numeric address.
  const std::string ip = infrastructure::get_local_ip();
  return ip == "localhost" ? "127.0.0.1" : ip;
}

}  // namespace quelzo::launcher
