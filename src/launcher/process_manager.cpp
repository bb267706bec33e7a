/*
 * Starts, watches and stops the child processes of the launcher: the backend server, the frontend
 * development server and the installation of the frontend's dependencies. Each start checks its
 * ports and files first, spawns through start_child and then polls until the child answers, ends
 * or runs out of time. The process pointers and the writing of stopped_ are covered by mutex_,
 * which is held for short steps and not across a wait, so stop_all can step in while a start is
 * still waiting. Once stop_all has run, start_child refuses new children. Stopping works on a
 * whole process tree, first with SIGTERM and then, for what is left, with a forced kill.
 */
#include "quelzo/launcher/process_manager.hpp"

#include <signal.h>

#include <thread>

#include <httplib.h>

#include "quelzo/logging/logging.hpp"

namespace quelzo::launcher {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

logging::Logger log() {
  static const auto logger = logging::get_logger("launcher");
  return logger;
}

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(20);

// Waits until the process and the listed descendants have ended; returns those still alive.
std::vector<ProcessRef> wait_until_gone(ChildProcess& process, const std::vector<ProcessRef>& descendants,
                                        Seconds timeout) {
  // The list is built afresh each round and the deadline is tested after the scan, so even a
  // timeout of zero gives one true look at the processes. An empty result means that all of them
  // ended, possibly long before the deadline.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  for (;;) {
    std::vector<ProcessRef> alive;
    if (process.running()) alive.push_back(process.ref());
    for (const auto& descendant : descendants)
      if (is_alive(descendant)) alive.push_back(descendant);
    if (alive.empty() || Clock::now() >= deadline) return alive;
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

}  // namespace

// Ends the process and the descendants it had at the time of the call. It can block for up to
// about timeouts.graceful plus timeouts.after_kill. A process that has already ended returns at
// once, without a search for descendants.
void stop_process_tree(ChildProcess& process, const std::string& name, StopTimeouts timeouts) {
  try {
    if (!process.running()) {
      log()->debug("{} already stopped", name);
      return;
    }
    log()->info("Stopping {}...", name);
    // The list must be taken before the first signal: once the parent has ended, its children get
    // another parent and can no longer be found through its pid. Children started after this point
    // are not in the list.
    const std::vector<ProcessRef> descendants = list_descendants(process.pid());
    // The descendants are asked too when the process itself has just ended: they would be left behind otherwise.
    process.terminate();
    for (const auto& descendant : descendants)
      if (is_alive(descendant)) ::kill(descendant.pid, SIGTERM);

    log()->debug("Waiting up to {:g}s for {} to stop gracefully...", timeouts.graceful.count(), name);
    std::vector<ProcessRef> left = wait_until_gone(process, descendants, timeouts.graceful);
    if (!left.empty()) {
      log()->warn("{} did not stop gracefully, force killing...", name);
      for (const auto& survivor : left) {
        const bool root = survivor.pid == process.pid();
        // A survivor may have ended since the wait returned, for instance because an earlier kill
        // in this loop took it along, so each one is looked at again. The root is asked and killed
        // through its ChildProcess, the others through their ProcessRef.
        if (root ? !process.running() : !is_alive(survivor)) continue;
        log()->debug("Force killing {} process {}...", name, survivor.pid);
        if (root)
          process.kill();
        else
          ::kill(survivor.pid, SIGKILL);
      }
      wait_until_gone(process, descendants, timeouts.after_kill);
    }
    log()->info("{} stopped", name);
  } catch (const std::exception& e) {
    // Errors stop here because stop_all calls this for several children in a row and also runs
    // from the destructor: a failure with one child must not keep the next from being stopped.
    log()->error("Error stopping {}: {}", name, e.what());
  }
}

// Names each taken port and the variable that changes it. The empty text means that both ports are
// free, and start_backend relies on that to decide whether to throw.
std::string taken_ports_message(bool http_taken, int http_port, bool ws_taken, int ws_port) {
  const std::string http = std::to_string(http_port);
  const std::string ws = std::to_string(ws_port);
  if (http_taken && ws_taken)
    return "Ports " + http + " (HTTP) and " + ws + " (WebSocket) are already in use. Choose others with " +
           "QUELZO_HTTP_PORT=<port> and QUELZO_WS_PORT=<port>.";
  if (http_taken) return "Port " + http + " (HTTP) is already in use. Choose another with QUELZO_HTTP_PORT=<port>.";
  if (ws_taken) return "Port " + ws + " (WebSocket) is already in use. Choose another with QUELZO_WS_PORT=<port>.";
  return "";
}

ProcessManager::ProcessManager(const AppConfig& config, ProcessManagerOptions options)
    : config_(config), options_(std::move(options)) {}

// A stop_all that ran earlier does no harm: the second run finds the three pointers empty and
// stops nothing.
ProcessManager::~ProcessManager() { stop_all(); }

// The lock covers the reading of the pointer, not its later use. The manager keeps ownership and
// stop_all destroys the process, so callers must not hold on to the result across a stop. It is
// null before the start and after stop_all.
ChildProcess* ProcessManager::backend_process() {
  std::lock_guard lock(mutex_);
  return backend_process_.get();
}

ChildProcess* ProcessManager::frontend_process() {
  std::lock_guard lock(mutex_);
  return frontend_process_.get();
}

// Callers hold mutex_ while they call this and store the result. That makes the test of stopped_
// and the storing one step: a child is either stored before stop_all collects the pointers, or not
// spawned at all.
std::unique_ptr<ChildProcess> ProcessManager::start_child(SpawnRequest request) {
  if (stopped_) throw std::runtime_error("The launcher is shutting down");
  return ChildProcess::spawn(request);
}

void ProcessManager::start_backend() {
  // Works on a copy, since the variables added below are meant for the backend alone; the frontend
  // and the installation get options_.environment unchanged.
  Environment environment = options_.environment;
  if (config_.camera_index) {
    const int index = *config_.camera_index;
    if (index < 0) {
      log()->error("Invalid camera index: {} - Camera index must be non-negative", index);
      throw std::invalid_argument("Camera index must be non-negative");
    }
    environment["CAMERA_INDEX"] = std::to_string(index);
    log()->info("Using camera index: {}", index);
  }
  log()->info("Starting backend on {}:{}...", config_.local_ip, config_.backend_port);

  // A second server on a taken port would fail to start (or share the port) and leave only its own log to say
  // why; the launcher says it in one line instead.
  const std::string taken = taken_ports_message(port_in_use(config_.backend_port), config_.backend_port,
                                                port_in_use(config_.websocket_port), config_.websocket_port);
  if (!taken.empty()) throw PortInUseError(taken);

  // Packaged or not, the backend is this executable in its backend-only mode.
  const fs::path& executable = options_.layout.executable;
  std::error_code ec;
  if (executable.empty() || !fs::is_regular_file(executable, ec))
    throw std::runtime_error("Backend executable not found: " + executable.string());
  SpawnRequest request;
  request.argv = {executable.string(), "--backend-only"};
  // Only while the development server runs may its pages use the backend.
  if (config_.mode == "dev" && !options_.layout.packaged) environment["QUELZO_FRONTEND_DEV"] = "1";
  // A packaged backend gets its settings through these variables, with camera 0 when none was
  // chosen. Otherwise the project root becomes the working directory.
  if (options_.layout.packaged) {
    environment["QUELZO_BACKEND_CAMERA_INDEX"] =
        config_.camera_index ? std::to_string(*config_.camera_index) : std::string("0");
    environment["QUELZO_BACKEND_BUILD_ENV"] = options_.build_env;
    environment["QUELZO_BACKEND_BUNDLE_DIR"] = options_.layout.project_root.string();
  } else {
    request.working_dir = options_.layout.project_root;
  }
  request.environment = std::move(environment);
  {
    std::lock_guard lock(mutex_);
    backend_process_ = start_child(std::move(request));
  }
  // Runs after the lock is released, so that stop_all can take the process away during the wait.
  // The result is not used: a backend that is slow to answer gives a warning and the start still
  // counts as done.
  wait_for_backend();
}

// True means that the development server answers on its port. False covers the cases in which none
// is wanted as well as those in which it could not be started; a failed installation or spawn
// throws instead.
bool ProcessManager::start_frontend() {
  if (options_.layout.packaged) {
    log()->info("Frontend served by backend (production build)");
    return false;
  }
  if (config_.mode != "dev") return false;
  log()->info("Starting frontend dev server on port {}...", config_.frontend_port);
  const fs::path dir = options_.layout.project_root / "frontend";
  std::error_code ec;
  if (!fs::is_regular_file(dir / "package.json", ec)) {
    log()->warn("No front-end sources in {} (package.json missing): no development server started", dir.string());
    return false;
  }
  // A server of another program on the port would answer for this one.
  if (port_in_use(config_.frontend_port)) {
    log()->error("Port {} (frontend) is already in use: no development server started", config_.frontend_port);
    return false;
  }
  if (!fs::exists(dir / options_.frontend_dev_server_binary, ec)) install_frontend_dependencies(dir);
  // The port goes last, so the configured command has to end where a port number fits as the next
  // argument.
  std::vector<std::string> command = options_.frontend_dev_server;
  command.push_back(std::to_string(config_.frontend_port));
  {
    std::lock_guard lock(mutex_);
    frontend_process_ = start_child({.argv = command, .environment = options_.environment, .working_dir = dir});
  }
  if (wait_for_frontend()) {
    log()->info("Frontend ready at {}", config_.url());
    return true;
  }
  // The process is taken out under the lock and stopped after it is released, because stopping can
  // take seconds. If stop_all was faster, the pointer is already empty and nothing is stopped
  // twice.
  std::unique_ptr<ChildProcess> server;
  {
    std::lock_guard lock(mutex_);
    server = std::move(frontend_process_);
  }
  if (server) stop_process_tree(*server, "frontend");
  return false;
}

// Blocks until the installation has ended. The process is kept in install_process_, not in a local
// variable, so that stop_all can reach it; each round takes the lock anew to leave room for that.
void ProcessManager::install_frontend_dependencies(const fs::path& dir) {
  log()->info("Installing frontend dependencies...");
  {
    std::lock_guard lock(mutex_);
    install_process_ = start_child({.argv = options_.frontend_install, .environment = options_.environment, .working_dir = dir});
  }
  std::optional<int> status;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Only stop_all empties the pointer while this loop runs, so a null here means that the
      // launcher is shutting down.
      if (!install_process_) throw std::runtime_error("Frontend dependency installation stopped");
      if (!install_process_->running()) {
        status = install_process_->exit_status();
        install_process_.reset();
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // An empty status also differs from 0, so an installation whose exit status is unknown counts as
  // failed and is reported as -1.
  if (status != 0)
    throw std::runtime_error("Frontend dependency installation failed with status " + std::to_string(status.value_or(-1)));
  std::error_code ec;
  // Exit status 0 alone is not enough: without this file the caller would go on to start a server
  // that was not installed.
  if (!fs::exists(dir / options_.frontend_dev_server_binary, ec))
    throw std::runtime_error("Frontend dependency installation left no " + options_.frontend_dev_server_binary.string());
}

// Ready means the port answers: a server that ended, or never listened, is not.
bool ProcessManager::wait_for_frontend() {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(options_.frontend_startup_wait);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!frontend_process_) return false;  // stopped meanwhile
      if (!frontend_process_->running()) {
        log()->error("Frontend dev server ended with status {} before it answered on port {}",
                     frontend_process_->exit_status().value_or(-1), config_.frontend_port);
        return false;
      }
    }
    // The port is tried before the deadline is tested, so a server that comes up during the last
    // pause still counts. This happens outside the lock, which keeps stop_all from waiting for the
    // connection attempt.
    if (port_answers(config_.frontend_port)) return true;
    if (Clock::now() >= deadline) {
      log()->error("Frontend dev server did not answer on port {} within {:g}s", config_.frontend_port,
                   options_.frontend_startup_wait.count());
      return false;
    }
    std::this_thread::sleep_for(POLL_INTERVAL * 5);
  }
}

void ProcessManager::stop_all() {
  // A second caller waits here until the first has finished, so for both of them a return means
  // that the children were dealt with.
  std::lock_guard stopping(stop_mutex_);
  std::unique_ptr<ChildProcess> install;
  std::unique_ptr<ChildProcess> frontend;
  std::unique_ptr<ChildProcess> backend;
  {
    std::lock_guard lock(mutex_);
    // Set in the same locked step that empties the pointers, so no child can slip in between. The
    // slow stopping below runs without mutex_, and the waiting loops notice the empty pointers or
    // the flag meanwhile.
    stopped_ = true;
    install = std::move(install_process_);
    frontend = std::move(frontend_process_);
    backend = std::move(backend_process_);
  }
  if (install) stop_process_tree(*install, "frontend dependency installation");
  if (frontend) stop_process_tree(*frontend, "frontend");
  if (backend) stop_process_tree(*backend, "backend");
}

// Asks for the status page until it gets a 2xx answer; a refused connection or a status such as
// 503 leads to another try. The time is tested only between tries, so a request begun just before
// the end can run past the timeout.
bool ProcessManager::wait_for_backend(Seconds timeout) {
  const std::string address = "http://" + config_.local_ip + ":" + std::to_string(config_.backend_port);
  const auto start = Clock::now();
  const auto request_timeout = std::chrono::duration_cast<std::chrono::microseconds>(READY_REQUEST_TIMEOUT);
  while (Clock::now() - start < timeout) {
    if (stopped_) return false;  // clean-up ran meanwhile: nobody waits for the answer any more
    httplib::Client client(address);
    client.set_connection_timeout(request_timeout);
    client.set_read_timeout(request_timeout);
    client.set_write_timeout(request_timeout);
    const auto result = client.Get("/api/status");
    if (result && result->status >= 200 && result->status < 300) {
      log()->info("Backend ready at {}", address);
      return true;
    }
    log()->debug("Backend not ready yet: {}",
                 result ? "HTTP " + std::to_string(result->status) : httplib::to_string(result.error()));
    std::this_thread::sleep_for(READY_RETRY_PAUSE);
  }
  log()->warn("Backend didn't respond in time, but continuing...");
  return false;
}

}  // namespace quelzo::launcher
