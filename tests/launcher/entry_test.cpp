// The real executable in the packaged layout (bin/quelzo beside share/quelzo) with a temporary home, started
// as a user would start it.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "fake_backend.hpp"
#include "quelzo/launcher/process.hpp"
#include "support/temp_dir.hpp"

namespace quelzo::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that does not exist reads as empty text, so callers can poll for output before the
// launcher has created it.
std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Builds a throwaway installation with its own home, working folder and ports, and runs the
// launcher inside it. A test calls start once, then waits for output or for the exit, and reads
// the captured streams and log files.
class PackagedLauncher {
 public:
  PackagedLauncher() {
    std::tie(http_port_, ws_port_) = testing::backend_ports();
    fs::create_directories(package() / "bin");
    fs::create_directories(resources());
    fs::create_directories(home());
    fs::create_directories(work());
    std::error_code ec;
    // A hard link avoids copying the executable but cannot cross file systems. The error code
    // overload reports that without throwing, and the copy then takes its place.
    fs::create_hard_link(fs::path(QUELZO_BIN_DIR) / "quelzo", package() / "bin" / "quelzo", ec);
    if (ec) fs::copy_file(fs::path(QUELZO_BIN_DIR) / "quelzo", package() / "bin" / "quelzo");
    std::ofstream(resources() / "build_config.json") << R"({"env": "prod", "build_date": "2026-12-01"})";
    std::ofstream(resources() / "VERSION") << "1.4.0\n";
  }
  // Reached with the launcher still running when a fatal check ends a test early. The pointer is
  // null if start was never called.
  ~PackagedLauncher() {
    if (process_ && process_->running()) process_->kill();
  }

  void start(const std::vector<std::string>& arguments, std::optional<std::string> display = std::nullopt) {
    Environment environment = current_environment();
    // Values from the environment the tests run in would change the outcome, so they are removed
    // first. DISPLAY comes back only when the case asks for one.
    for (const char* name : {"DISPLAY", "CAMERA_INDEX", "QUELZO_BACKEND_CAMERA_INDEX", "QUELZO_BACKEND_BUILD_ENV",
                             "QUELZO_BACKEND_BUNDLE_DIR", "QUELZO_VIDEO_PACE"})
      environment.erase(name);
    if (display) environment["DISPLAY"] = *display;
    environment["HOME"] = home().string();
    environment["XDG_DATA_HOME"] = (home() / "data").string();
    environment["QUELZO_VIDEO_SOURCE"] = "simulator";
    environment["QUELZO_HTTP_PORT"] = std::to_string(http_port_);
    environment["QUELZO_WS_PORT"] = std::to_string(ws_port_);
    // The shell takes the program as $0 and the later words as its arguments. Because of exec the
    // launcher replaces the shell and keeps its pid, so a signal sent to that pid reaches the
    // launcher itself. The two output files are relative to the working folder.
    std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" >stdout.txt 2>stderr.txt",
                                     (package() / "bin" / "quelzo").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    process_ = ChildProcess::spawn({.argv = argv, .environment = environment, .working_dir = work()});
  }

  bool wait_for_output(const std::string& text, std::chrono::seconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (err().find(text) != std::string::npos) return true;
      // The text may have been written between the search above and the exit, so the output is
      // searched once more before giving up.
      if (!process_->running()) return err().find(text) != std::string::npos;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Stops waiting at the timeout, and the caller learns the outcome from the status, whatever it
  // is by then.
  std::optional<int> wait_exit(std::chrono::seconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (process_->running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return process_->exit_status();
  }

  // Valid only after start, since the pointer is null until then.
  ChildProcess& process() { return *process_; }
  fs::path package() const { return tmp_.path() / "pkg"; }
  fs::path resources() const { return package() / "share" / "quelzo"; }
  fs::path home() const { return tmp_.path() / "home"; }
  fs::path work() const { return tmp_.path() / "work"; }
  std::string out() const { return read_text(work() / "stdout.txt"); }
  std::string err() const { return read_text(work() / "stderr.txt"); }
  int http_port() const { return http_port_; }

 private:
  // Declared first and so destroyed last: the folder outlives the process object that works in it.
  support::TempDir tmp_;
  int http_port_;
  int ws_port_;
  std::unique_ptr<ChildProcess> process_;
};

struct StopCase {
  std::string name;
  std::vector<std::string> arguments;
  std::optional<std::string> display;
  int signo;
};

class ConsoleMode : public ::testing::TestWithParam<StopCase> {};

TEST_P(ConsoleMode, ServesUntilAStopSignalThenLeavesNoProcessOfTheTree) {
  const auto& c = GetParam();
  PackagedLauncher launcher;
  launcher.start(c.arguments, c.display);
  // This line of output is the sign that the server can be asked; a request sent earlier could
  // meet a closed port.
  ASSERT_TRUE(launcher.wait_for_output("Appuyez sur Ctrl+C pour arrêter le serveur")) << launcher.err();

  httplib::Client client("127.0.0.1", launcher.http_port());
  const auto status = client.Get("/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  // The tree is noted while the launcher lives. Once it has ended, its surviving children have
  // another parent and could not be found from its pid.
  std::vector<ProcessRef> tree = list_descendants(launcher.process().pid());
  ASSERT_FALSE(tree.empty());
  // The simulator's first shot leaves its debug frames in the user's folder, never in the installation.
  const fs::path debug_frames = launcher.home() / ".quelzo" / "logs" / "debug_frames";
  // The existence test has to come first, because is_empty throws for a path that does not exist.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!(fs::exists(debug_frames) && !fs::is_empty(debug_frames)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::exists(debug_frames) && !fs::is_empty(debug_frames));

  ::kill(launcher.process().pid(), c.signo);
  // A stop by signal counts as a normal end, so the status must be 0 and not that of a process
  // killed by the signal.
  EXPECT_EQ(launcher.wait_exit(), 0);
  for (const auto& process : tree) EXPECT_FALSE(is_alive(process)) << process.pid;

  const std::string err = launcher.err();
  const fs::path log_dir = launcher.home() / ".quelzo" / "logs";
  EXPECT_NE(err.find("=== Launcher started, logging to " + (log_dir / "launcher.log").string() + " ==="), std::string::npos);
  EXPECT_NE(err.find("Mode: PROD"), std::string::npos);
  EXPECT_NE(err.find("Port: " + std::to_string(launcher.http_port())), std::string::npos);
  EXPECT_NE(err.find("Received signal " + std::to_string(c.signo) + ", shutting down..."), std::string::npos);
  // Compares two truth values: the message must appear when the case has no display and must be
  // absent when it has one.
  EXPECT_EQ(err.find("No DISPLAY detected, running in headless mode") != std::string::npos, !c.display);
  EXPECT_NE(launcher.out().find("\u2588\u2588\u2588\u2588"), std::string::npos);  // the code's quiet zone
  EXPECT_NE(read_text(log_dir / "backend_debug.log").find("bundle_dir=" + launcher.resources().string()),
            std::string::npos);
  EXPECT_NE(read_text(log_dir / "launcher.log").find(" - launcher - INFO - backend stopped"), std::string::npos);
  EXPECT_FALSE(fs::exists(launcher.resources() / "logs"));
}

// The signal number appears in the expected message, so the first case looks for "Received signal
// 2" and the other two for 15 and 1.
INSTANTIATE_TEST_SUITE_P(Launcher, ConsoleMode,
                         ::testing::Values(StopCase{"NoDisplayCtrlC", {}, std::nullopt, SIGINT},
                                           StopCase{"ConsoleSwitchTerm", {"--console"}, ":99", SIGTERM},
                                           StopCase{"TerminalHangUp", {"--console"}, ":99", SIGHUP}),
                         [](const auto& info) { return info.param.name; });

TEST(ConsoleMode, ATakenPortIsNamedInOneLineAndNothingIsStarted) {
  PackagedLauncher launcher;
  httplib::Server holder;
  // The port is taken before the launcher starts. The holder never serves a request, as occupying
  // the port is enough.
  ASSERT_TRUE(holder.bind_to_port("0.0.0.0", launcher.http_port()));
  launcher.start({"--headless"});
  EXPECT_EQ(launcher.wait_exit(), 1);
  std::vector<std::string> mentions;
  std::istringstream lines(launcher.err());
  for (std::string line; std::getline(lines, line);)
    if (line.find("already in use") != std::string::npos) mentions.push_back(line);
  // Fatal, because the next check reads the first element.
  ASSERT_EQ(mentions.size(), 1u) << launcher.err();
  // Only the end of the line is compared, which leaves out the changing text before the logger's
  // name.
  EXPECT_TRUE(mentions.front().ends_with(" - launcher - ERROR - Failed to start servers: Port " +
                                         std::to_string(launcher.http_port()) +
                                         " (HTTP) is already in use. Choose another with QUELZO_HTTP_PORT=<port>."))
      << mentions.front();
  // A backend would have left this log, so its absence shows that none was started.
  EXPECT_FALSE(fs::exists(launcher.home() / ".quelzo" / "logs" / "backend_debug.log"));
}

}  // namespace
}  // namespace quelzo::launcher
