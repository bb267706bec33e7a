/*
 * Checks the text helpers of the recording service against tables of inputs and expected results:
 * the UTC time text, the file names of a round and the test for a plain directory name.
 */
#include <gtest/gtest.h>

#include "quelzo/application/recording_service.hpp"

namespace quelzo::application {
namespace {

TEST(RecordingTimeText, UtcWithMicrosecondsAndOffset) {
  struct Case {
    std::int64_t unix_ns;
    const char* text;
  };
  // The inputs are nanoseconds since the epoch. A remainder of 1'000 ns prints as .000001, while
  // 999 ns is cut off, not rounded up, and leaves no fraction.
  for (const Case& c : {
           Case{1'740'837'909'123'456'000, "2025-03-01T14:05:09.123456+00:00"},
           Case{1'740'837'909'000'000'000, "2025-03-01T14:05:09+00:00"},       // no fraction when it is zero
           Case{1'740'837'909'000'000'999, "2025-03-01T14:05:09+00:00"},       // below a microsecond
           Case{1'740'837'909'000'001'000, "2025-03-01T14:05:09.000001+00:00"},
           Case{0, "1970-01-01T00:00:00+00:00"},
       }) {
    EXPECT_EQ(recording_time_text(c.unix_ns), c.text) << c.unix_ns;
  }
}

TEST(RecordingNames, RoundFilesHaveAtLeastTwoDigits) {
  struct Case {
    int round;
    const char* video;
    const char* metadata;
  };
  for (const Case& c : {Case{1, "round_01.avi", "round_01_metadata.json"}, Case{3, "round_03.avi", "round_03_metadata.json"},
                        Case{42, "round_42.avi", "round_42_metadata.json"},
                        Case{100, "round_100.avi", "round_100_metadata.json"}}) {
    EXPECT_EQ(round_video_name(c.round), c.video);
    EXPECT_EQ(round_metadata_name(c.round), c.metadata);
  }
}

TEST(RecordingNames, OnlyPlainDirectoryNames) {
  struct Case {
    std::string name;
    bool plain;
  };
  // "..x" passes because only the exact names "." and ".." are refused, not leading dots. The last
  // case gives its length, 4, since a string built from the literal alone would stop at the NUL
  // and test the accepted name "m1".
  for (const Case& c : {Case{"m1", true}, Case{"3f2b9c1e-0d4a-4c8e-9f1a-2b3c4d5e6f70", true}, Case{"..x", true},
                        Case{"", false}, Case{".", false}, Case{"..", false}, Case{"a/b", false}, Case{"/etc", false},
                        Case{"a\\b", false}, Case{"../m1", false}, Case{std::string("m1\0x", 4), false}}) {
    EXPECT_EQ(is_plain_directory_name(c.name), c.plain) << c.name;
  }
}

}  // namespace
}  // namespace quelzo::application
