/*
 * Checks how the text of a Range header becomes a byte range for a file of known size: one
 * well-formed range gives inclusive first and last positions, one that reaches no byte is
 * unsatisfiable, and a default ByteRange stands for the whole file.
 */
#include "quelzo/adapters/file_answers.hpp"

#include <gtest/gtest.h>

namespace quelzo::adapters {
namespace {

using Kind = ByteRange::Kind;

TEST(ByteRanges, OneRangeOfBytesIsServedInPartAnythingElseWhole) {
  struct Case {
    const char* header;
    ByteRange range;
  };
  const Case cases[] = {
      {"", {}},
      {"bytes=0-", {Kind::PART, 0, 999}},
      {"bytes=0-0", {Kind::PART, 0, 0}},
      {"bytes=100-199", {Kind::PART, 100, 199}},
      {"bytes=900-5000", {Kind::PART, 900, 999}},  // cut at the end
      {"bytes=-10", {Kind::PART, 990, 999}},       // the last ten
      {"bytes=-5000", {Kind::PART, 0, 999}},
      {"bytes=1000-", {Kind::UNSATISFIABLE, 0, 0}},
      {"bytes=-0", {Kind::UNSATISFIABLE, 0, 0}},
      {"bytes=5-4", {}},  // not well formed: the whole file
      {"bytes=0-1,5-6", {}},
      {"bytes=a-b", {}},
      {"bytes=-", {}},
      {"bytes= 1-2", {}},
      {"items=0-1", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_byte_range(c.header, 1000), c.range) << c.header;
  // An empty file has no byte 0, so even forms that fit other files cannot be met.
  EXPECT_EQ(parse_byte_range("bytes=0-", 0).kind, Kind::UNSATISFIABLE);
  EXPECT_EQ(parse_byte_range("bytes=-1", 0).kind, Kind::UNSATISFIABLE);
}

}  // namespace
}  // namespace quelzo::adapters
