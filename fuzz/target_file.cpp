// The stored target file, whatever it holds: a configuration or absent (with its reason logged), never a crash.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "quelzo/infrastructure/target_store.hpp"
#include "quelzo/logging/logging.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quelzo::logging::setup_logging({.file = std::nullopt, .console = false});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("quelzo-fuzz-target-" + std::to_string(::getpid()) + ".json");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)quelzo::infrastructure::load_target_config(file);
  return 0;
}
