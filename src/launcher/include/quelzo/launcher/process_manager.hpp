#pragma once
// The launcher's child processes: the backend (this executable with --backend-only) and, in mode "dev" of a
// development tree, the front end's development server. Stopping one stops its whole process tree.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "quelzo/launcher/app_config.hpp"
#include "quelzo/launcher/build_info.hpp"
#include "quelzo/launcher/process.hpp"

namespace quelzo::launcher {

using Seconds = std::chrono::duration<double>;

inline constexpr Seconds PROCESS_STOP_TIMEOUT{5.0};
inline constexpr Seconds PROCESS_KILL_WAIT{2.0};
inline constexpr Seconds BACKEND_READY_TIMEOUT{10.0};
inline constexpr Seconds READY_REQUEST_TIMEOUT{1.0};
inline constexpr Seconds READY_RETRY_PAUSE{0.5};
// The longest wait for the development server's port to answer after its start.
inline constexpr Seconds FRONTEND_STARTUP_WAIT{30.0};

struct StopTimeouts {
  Seconds graceful = PROCESS_STOP_TIMEOUT;
  Seconds after_kill = PROCESS_KILL_WAIT;
};

// Asks the process and every descendant it has now to end, kills what is left after the grace time and waits
// for those. `name` ("frontend", "backend") appears in the log lines. Never throws.
void stop_process_tree(ChildProcess& process, const std::string& name, StopTimeouts timeouts = {});

// A port of the backend is held by another program: the launcher says which and how to choose another.
class PortInUseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "Port 5001 (HTTP) is already in use. Choose another with QUELZO_HTTP_PORT=<port>." and the like for both ports;
// empty when both are free.
std::string taken_ports_message(bool http_taken, int http_port, bool ws_taken, int ws_port);

struct ProcessManagerOptions {
  LauncherLayout layout;
  std::string build_env = "dev";    // passed to the packaged build's backend
  Environment environment;          // the launcher's environment, the start of every child's
  // The front end's tools in a development tree.
  std::vector<std::string> frontend_install = {"npm", "install"};
  std::vector<std::string> frontend_dev_server = {"npm", "run", "dev", "--", "--host", "0.0.0.0", "--strictPort", "--port"};
  // Under frontend/: what a complete installation holds. Without it (an interrupted install) it is installed again.
  std::filesystem::path frontend_dev_server_binary = "node_modules/.bin/vite";
  Seconds frontend_startup_wait = FRONTEND_STARTUP_WAIT;
};

class ProcessManager {
 public:
  ProcessManager(const AppConfig& config, ProcessManagerOptions options);
  // Stops what still runs.
  ~ProcessManager();
  ProcessManager(const ProcessManager&) = delete;
  ProcessManager& operator=(const ProcessManager&) = delete;

  // Starts the backend child and waits for it to answer (the answer is only logged). Throws on an invalid camera
  // index, a port held by another program, a missing executable or a failure to start the process.
  void start_backend();
  // The development server in mode "dev" of a development tree, installing its dependencies first when they are
  // missing or incomplete; otherwise nothing. True once the server's port answers; false (with an error logged and
  // the server stopped) when it ended or did not answer in time, and when no server is started at all. Throws when
  // the installation fails or is stopped.
  bool start_frontend();
  // The dependency installation, front end, then backend. Later starts are refused; calling it again does nothing.
  void stop_all();
  // True once GET <local address>/api/status answered 2xx within the time-out.
  bool wait_for_backend(Seconds timeout = BACKEND_READY_TIMEOUT);

  // The running children (null when not started or stopped).
  ChildProcess* backend_process();
  ChildProcess* frontend_process();

 private:
  std::unique_ptr<ChildProcess> start_child(SpawnRequest request);
  void install_frontend_dependencies(const std::filesystem::path& dir);
  bool wait_for_frontend();

  const AppConfig& config_;
  ProcessManagerOptions options_;
  std::mutex mutex_;       // the handles and the stopped flag; never held while waiting
  std::mutex stop_mutex_;  // a second stop_all waits until the first one has finished
  std::unique_ptr<ChildProcess> backend_process_;
  std::unique_ptr<ChildProcess> install_process_;  // reached only under mutex_: stop_all takes it away
  std::unique_ptr<ChildProcess> frontend_process_;
  std::atomic<bool> stopped_{false};
};

}  // namespace quelzo::launcher
