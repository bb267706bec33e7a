// quelzo-fake-cloud as the front end's browser tests and the demo run it: started with a port and accounts, a
// profile signs in by password and through the browser flow, and it ends cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include "quelzo/application/remote_auth.hpp"
#include "quelzo/infrastructure/online_service_client.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program; it is handed to posix_spawn so the child inherits
// the test's environment.
extern char** environ;

namespace {
using namespace std::chrono_literals;
using namespace quelzo;

// Opens the address the way a browser does, following the fake sign-in page to the desktop's callback.
class Browser final : public application::BrowserOpener {
 public:
  // The request runs on its own thread, so open returns at once and the caller is free to serve
  // the callback that this request ends in.
  void open(const std::string& url) override {
    done = std::async(std::launch::async, [url] {
      const auto path_start = url.find('/', url.find("://") + 3);
      httplib::Client client(url.substr(0, path_start));
      client.set_follow_location(true);
      // Only a failed connection is retried, up to 200 times with 10 ms pauses; any HTTP response
      // ends the loop, whatever its status.
      for (int attempt = 0; attempt < 200; ++attempt) {
        if (client.Get(url.substr(path_start))) return;
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  std::future<void> done;
};

TEST(FakeCloudProgram, LinksAProfileByPasswordAndByBrowserAndStopsOnSigterm) {
  const int port = support::free_loopback_port();
  const std::string program = std::string(QUELZO_BIN_DIR) + "/quelzo-fake-cloud";
  std::vector<std::string> args = {program, "--port", std::to_string(port), "--account",
                                   "ann@example.com:secret:remote-ann"};
  // The pointers refer into the strings of args, which must stay unchanged until the spawn; the
  // list ends with a null pointer.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  FILE* output = ::fdopen(out[0], "r");
  char line[256] = {};
  // Waits for the program's first line, which shows that it is up before the first request. With
  // the parent's write end closed, a child that dies early gives end of file here instead of a
  // hang.
  ASSERT_NE(std::fgets(line, sizeof(line), output), nullptr);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(std::string(line), "Fake online service listening on " + url + "\n");

  auto browser = std::make_shared<Browser>();
  application::RemoteAuthManager auth({std::make_shared<infrastructure::HttpOnlineService>(),
                                       std::make_shared<infrastructure::HttpCallbackListener>(), browser},
                                      {.backend_url = url, .oauth_url = url});
  const auto by_password = auth.login_with_password("ann@example.com", "secret");
  ASSERT_TRUE(by_password) << by_password.error();
  EXPECT_EQ(by_password->remote_user_id, "remote-ann");
  EXPECT_TRUE(auth.activate_profile("p1", by_password->access_token, "ann@example.com").is_connected);

  const auto by_browser = auth.login_with_google(support::free_loopback_port());
  ASSERT_TRUE(by_browser) << by_browser.error();
  EXPECT_EQ(by_browser->remote_user_id, "remote-ann");
  EXPECT_EQ(by_browser->email, "ann@example.com");
  // Lets the browser thread finish its last request before the server is stopped.
  browser->done.wait();

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Death by the signal itself would make WIFEXITED false, so this shows that the program handled
  // SIGTERM and returned.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::fclose(output);
}

}  // namespace
