// The fake online service on its own, for the front end's browser tests and the demo:
//   quelzo-fake-cloud [--port N] [--host H] [--account email:password[:id]]...
// It prints its address on one line and serves until SIGINT or SIGTERM.
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "support/fake_online_service.hpp"

int main(int argc, char** argv) {
  int port = 0;
  std::string host = "127.0.0.1";
  std::vector<quelzo::support::FakeAccount> accounts;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "missing value after " << arg << "\n";
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--port") {
      port = std::stoi(value);
    } else if (arg == "--host") {
      host = value;
    } else if (arg == "--account") {
      const auto first = value.find(':');
      if (first == std::string::npos) {
        std::cerr << "an account is email:password[:id]\n";
        return 2;
      }
      const auto second = value.find(':', first + 1);
      accounts.push_back(
          {second == std::string::npos ? "" : value.substr(second + 1), value.substr(0, first),
           value.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1)});
    } else {
      std::cerr << "unknown option " << arg << "\n";
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's threads start, so they inherit it
  try {
    quelzo::support::FakeOnlineService service(accounts, port, host);
    std::cout << "Fake online service listening on " << service.url() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
