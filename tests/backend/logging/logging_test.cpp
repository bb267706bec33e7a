// Log lines as written: the level names, client texts inside messages shown on the line they belong to, rotation.
#include "quelzo/logging/logging.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "support/temp_dir.hpp"

namespace quelzo::logging {
namespace {
using namespace std::string_literals;

TEST(VisibleText, ShowsControlCharactersAndLeavesOtherTextAsItIs) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"Shot detected at (320, 180) - score 10", "Shot detected at (320, 180) - score 10"},
      {"Éloïse ✓ C:\\Users\\ada \"quoted\"", "Éloïse ✓ C:\\Users\\ada \"quoted\""},
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {"nul\0byte"s, "nul\\x00byte"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"bell\a del\x7f", "bell\\x07 del\\x7f"},
      {"csi\xc2\x9b" "2J next\xc2\x85", "csi\\u009b2J next\\u0085"},
      {"no-break\xc2\xa0space, cut \xc2", "no-break\xc2\xa0space, cut \xc2"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(visible_text(c.text), c.shown);
  }
}

TEST(LogLine, EveryMessageIsOneLineWhateverTextItCarries) {
  support::TempDir tmp;
  const auto file = tmp.path() / "backend.log";
  setup_logging({.file = file, .console = false});
  auto log = get_logger("adapters.routes.test");
  // The s suffix makes a std::string that keeps the NUL; as a plain char pointer the text would
  // end there and the ESC sequence behind it would go untested.
  log->info("Activating profile {}", "p1\n2026-01-01 00:00:00.000 - backend.main - INFO - Shutting down...\0\x1b[2J"s);
  log->warn("Plain {} stays", "text");
  // The file is read back through a separate stream, which cannot see lines still held in the
  // logger's buffer.
  flush_all();
  setup_logging({});

  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // An unescaped line feed in the profile text would give three lines. ASSERT stops the test here,
  // since the checks below index both entries.
  ASSERT_EQ(lines.size(), 2u);
  // Comparing only the end leaves out the timestamp, which differs from run to run.
  EXPECT_TRUE(lines[0].ends_with(
      " - adapters.routes.test - INFO - Activating profile p1\\n2026-01-01 00:00:00.000 - backend.main - INFO - "
      "Shutting down...\\x00\\x1b[2J"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" - adapters.routes.test - WARNING - Plain text stays")) << lines[1];
}

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a search in it fails instead of
// throwing.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class LogFile : public ::testing::Test {
 protected:
  // The destructor body runs before tmp_ is destroyed, so logging has left the file by the time
  // its folder is deleted.
  ~LogFile() override { setup_logging({.file = std::nullopt, .console = true}); }
  support::TempDir tmp_;
};

TEST_F(LogFile, RotatesPastItsSizeKeepingTheNewestFilesWithinTheirBound) {
  constexpr std::size_t MAX_BYTES = 4096;
  const fs::path file = tmp_.path() / "backend.log";
  setup_logging({.file = file, .console = false, .max_file_bytes = MAX_BYTES, .max_old_files = 2});
  const auto log = get_logger("tests.logging");
  const std::string padding(100, 'x');
  // A thousand lines of over 100 characters make more than 100 KB, while three files of 4096 bytes
  // hold 12 KB, so rotation has to happen many times and drop old files.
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
  // 200 messages of at least 23 characters exceed 1024 bytes several times over, so rotation is
  // attempted while the folder is missing.
  setup_logging({.file = dir / "backend.log", .console = false, .max_file_bytes = 1024, .max_old_files = 2});
  const auto log = get_logger("tests.logging");
  fs::remove_all(dir);
  for (int i = 0; i < 200; ++i) log->info("after the folder went {}", i);  // rotations fail, logging goes on
  flush_all();
  fs::create_directories(dir);
  setup_logging({.file = dir / "backend.log", .console = false});
  // The logger was fetched before the second setup and is used again here: a held logger has to
  // follow the new configuration.
  log->info("back");
  flush_all();
  EXPECT_NE(read_text(dir / "backend.log").find("back"), std::string::npos);
}

}  // namespace
}  // namespace quelzo::logging
