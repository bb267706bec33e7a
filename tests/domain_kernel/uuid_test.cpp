/*
 * Pins how identifiers are read, written, generated and ordered. Reading accepts only the
 * 36-character hyphenated form, in either case, and writing gives lower case. The lower-case form
 * is also the only one is_canonical accepts, so an id that can be parsed is not necessarily
 * canonical. Generated ids must be version 4, distinct, and random in every bit the format leaves
 * free.
 */
#include "quelzo/domain_kernel/uuid.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "quelzo/domain_kernel/errors.hpp"

namespace quelzo::domain_kernel {
namespace {

TEST(UuidText, ParsesHyphenatedHexAndWritesItBackInLowerCase) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  const Case cases[] = {
      {"123e4567-e89b-42d3-a456-426614174000", "123e4567-e89b-42d3-a456-426614174000"},
      {"123E4567-E89B-42D3-A456-426614174000", "123e4567-e89b-42d3-a456-426614174000"},
      {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", "ffffffff-ffff-ffff-ffff-ffffffffffff"},
      // Identifiers made elsewhere need not be version 4.
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto id = Uuid::parse(c.text);
    EXPECT_EQ(id.to_string(), c.canonical);
    // Writing and reading again must lose nothing, whatever case the first text had.
    EXPECT_EQ(Uuid::parse(id.to_string()), id);
    // The constructor from a string has to agree with parse.
    EXPECT_EQ(Uuid(std::string(c.text)), id);
  }
}

TEST(UuidText, RefusesEveryOtherForm) {
  // The entry that starts with a space has the right length and its hyphens in the right places,
  // so it is refused only if every digit is checked.
  const char* bad[] = {
      "",
      "123e4567e89b42d3a456426614174000",        // no hyphens
      "{123e4567-e89b-42d3-a456-426614174000}",  // braces
      "urn:uuid:123e4567-e89b-42d3-a456-426614174000",
      "123e4567-e89b-42d3-a456-42661417400",     // one digit short
      "123e4567-e89b-42d3-a456-4266141740000",   // one digit too many
      "123e4567-e89b-42d3-a456-42661417400g",    // not hex
      "123e4567+e89b-42d3-a456-426614174000",    // wrong separator
      "123e456-7e89b-42d3-a456-426614174000",    // hyphen misplaced
      " 23e4567-e89b-42d3-a456-426614174000",
      "' OR 1=1 --------------------------",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    // The three ways to ask must agree on each text: an empty optional, a plain false and an
    // exception.
    EXPECT_FALSE(Uuid::try_parse(text).has_value());
    EXPECT_FALSE(Uuid::is_canonical(text));
    EXPECT_THROW(Uuid::parse(text), ValidationError);
  }
}

TEST(UuidText, ParseFailureNamesTheText) {
  try {
    Uuid::parse("not-a-uuid");
    FAIL() << "parse accepted bad text";
  } catch (const ValidationError& error) {
    EXPECT_STREQ(error.what(), "Invalid UUID: 'not-a-uuid'");
  }
}

TEST(UuidText, OnlyLowerCaseIsCanonical) {
  EXPECT_TRUE(Uuid::is_canonical("123e4567-e89b-42d3-a456-426614174000"));
  // parse would accept this text, but as a string it differs from what to_string writes, so a
  // plain text comparison of ids would miss it.
  EXPECT_FALSE(Uuid::is_canonical("123e4567-E89B-42d3-a456-426614174000"));
}

TEST(UuidGenerate, MakesDistinctVersion4IdentifiersInCanonicalForm) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 10000; ++i) {
    const auto id = Uuid::generate();
    ASSERT_EQ(id.version(), 4);
    // The top two bits of byte 8 hold the variant and must read 10; the mask 0xC0 drops the six
    // random bits below them.
    ASSERT_EQ(id.bytes()[8] & 0xC0, 0x80) << "variant bits of " << id;
    const auto text = id.to_string();
    ASSERT_TRUE(Uuid::is_canonical(text)) << text;
    // Index 14 is the first digit of the third group, after 8 + 1 + 4 + 1 characters, and that
    // digit shows the version.
    ASSERT_EQ(text[14], '4');
    ASSERT_TRUE(seen.insert(id).second) << "repeated " << text;
  }
}

TEST(UuidGenerate, EveryRandomBitVaries) {
  // A stuck byte (a copy slip in the generator) would show as a position that never changes.
  Uuid::Bytes seen_ones{};
  // seen_ones gathers the bits that were 1 at least once and seen_zeros those that were 0 at least
  // once; a bit that varies ends up set in both.
  Uuid::Bytes seen_zeros{};
  for (int i = 0; i < 200; ++i) {
    const auto bytes = Uuid::generate().bytes();
    for (std::size_t b = 0; b < bytes.size(); ++b) {
      seen_ones[b] |= bytes[b];
      // The complement is computed as an int, so the cast brings it back to one byte.
      seen_zeros[b] |= static_cast<std::uint8_t>(~bytes[b]);
    }
  }
  for (std::size_t b = 0; b < seen_ones.size(); ++b) {
    // The format fixes the upper half of byte 6 (version) and the top two bits of byte 8
    // (variant). They cannot vary, so they are filled in before the comparison with 0xFF.
    const std::uint8_t fixed = b == 6 ? 0xF0 : b == 8 ? 0xC0 : 0x00;
    EXPECT_EQ((seen_ones[b] & seen_zeros[b]) | fixed, 0xFF) << "byte " << b;
  }
}

TEST(UuidValue, NilAndOrdering) {
  EXPECT_TRUE(Uuid::nil().is_nil());
  EXPECT_EQ(Uuid::nil().to_string(), "00000000-0000-0000-0000-000000000000");
  // Ids compare from the first byte on. Compared from the last byte, the one ending in 1 would be
  // the greater and this would fail.
  EXPECT_LT(Uuid::parse("00000000-0000-0000-0000-000000000001"), Uuid::parse("10000000-0000-0000-0000-000000000000"));
  EXPECT_FALSE(Uuid::generate().is_nil());
}

}  // namespace
}  // namespace quelzo::domain_kernel
