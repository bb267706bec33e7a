/*
 * Runs the process manager against real processes: shell scripts for process trees, a small script
 * in place of the backend, and shell commands in place of the front-end tools. Each fixture builds
 * a temporary project with free ports and an environment stripped of inherited settings, which a
 * test adjusts before it constructs a manager. Results are judged by what the processes left
 * behind, by the captured log and by whether the processes are still alive. Process references are
 * taken before a stop, because the manager gives up its process objects when it stops them.
 */
#include "quelzo/launcher/process_manager.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <thread>

#include <httplib.h>

#include "fake_backend.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quelzo::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::LogCapture;

// Polls until the condition holds or the time is up.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 10s) {
  // The condition is tested before the clock, so it is tried at least once even with a timeout of
  // zero. A steady clock keeps changes of the system time from shortening or stretching the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The shell is the root of the tree, and commands it starts with & become its children. A script
// that uses exec has no such extra level, as the command takes over the shell's pid.
std::unique_ptr<ChildProcess> spawn_shell(const std::string& script) {
  return ChildProcess::spawn({.argv = {"sh", "-c", script}, .environment = current_environment(), .working_dir = {}});
}

// A listener on all interfaces, as another program holding the port would have.
class PortHolder {
 public:
  // Either failure throws, so a test never goes on believing that it holds a port it does not.
  // Connections are never accepted here, yet the kernel completes them for a listening socket, so
  // a connection attempt succeeds as it would with a real server.
  explicit PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0)
      throw std::runtime_error("cannot hold port " + std::to_string(port));
  }
  ~PortHolder() { ::close(fd_); }

 private:
  // Owned by this object, and closing it in the destructor frees the port for the next case.
  int fd_;
};

TEST(ProcessTree, ChildrenAndGrandchildrenThatIgnoreTheStopRequestAreKilled) {
  // Every process of this tree ignores SIGTERM (an ignored signal stays ignored across fork and exec).
  auto root = spawn_shell("trap '' TERM; sleep 300 & sh -c 'sleep 300 & sleep 300 & wait' & wait");
  // The four are the first sleep, the inner shell and that shell's two sleeps. Stopping before all
  // of them exist would test a smaller tree.
  ASSERT_TRUE(eventually([&] { return list_descendants(root->pid()).size() >= 4; }));
  std::vector<ProcessRef> tree = list_descendants(root->pid());
  // The list holds descendants only, so the root is added to have it checked too, making five.
  tree.push_back(root->ref());

  LogCapture capture("launcher");
  // The short grace period is certain to run out, since nothing in the tree reacts to the request.
  stop_process_tree(*root, "backend", {.graceful = 0.5s, .after_kill = 2s});

  for (const auto& process : tree) EXPECT_FALSE(is_alive(process)) << process.pid;
  EXPECT_FALSE(root->running());
  EXPECT_TRUE(capture.contains(spdlog::level::info, "Stopping backend..."));
  EXPECT_TRUE(capture.contains(spdlog::level::debug, "Waiting up to 0.5s for backend to stop gracefully..."));
  EXPECT_TRUE(capture.contains(spdlog::level::warn, "backend did not stop gracefully, force killing..."));
  // One message per process, root included: five for a tree of this shape.
  EXPECT_EQ(capture.count_prefix(spdlog::level::debug, "Force killing backend process "), tree.size());
  EXPECT_TRUE(capture.contains(spdlog::level::info, "backend stopped"));
}

// Nothing here ignores the request, so the tree must end within the default grace period. The
// second stop gets a root that has already ended and must only say so.
TEST(ProcessTree, ATreeThatEndsOnTheRequestIsNotKilledAndASecondStopFindsNothing) {
  auto root = spawn_shell("sleep 300 & sleep 300 & wait");
  ASSERT_TRUE(eventually([&] { return list_descendants(root->pid()).size() >= 2; }));
  std::vector<ProcessRef> tree = list_descendants(root->pid());

  LogCapture capture("launcher");
  stop_process_tree(*root, "frontend");
  for (const auto& process : tree) EXPECT_FALSE(is_alive(process));
  // An empty prefix matches any text, so this demands that there was no warning at all.
  EXPECT_EQ(capture.count_prefix(spdlog::level::warn, ""), 0u);
  EXPECT_TRUE(capture.contains(spdlog::level::info, "frontend stopped"));

  stop_process_tree(*root, "frontend");
  EXPECT_TRUE(capture.contains(spdlog::level::debug, "frontend already stopped"));
}

TEST(ProcessTree, AProcessThatEndsWhileItsEntryIsOpenIsReadAsEnded) {
  // The same process is looked up by path and by pid, and both ways must give an equal reference.
  EXPECT_EQ(read_process_stat("/proc/self/stat"), find_process(::getpid()));
  auto child = spawn_shell("exec sleep 300");
  // Opened while the child is alive; the descriptor keeps referring to that process's entry after
  // it has gone.
  const int entry = ::open(("/proc/" + std::to_string(child->pid()) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(entry, 0);
  child->kill();
  ASSERT_TRUE(eventually([&] { return !child->running(); }));
  // The open descriptor's entry now fails its reads, as one whose process is reaped between open and read does.
  EXPECT_EQ(read_process_stat("/proc/self/fd/" + std::to_string(entry)), std::nullopt);
  ::close(entry);
}

TEST(ProcessTree, DescendantsOfAProcessThatJustEndedAreStoppedToo) {
  // The root ends at once on the request; its child ignores it and must still be killed.
  auto root = spawn_shell("(trap '' TERM; exec sleep 300) & wait");
  // When the root ends, its child gets a new parent and a search from the root's pid no longer
  // finds it. The child is therefore noted here, before the stop.
  ASSERT_TRUE(eventually([&] { return list_descendants(root->pid()).size() >= 1; }));
  const auto child = list_descendants(root->pid()).front();
  stop_process_tree(*root, "backend", {.graceful = 0.3s, .after_kill = 2s});
  EXPECT_FALSE(is_alive(child));
}

// Gives each test a project folder, free ports and options that point to the fake backend. Tests
// change config_ and options_ first and then construct their manager from them.
class ProcessManagerTest : public ::testing::Test {
 protected:
  ProcessManagerTest() {
    config_.local_ip = "127.0.0.1";
    // Both ports are picked together, which guarantees that they differ.
    std::tie(config_.backend_port, config_.websocket_port) = testing::backend_ports();
    config_.project_root = root();
    fs::create_directories(root());
    options_.layout = {.packaged = false, .project_root = root(), .executable = testing::write_fake_backend(tmp_.path() / "bin")};
    options_.build_env = "staging";
    options_.environment = current_environment();
    // These are the variables the fake backend records. Inherited values would make the expected
    // nulls fail on some machines.
    for (const char* name : {"CAMERA_INDEX", "QUELZO_BACKEND_CAMERA_INDEX", "QUELZO_BACKEND_BUILD_ENV",
                             "QUELZO_BACKEND_BUNDLE_DIR"})
      options_.environment.erase(name);
    options_.environment["QUELZO_HTTP_PORT"] = std::to_string(config_.backend_port);
    options_.environment["FAKE_BACKEND_RECORD"] = record().string();
    // Kept short for the backend tests; the front-end fixture sets a longer wait.
    options_.frontend_startup_wait = 0.1s;
  }

  fs::path root() const { return tmp_.path() / "root"; }
  fs::path record() const { return tmp_.path() / "record.json"; }

  // The constructor calls root and record, which read this member, so it must be initialised
  // before the constructor body runs, as a member is.
  support::TempDir tmp_;
  AppConfig config_;
  ProcessManagerOptions options_;
};

// One combination of layout and camera choice, with the environment and working folder that the
// backend must then see.
struct StartCase {
  std::string name;
  bool packaged;
  std::optional<int> camera_index;
  nlohmann::json env;  // what the backend finds in its environment
  bool runs_in_project_root;
};

class BackendStart : public ProcessManagerTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(BackendStart, RunsThisExecutableInBackendOnlyModeAndWaitsUntilItAnswers) {
  const auto& c = GetParam();
  options_.layout.packaged = c.packaged;
  config_.camera_index = c.camera_index;
  ProcessManager manager(config_, options_);
  LogCapture capture("launcher");
  manager.start_backend();

  const nlohmann::json record = testing::read_record(this->record());
  // The record is null if the script never wrote it, and the lookups below need an object.
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["argv"], nlohmann::json::array({"--backend-only"}));
  nlohmann::json expected_env = c.env;
  // The bundle folder is a temporary path known only at run time, so it is added here and not in
  // the table.
  if (c.packaged) expected_env["QUELZO_BACKEND_BUNDLE_DIR"] = root().string();
  // Whole objects are compared, so a variable set when it should be absent fails just like a wrong
  // value.
  EXPECT_EQ(record["env"], expected_env);
  // The script reports its folder with symbolic links resolved, so the expected path is made
  // canonical as well. In the packaged cases the backend stays in the folder the test itself runs
  // in.
  if (c.runs_in_project_root)
    EXPECT_EQ(fs::path(record["cwd"].get<std::string>()), fs::canonical(root()));
  else
    EXPECT_EQ(fs::path(record["cwd"].get<std::string>()), fs::current_path());
  const std::string address = "http://127.0.0.1:" + std::to_string(config_.backend_port);
  EXPECT_TRUE(capture.contains(spdlog::level::info, "Starting backend on " + address.substr(7) + "..."));
  EXPECT_TRUE(capture.contains(spdlog::level::info, "Backend ready at " + address));
  // The cases use camera 2 or none, so the message must appear exactly when an index was given.
  EXPECT_EQ(capture.contains(spdlog::level::info, "Using camera index: 2"), c.camera_index.has_value());
  ASSERT_NE(manager.backend_process(), nullptr);
  EXPECT_TRUE(manager.backend_process()->running());
}

// The script writes null for a variable that is not set, so a null here means absent, not empty.
const nlohmann::json NONE = nullptr;

// A packaged backend without a chosen camera still gets index "0" in QUELZO_BACKEND_CAMERA_INDEX,
// while CAMERA_INDEX stays unset. In the tree only CAMERA_INDEX carries the choice.
INSTANTIATE_TEST_SUITE_P(
    Launcher, BackendStart,
    ::testing::Values(
        StartCase{"PackagedWithoutCamera", true, std::nullopt,
                  {{"CAMERA_INDEX", NONE}, {"QUELZO_BACKEND_CAMERA_INDEX", "0"}, {"QUELZO_BACKEND_BUILD_ENV", "staging"}},
                  false},
        StartCase{"PackagedWithCamera", true, 2,
                  {{"CAMERA_INDEX", "2"}, {"QUELZO_BACKEND_CAMERA_INDEX", "2"}, {"QUELZO_BACKEND_BUILD_ENV", "staging"}},
                  false},
        StartCase{"TreeWithoutCamera", false, std::nullopt,
                  {{"CAMERA_INDEX", NONE}, {"QUELZO_BACKEND_CAMERA_INDEX", NONE}, {"QUELZO_BACKEND_BUILD_ENV", NONE},
                   {"QUELZO_BACKEND_BUNDLE_DIR", NONE}},
                  true},
        StartCase{"TreeWithCamera", false, 2,
                  {{"CAMERA_INDEX", "2"}, {"QUELZO_BACKEND_CAMERA_INDEX", NONE}, {"QUELZO_BACKEND_BUILD_ENV", NONE},
                   {"QUELZO_BACKEND_BUNDLE_DIR", NONE}},
                  true}),
    [](const auto& info) { return info.param.name; });

TEST_F(ProcessManagerTest, ABackendThatFloodsItsOutputStillStartsAndAnswers) {
  // The value is 4194304 bytes, written to each of the two streams before the script starts to
  // serve. If the output went to a pipe that nobody read, the script would block in its write and
  // never answer.
  options_.environment["FAKE_BACKEND_NOISE"] = std::to_string(4 << 20);  // far beyond any pipe buffer
  ProcessManager manager(config_, options_);
  LogCapture capture("launcher");
  manager.start_backend();
  EXPECT_TRUE(capture.contains(spdlog::level::info, "Backend ready at http://127.0.0.1:" + std::to_string(config_.backend_port)));
}

TEST_F(ProcessManagerTest, ReadinessIsPolledUntilTheBackendAnswers) {
  // The script sleeps this long before it opens its port, so early polls must fail and be logged
  // before one succeeds.
  options_.environment["FAKE_BACKEND_DELAY"] = "1.2";
  ProcessManager manager(config_, options_);
  LogCapture capture("launcher");
  manager.start_backend();
  EXPECT_GE(capture.count_prefix(spdlog::level::debug, "Backend not ready yet: "), 1u);
  EXPECT_TRUE(capture.contains(spdlog::level::info, "Backend ready at http://127.0.0.1:" + std::to_string(config_.backend_port)));
}

// The manager starts no backend here; it only polls the port. First a server answers each poll
// with 503, then nothing listens, and in both cases the wait must run out and return false.
TEST_F(ProcessManagerTest, ErrorAnswersAndSilenceAreNotReadinessButOnlyLogged) {
  httplib::Server server;
  server.Get("/api/status", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  ASSERT_TRUE(server.bind_to_port("127.0.0.1", config_.backend_port));
  // Serving blocks until stop is called, so it needs a thread of its own.
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  ProcessManager manager(config_, options_);
  {
    // The block ends this capture before the second one begins, so the 503 lines cannot count in
    // the later checks.
    LogCapture capture("launcher");
    EXPECT_FALSE(manager.wait_for_backend(1.2s));
    EXPECT_TRUE(capture.contains(spdlog::level::debug, "Backend not ready yet: HTTP 503"));
    EXPECT_TRUE(capture.contains(spdlog::level::warn, "Backend didn't respond in time, but continuing..."));
  }
  server.stop();
  // The thread must be joined before it is destroyed, and once it is, no answer can reach the
  // second wait.
  serving.join();
  LogCapture capture("launcher");
  EXPECT_FALSE(manager.wait_for_backend(0.6s));
  // Without a server there is no status to report, so the lines must give another reason than an
  // HTTP code.
  EXPECT_EQ(capture.count_prefix(spdlog::level::debug, "Backend not ready yet: HTTP"), 0u);
  EXPECT_GE(capture.count_prefix(spdlog::level::debug, "Backend not ready yet: "), 1u);
}

TEST_F(ProcessManagerTest, RefusedStartsStartNothing) {
  const std::string http = std::to_string(config_.backend_port);
  const std::string ws = std::to_string(config_.websocket_port);
  // Each case changes copies of the settings or has ports held, and names the exact error that
  // must come of it.
  struct Case {
    std::string name;
    std::function<void(AppConfig&, ProcessManagerOptions&)> setup;
    bool hold_http = false;
    bool hold_ws = false;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"negative camera", [](AppConfig& c, auto&) { c.camera_index = -1; }, false, false,
       "Camera index must be non-negative"},
      {"http port", [](auto&, auto&) {}, true, false,
       "Port " + http + " (HTTP) is already in use. Choose another with QUELZO_HTTP_PORT=<port>."},
      {"ws port", [](auto&, auto&) {}, false, true,
       "Port " + ws + " (WebSocket) is already in use. Choose another with QUELZO_WS_PORT=<port>."},
      {"both ports", [](auto&, auto&) {}, true, true,
       "Ports " + http + " (HTTP) and " + ws +
           " (WebSocket) are already in use. Choose others with QUELZO_HTTP_PORT=<port> and QUELZO_WS_PORT=<port>."},
      {"missing executable", [&](auto&, ProcessManagerOptions& o) { o.layout.executable = tmp_.path() / "gone"; },
       false, false, "Backend executable not found: " + (tmp_.path() / "gone").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfig config = config_;
    ProcessManagerOptions options = options_;
    // The changes go to copies, so one case's bad camera index or missing executable does not
    // reach the next.
    c.setup(config, options);
    // Empty unless the case asks for a holder. They are destroyed at the end of each round, so a
    // port held in one case is free again in the next.
    std::optional<PortHolder> http_holder, ws_holder;
    if (c.hold_http) http_holder.emplace(config.backend_port);
    if (c.hold_ws) ws_holder.emplace(config.websocket_port);
    ProcessManager manager(config, options);
    LogCapture capture("launcher");
    try {
      manager.start_backend();
      // Reports the failure without throwing, so the checks after the handler still run for this
      // case.
      ADD_FAILURE() << "started";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_EQ(manager.backend_process(), nullptr);
    // The fake backend writes its record as soon as it runs, so a missing file shows that it was
    // not launched.
    EXPECT_FALSE(fs::exists(record()));
    // Only the case with index -1 sets a camera, so the others skip this message.
    if (config.camera_index) {
      EXPECT_TRUE(capture.contains(spdlog::level::err, "Invalid camera index: -1 - Camera index must be non-negative"));
    }
  }
}

TEST_F(ProcessManagerTest, StopAllStopsTheBackendTreeOnceAndRefusesLaterStarts) {
  ProcessManager manager(config_, options_);
  manager.start_backend();
  // Copied out while the process object exists; after stop_all the manager returns null for it.
  const ProcessRef backend = manager.backend_process()->ref();
  LogCapture capture("launcher");
  manager.stop_all();
  EXPECT_FALSE(is_alive(backend));
  EXPECT_EQ(manager.backend_process(), nullptr);
  manager.stop_all();
  // Two calls to stop_all but one message: the second finds no backend left to stop.
  EXPECT_EQ(capture.count(spdlog::level::info, "Stopping backend..."), 1u);
  EXPECT_THROW(manager.start_backend(), std::runtime_error);
}

// The front end's tools, played by the shell: an installation that leaves the dev-server binary, a server that
// listens on the port it is given (the last argument, $0 of the script).
constexpr const char* FAKE_INSTALL = "mkdir -p node_modules/.bin && touch node_modules/.bin/vite && echo >> installs";
// The manager adds the port after the configured words, and the shell takes the first word after
// its script as $0. With exec the server keeps the shell's pid, so the manager's reference is to
// the server itself.
constexpr const char* FAKE_DEV_SERVER = "echo \"$0\" > port; exec python3 -m http.server --bind 127.0.0.1 \"$0\"";

// Adds front-end tools played by the shell, dev mode and a free front-end port. The source folder
// is left out on purpose: a test that needs one calls add_sources.
class FrontEndStart : public ProcessManagerTest {
 protected:
  FrontEndStart() {
    options_.frontend_install = {"sh", "-c", FAKE_INSTALL};
    options_.frontend_dev_server = {"sh", "-c", FAKE_DEV_SERVER};
    // An upper limit for the server to answer, generous because an interpreter has to start first.
    options_.frontend_startup_wait = 20s;
    config_.mode = "dev";
    config_.frontend_port = testing::backend_ports().first;
  }

  fs::path frontend() const { return root() / "frontend"; }
  void add_sources() {
    fs::create_directories(frontend());
    std::ofstream(frontend() / "package.json") << "{}";
  }
  // Each installation appends one line to the file, so the newlines give the number of runs.
  // Without the file the stream is empty and the count is 0.
  std::size_t installs() const {
    std::ifstream in(frontend() / "installs");
    return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  }
};

TEST_F(FrontEndStart, TheServerRunsOnlyInDevModeOfATreeWithItsSources) {
  {
    ProcessManagerOptions packaged = options_;
    // The mode is still dev, so it is the packaged layout alone that prevents the server.
    packaged.layout.packaged = true;
    ProcessManager manager(config_, packaged);
    LogCapture capture("launcher");
    EXPECT_FALSE(manager.start_frontend());
    EXPECT_TRUE(capture.contains(spdlog::level::info, "Frontend served by backend (production build)"));
    EXPECT_EQ(manager.frontend_process(), nullptr);
  }
  {
    // This step has to come before add_sources, as it depends on the folder being absent.
    ProcessManager manager(config_, options_);
    LogCapture capture("launcher");
    EXPECT_FALSE(manager.start_frontend());  // no sources
    EXPECT_EQ(capture.count_prefix(spdlog::level::warn, "No front-end sources in "), 1u);
    EXPECT_EQ(manager.frontend_process(), nullptr);
  }
  add_sources();
  {
    // The sources are present from here on, so only the mode can be the reason for the refusal.
    AppConfig prod = config_;
    prod.mode = "prod";
    ProcessManager manager(prod, options_);
    EXPECT_FALSE(manager.start_frontend());
    EXPECT_EQ(manager.frontend_process(), nullptr);
  }
  ProcessManager manager(config_, options_);
  LogCapture capture("launcher");
  ASSERT_TRUE(manager.start_frontend());
  EXPECT_EQ(installs(), 1u);
  ASSERT_NE(manager.frontend_process(), nullptr);
  // A connection to the port must succeed, so the log's claim of readiness is not taken on its
  // word.
  EXPECT_TRUE(port_answers(config_.frontend_port));
  EXPECT_TRUE(capture.contains(spdlog::level::info, "Installing frontend dependencies..."));
  EXPECT_TRUE(capture.contains(spdlog::level::info, "Frontend ready at " + config_.url()));
  const ProcessRef server = manager.frontend_process()->ref();
  manager.stop_all();
  EXPECT_FALSE(is_alive(server));
  EXPECT_TRUE(capture.contains(spdlog::level::info, "frontend stopped"));
}

TEST_F(FrontEndStart, AnInstallationWithoutTheDevServerIsInstalledAgainAndACompleteOneIsNot) {
  add_sources();
  // The folder is there but lacks the dev-server binary, so its mere presence must not pass for a
  // finished installation.
  fs::create_directories(frontend() / "node_modules" / "some-package");  // an install that was interrupted
  {
    // The block ends the first manager before the second one needs the same port.
    ProcessManager manager(config_, options_);
    ASSERT_TRUE(manager.start_frontend());
  }
  EXPECT_EQ(installs(), 1u);
  ProcessManager manager(config_, options_);
  LogCapture capture("launcher");
  ASSERT_TRUE(manager.start_frontend());
  // Still 1: the first start left the binary in place, so the second goes straight to the server.
  EXPECT_EQ(installs(), 1u);
  EXPECT_FALSE(capture.contains(spdlog::level::info, "Installing frontend dependencies..."));
}

struct FailedServerCase {
  std::string name;
  std::string server;   // the dev server's script
  bool hold_port;       // another program listens on the port already
  std::string error;    // the start of the line that says why
};

// Takes the front-end set-up from one base and the case from the other, so the cases share the
// fake installation and differ only in the server and the port.
class FrontEndFailure : public FrontEndStart, public ::testing::WithParamInterface<FailedServerCase> {};

TEST_P(FrontEndFailure, IsReportedNeverCalledReadyAndLeavesNoServer) {
  const auto& c = GetParam();
  add_sources();
  options_.frontend_dev_server = {"sh", "-c", c.server};
  // Bounds the case whose server never listens: its sleep of 300 seconds far outlasts this wait.
  options_.frontend_startup_wait = 1s;
  std::optional<PortHolder> holder;
  // Held before the start, so the port already accepts connections. A check that only tried to
  // connect would take this other program for the dev server.
  if (c.hold_port) holder.emplace(config_.frontend_port);
  ProcessManager manager(config_, options_);
  LogCapture capture("launcher");
  EXPECT_FALSE(manager.start_frontend());
  EXPECT_EQ(capture.count_prefix(spdlog::level::err, c.error), 1u);
  EXPECT_EQ(capture.count_prefix(spdlog::level::info, "Frontend ready at"), 0u);
  // Null in all cases, so a server that was started but did not become ready is not kept.
  EXPECT_EQ(manager.frontend_process(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, FrontEndFailure,
    ::testing::Values(FailedServerCase{"EndsAtOnce", "exit 1", false, "Frontend dev server ended with status 1"},
                      FailedServerCase{"NeverListens", "exec sleep 300", false,
                                       "Frontend dev server did not answer on port"},
                      FailedServerCase{"PortHeldByAnotherProgram", FAKE_DEV_SERVER, true, "Port "}),
    [](const auto& info) { return info.param.name; });

// A dev server that fails makes start_frontend return false, but a failed installation throws, and
// no server may be started after it.
TEST_F(FrontEndStart, AFailedInstallationIsRaised) {
  add_sources();
  options_.frontend_install = {"sh", "-c", "exit 3"};
  ProcessManager manager(config_, options_);
  EXPECT_THROW(manager.start_frontend(), std::runtime_error);
  EXPECT_EQ(manager.frontend_process(), nullptr);
}

TEST_F(FrontEndStart, StoppingDuringTheInstallationStopsIt) {
  add_sources();
  // The shell writes its own pid and exec keeps it, so the file names the very process that goes
  // on sleeping.
  options_.frontend_install = {"sh", "-c", "echo $$ > install.pid; exec sleep 300"};
  ProcessManager manager(config_, options_);
  // The start blocks until the installation ends, so it runs on a second thread while this one
  // stops the manager. The expected exception is checked there, as it cannot leave that thread.
  std::thread start([&] { EXPECT_THROW(manager.start_frontend(), std::runtime_error); });
  std::optional<ProcessRef> install;
  // Reading fails while the file is missing or still empty, and the poll then tries again. Going
  // on only with a reference ensures that the installation really was running when it was stopped.
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(frontend() / "install.pid");
    pid_t pid = 0;
    if (in >> pid) install = find_process(pid);
    return install.has_value();
  }));
  manager.stop_all();
  // The start must have returned before the manager is examined, and the thread must be joined
  // before it goes out of scope.
  start.join();
  EXPECT_FALSE(is_alive(*install));
  EXPECT_EQ(manager.frontend_process(), nullptr);
}

}  // namespace
}  // namespace quelzo::launcher
