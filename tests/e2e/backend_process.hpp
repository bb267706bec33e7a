#pragma once
// The real `quelzo --backend-only` in a child process: temporary home, data, log and working directories, free
// loopback ports, the simulated camera with a script. Its output streams go to files the test reads.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/temp_dir.hpp"

namespace quelzo::e2e {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// QUELZO_BENCH_BINARY names another build to measure (an older one, to compare with).
inline fs::path quelzo_binary() {
  if (const char* other = std::getenv("QUELZO_BENCH_BINARY"); other != nullptr && *other != '\0') return other;
  return fs::path(QUELZO_BIN_DIR) / "quelzo";
}

class BackendProcess {
 public:
  // `script`: the simulator script's JSON text (empty: the simulator's own random shots). `extra_env` adds or
  // replaces variables (an empty value removes one).
  explicit BackendProcess(const std::string& script = "", std::map<std::string, std::string> extra_env = {})
      : http_port_(support::free_loopback_port()), ws_port_(support::free_loopback_port()) {
    while (ws_port_ == http_port_) ws_port_ = support::free_loopback_port();
    fs::create_directories(home());
    fs::create_directories(tmp_.path() / "data");
    fs::create_directories(workdir());
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const char* name : {"CAMERA_INDEX", "QUELZO_BACKEND_CAMERA_INDEX", "QUELZO_BACKEND_BUILD_ENV",
                             "QUELZO_BACKEND_BUNDLE_DIR", "QUELZO_VIDEO_PACE", "QUELZO_DEBUG_FRAMES",
                             "QUELZO_DEBUG_FRAMES_MAX_MB"})
      env.erase(name);
    env["HOME"] = home().string();
    env["QUELZO_LOG_DIR"] = log_dir().string();  // backend.log and the debug frames, never the checkout's logs/
    env["XDG_DATA_HOME"] = (tmp_.path() / "data").string();
    env["QUELZO_HTTP_PORT"] = std::to_string(http_port_);
    env["QUELZO_WS_PORT"] = std::to_string(ws_port_);
    // Never the real online service: a port nothing listens on, unless a test names the fake's address.
    env["QUELZO_BACKEND_URL"] = env["QUELZO_OAUTH_URL"] = "http://127.0.0.1:" + std::to_string(support::free_loopback_port());
    if (script.empty()) {
      env["QUELZO_VIDEO_SOURCE"] = "simulator";
    } else {
      const fs::path file = tmp_.path() / "script.json";
      std::ofstream(file) << script;
      env["QUELZO_VIDEO_SOURCE"] = "simulator:" + file.string();
    }
    for (const auto& [name, value] : extra_env) {
      if (value.empty())
        env.erase(name);
      else
        env[name] = value;
    }
    start(env);
  }

  ~BackendProcess() {
    if (!exit_status_) {
      ::kill(pid_, SIGKILL);
      wait_exit(10s);
    }
  }
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;

  int http_port() const { return http_port_; }
  int ws_port() const { return ws_port_; }
  pid_t pid() const { return pid_; }
  fs::path home() const { return tmp_.path() / "home"; }
  fs::path workdir() const { return tmp_.path() / "work"; }
  fs::path log_dir() const { return tmp_.path() / "logs"; }
  fs::path data_dir() const { return tmp_.path() / "data" / "quelzo"; }  // the database and the recordings

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", http_port_);
    c.set_connection_timeout(2s);
    c.set_read_timeout(10s);
    return c;
  }

  // True once GET /api/status answers 200 (and, when asked, reports a frame); false when the process ended or the
  // time ran out.
  bool wait_ready(std::chrono::seconds patience = 30s, bool with_frame = true) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (poll_exit()) return false;
      auto c = client();
      c.set_connection_timeout(0, 200'000);
      if (auto res = c.Get("/api/status"); res && res->status == 200) {
        if (!with_frame || res->body.find("\"resolution\":{") != std::string::npos) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void signal(int signo) const { ::kill(pid_, signo); }

  // The exit status (or 128 + signal) once the process ended within `patience`.
  std::optional<int> wait_exit(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!poll_exit() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return exit_status_;
  }

  std::string err() const { return read_file(tmp_.path() / "stderr.txt"); }
  std::string out() const { return read_file(tmp_.path() / "stdout.txt"); }

  static std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  void start(const std::map<std::string, std::string>& env) {
    const std::string binary = quelzo_binary().string();
    const std::string work = workdir().string();
    const std::string out = (tmp_.path() / "stdout.txt").string();
    const std::string err = (tmp_.path() / "stderr.txt").string();
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = binary;
    std::string arg1 = "--backend-only";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (::chdir(work.c_str()) != 0) ::_exit(126);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0) ::_exit(126);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execve(binary.c_str(), argv, envp.data());
      ::_exit(127);
    }
  }

  bool poll_exit() {
    if (exit_status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  support::TempDir tmp_;
  int http_port_;
  int ws_port_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// Lines of `text` that contain `needle`.
inline std::size_t count_lines_with(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

}  // namespace quelzo::e2e
