#include "quelzo/logging/logging.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/temp_dir.hpp"

namespace quelzo::logging {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class LogFile : public ::testing::Test {
 protected:
  ~LogFile() override { setup_logging({.file = std::nullopt, .console = true}); }
  support::TempDir tmp_;
};

TEST_F(LogFile, RotatesPastItsSizeKeepingTheNewestFilesWithinTheirBound) {
  constexpr std::size_t MAX_BYTES = 4096;
  const fs::path file = tmp_.path() / "backend.log";
  setup_logging({.file = file, .console = false, .max_file_bytes = MAX_BYTES, .max_old_files = 2});
  const auto log = get_logger("tests.logging");
  const std::string padding(100, 'x');
  for (int i = 0; i < 1000; ++i) log->info("line {} {}", i, padding);
  flush_all();

  EXPECT_TRUE(fs::exists(tmp_.path() / "backend.1.log"));
  EXPECT_TRUE(fs::exists(tmp_.path() / "backend.2.log"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "backend.3.log"));
  for (const char* name : {"backend.log", "backend.1.log", "backend.2.log"})
    EXPECT_LE(fs::file_size(tmp_.path() / name), MAX_BYTES) << name;
  EXPECT_NE(read_text(file).find("line 999 "), std::string::npos);  // the newest line is in the current file
}

TEST_F(LogFile, AFolderThatVanishesWhileRunningNeitherStopsNorBreaksLogging) {
  const fs::path dir = tmp_.path() / "logs";
  fs::create_directories(dir);
  setup_logging({.file = dir / "backend.log", .console = false, .max_file_bytes = 1024, .max_old_files = 2});
  const auto log = get_logger("tests.logging");
  fs::remove_all(dir);
  for (int i = 0; i < 200; ++i) log->info("after the folder went {}", i);  // rotations fail, logging goes on
  flush_all();
  fs::create_directories(dir);
  setup_logging({.file = dir / "backend.log", .console = false});
  log->info("back");
  flush_all();
  EXPECT_NE(read_text(dir / "backend.log").find("back"), std::string::npos);
}

}  // namespace
}  // namespace quelzo::logging
