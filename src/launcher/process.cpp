/*
 * Starts, watches and finds Linux processes, and probes local TCP ports. Lookups, the liveness
 * test and the walk over descendants rest on one parser of /proc stat lines, and they pair a pid
 * with its start time because the kernel reuses pids. Both ways of starting a program go through
 * SpawnSetup, which fixes the streams, descriptors, session and signals of the new process.
 * ChildProcess then collects the exit status without blocking whenever it is asked, while a
 * detached program is collected by a thread of its own.
 */
#include "quelzo/launcher/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>

extern char** environ;

namespace quelzo::launcher {
namespace fs = std::filesystem;

namespace {

// The state is kept because an ended process still has a stat line until its parent collects it.
struct StatLine {
  pid_t pid = 0;
  char state = '?';
  pid_t parent = 0;
  unsigned long long start_time = 0;
};

// "pid (comm) state ppid ..."; comm may hold spaces and parentheses, so fields are counted from the last ")". An
// entry that cannot be opened or read is a process that has ended: one that ends between the open and the read
// fails the read (ESRCH).
std::optional<StatLine> read_stat(const fs::path& stat_file) {
  const int fd = ::open(stat_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string line;
  char buffer[512];
  // Read until 0 comes back, so a line longer than the buffer is still complete; a negative result
  // is a failed read.
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) line.append(buffer, static_cast<size_t>(got));
  ::close(fd);
  if (got < 0) return std::nullopt;
  // In "42 (my (x) app) S 7 ..." the last ")" is the one after "app", so S becomes the state and 7
  // the parent.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  StatLine stat;
  std::istringstream(line) >> stat.pid;
  std::istringstream fields(line.substr(close + 1));
  std::string skip;
  fields >> stat.state >> stat.parent;
  // These 17 fields are read as text, since some of them can be negative and their values are not
  // needed.
  for (int field = 5; field < 22 && fields; ++field) fields >> skip;  // fields 5..21
  fields >> stat.start_time;                                           // field 22
  // A line with too few fields leaves the stream failed and counts as no process.
  if (!fields) return std::nullopt;
  return stat;
}

std::optional<StatLine> read_stat(pid_t pid) { return read_stat("/proc/" + std::to_string(pid) + "/stat"); }

// Owns the file actions and attributes of one start. It is not copyable, since two copies would
// destroy the same structures twice.
class SpawnSetup {
 public:
  // The actions run in the child in the order added: standard error is duplicated only after
  // standard output points to /dev/null, and then every descriptor from 3 up is closed.
  SpawnSetup(const std::optional<fs::path>& working_dir, bool new_session) {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions_, STDOUT_FILENO, STDERR_FILENO);
    ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    if (working_dir) ::posix_spawn_file_actions_addchdir_np(&actions_, working_dir->c_str());

    ::posix_spawnattr_init(&attributes_);
    // The mask and the default set given below take effect only with these flags.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    ::posix_spawnattr_setflags(&attributes_, flags);
    // The launcher keeps its stop signals blocked for its watcher thread; a child starts with them back.
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes_, &none);
    // An ignored signal stays ignored across exec, so these are put back to their default action
    // explicitly.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, signo);
    ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  pid_t spawn(const std::vector<std::string>& argv, char* const* envp) {
    if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "No program to start");
    // The pointers borrow from argv, which has to live until the call returns; the list ends with
    // a null pointer as exec requires.
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns the error number itself and does not report through errno.
    const int error = ::posix_spawnp(&pid, args[0], &actions_, &attributes_, args.data(), envp);
    if (error != 0) throw std::system_error(error, std::generic_category(), "Cannot start " + argv[0]);
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

}  // namespace

std::optional<ProcessRef> find_process(pid_t pid) {
  const auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  return ProcessRef{pid, stat->start_time};
}

std::optional<ProcessRef> read_process_stat(const fs::path& stat_file) {
  const auto stat = read_stat(stat_file);
  if (!stat) return std::nullopt;
  return ProcessRef{stat->pid, stat->start_time};
}

// The start time tells a reused pid apart: a process seen as pid 500 with start time 1000 is not
// alive when pid 500 now shows 9000.
bool is_alive(const ProcessRef& process) {
  const auto stat = read_stat(process.pid);
  return stat && stat->start_time == process.start_time && stat->state != 'Z' && stat->state != 'X';
}

// One pass over /proc maps parents to children, then the tree is walked level by level. With 20
// under root 10 and 30 under 20, the result is 20, 30; the root is left out. A process whose
// parent has ended hangs under another one and may not be reached, so take the list before
// stopping anything in the tree.
std::vector<ProcessRef> list_descendants(pid_t root) {
  std::unordered_multimap<pid_t, ProcessRef> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name has to be a number: "self" fails at once, and "12ab" stops before its end.
    if (error != std::errc() || end != name.data() + name.size()) continue;
    const auto stat = read_stat(pid);
    if (!stat || stat->state == 'Z' || stat->state == 'X') continue;
    children.emplace(stat->parent, ProcessRef{pid, stat->start_time});
  }
  std::vector<ProcessRef> found;
  std::vector<pid_t> level{root};
  while (!level.empty()) {
    std::vector<pid_t> next;
    for (pid_t parent : level) {
      const auto [first, last] = children.equal_range(parent);
      for (auto it = first; it != last; ++it) {
        found.push_back(it->second);
        next.push_back(it->second.pid);
      }
    }
    level = std::move(next);
  }
  return found;
}

Environment current_environment() {
  Environment environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    // Split at the first "=", as a value may hold more: "A=b=c" gives A the value "b=c".
    const auto eq = text.find('=');
    if (eq != std::string::npos) environment[text.substr(0, eq)] = text.substr(eq + 1);
  }
  return environment;
}

std::unique_ptr<ChildProcess> ChildProcess::spawn(const SpawnRequest& request) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : request.environment) entries.push_back(name + "=" + value);
  // Pointers are taken only once entries is complete, because a growing vector moves its strings
  // and would leave them dangling.
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  SpawnSetup setup(request.working_dir, request.new_session);
  return std::unique_ptr<ChildProcess>(new ChildProcess(setup.spawn(request.argv, envp.data())));
}

// When the stat line cannot be read, the start time is 0, which is_alive does not match with a
// process started later after boot.
ChildProcess::ChildProcess(pid_t pid) : pid_(pid), ref_(find_process(pid).value_or(ProcessRef{pid, 0})) {}

// Collects the status if the child has ended, but neither stops it nor waits for it; a running
// child goes on.
ChildProcess::~ChildProcess() { running(); }

bool ChildProcess::running() {
  // After the status is collected the pid may belong to another process, so waitpid is not called
  // again.
  if (status_) return false;
  int status = 0;
  const pid_t result = ::waitpid(pid_, &status, WNOHANG);
  if (result == 0) return true;
  if (result == pid_) {
    // An exit with code 3 gives 3; an end by SIGKILL, signal 9, gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    status_ = -1;  // not ours any more (already collected elsewhere)
  }
  return false;
}

void ChildProcess::terminate() {
  // While running() gives true the child has not been collected, so the kernel cannot have given
  // its pid to another process.
  if (running()) ::kill(pid_, SIGTERM);
}

void ChildProcess::kill() {
  if (running()) ::kill(pid_, SIGKILL);
}

void launch_detached(const std::vector<std::string>& argv) {
  SpawnSetup setup(std::nullopt, /*new_session=*/true);
  const pid_t pid = setup.spawn(argv, environ);
  // Collected in the background so that it leaves no zombie behind while the launcher runs on.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

bool port_in_use(int port) {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a socket nothing can be tested, and the port is reported as not in use.
  if (sock < 0) return false;
  // As the servers bind: an address left in TIME_WAIT by an earlier run is free, a live listener is not.
  const int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // Only EADDRINUSE counts; another failure, such as a missing right to bind a low port, gives
  // false. errno is read before close can change it.
  const bool taken = ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
  ::close(sock);
  return taken;
}

bool port_answers(int port) {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // Succeeds as soon as the kernel completes the connection for a listening socket, even before
  // the server calls accept.
  const bool answered = ::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(sock);
  return answered;
}

}  // namespace quelzo::launcher
