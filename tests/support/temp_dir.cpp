#include "support/temp_dir.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace quelzo::support {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "quelzo-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (previous_)
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

namespace {

bool can_listen_on(int port) {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);  // the backend listens on every interface
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool free = ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(sock);
  return free;
}

}  // namespace

int free_loopback_port() {
  // Below the kernel's ephemeral range, where the tests' own outgoing connections take their ports, and in a slice of
  // its own for each test process, so that tests started side by side never pick the same port.
  constexpr int FIRST = 10000;
  constexpr int SLICE = 16;
  constexpr int SLICES = (32768 - FIRST) / SLICE;
  static std::atomic<int> next{0};
  const int slice = static_cast<int>(::getpid()) % SLICES;
  for (int attempt = 0; attempt < SLICES * SLICE; ++attempt) {
    const int offset = next.fetch_add(1);
    const int port = FIRST + (slice * SLICE + offset) % (SLICES * SLICE);
    if (can_listen_on(port)) return port;
  }
  throw std::runtime_error("no free loopback port");
}

}  // namespace quelzo::support
