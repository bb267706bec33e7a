#pragma once
// A fresh directory removed at the end of the test, and an environment variable set for one scope.
#include <filesystem>
#include <optional>
#include <string>

namespace quelzo::support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);  // absent value: unset
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A TCP port that nothing listens on right now, on any interface.
int free_loopback_port();

}  // namespace quelzo::support
