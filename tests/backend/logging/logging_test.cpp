// Log lines as written: the level names, and client texts inside messages shown on the line they belong to.
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "quelzo/logging/logging.hpp"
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

TEST(LogFile, EveryMessageIsOneLineWhateverTextItCarries) {
  support::TempDir tmp;
  const auto file = tmp.path() / "backend.log";
  setup_logging({.file = file, .console = false});
  auto log = get_logger("adapters.routes.test");
  log->info("Activating profile {}", "p1\n2026-01-01 00:00:00.000 - backend.main - INFO - Shutting down...\0\x1b[2J"s);
  log->warn("Plain {} stays", "text");
  flush_all();
  setup_logging({});

  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(
      " - adapters.routes.test - INFO - Activating profile p1\\n2026-01-01 00:00:00.000 - backend.main - INFO - "
      "Shutting down...\\x00\\x1b[2J"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" - adapters.routes.test - WARNING - Plain text stays")) << lines[1];
}

}  // namespace
}  // namespace quelzo::logging
