#pragma once
// Process control on Linux: children with their own environment, the descendants of a process from /proc,
// detached programs, and whether a port is free.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quelzo::launcher {

// A process as it was seen once: its id and its start time, so that a recycled id is never taken for it.
struct ProcessRef {
  pid_t pid = 0;
  unsigned long long start_time = 0;  // clock ticks after boot, from /proc/<pid>/stat
  bool operator==(const ProcessRef&) const = default;
};

// The process with this id right now, absent when there is none.
std::optional<ProcessRef> find_process(pid_t pid);

// The process a /proc/<pid>/stat file describes, read at `stat_file`; absent when it cannot be read, as when the
// process ended after the file was opened.
std::optional<ProcessRef> read_process_stat(const std::filesystem::path& stat_file);

// Running: it exists, is the same process and has not ended (a zombie has ended).
bool is_alive(const ProcessRef& process);

// Every live descendant of `root`, children before grandchildren.
std::vector<ProcessRef> list_descendants(pid_t root);

using Environment = std::map<std::string, std::string>;

// This process's environment.
Environment current_environment();

struct SpawnRequest {
  std::vector<std::string> argv;  // argv[0] is the program, looked up in PATH when it holds no "/"
  Environment environment;
  std::optional<std::filesystem::path> working_dir;  // inherited when absent
  bool new_session = false;
};

// A child of this process. Its input and output streams are /dev/null, so it can never block on a full pipe; it
// inherits no other descriptor, gets default signal handling and an empty signal mask.
class ChildProcess {
 public:
  // Fails with std::system_error when the program cannot be started.
  static std::unique_ptr<ChildProcess> spawn(const SpawnRequest& request);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Collects the exit status once the child has ended.
  bool running();
  // The status once it ended: the exit code, or 128 + the signal that ended it.
  std::optional<int> exit_status() const { return status_; }
  ProcessRef ref() const { return ref_; }
  void terminate();  // SIGTERM
  void kill();       // SIGKILL

 private:
  explicit ChildProcess(pid_t pid);
  pid_t pid_;
  ProcessRef ref_;
  std::optional<int> status_;
};

// Starts a program in a new session, independent of this process: no descriptor inherited, output discarded,
// not waited for. Fails with std::system_error when it cannot be started.
void launch_detached(const std::vector<std::string>& argv);

// True when a TCP listener cannot be bound on all interfaces at this port now (something else holds it).
bool port_in_use(int port);

// True when a TCP connection to this port on the loopback address is accepted now.
bool port_answers(int port);

}  // namespace quelzo::launcher
