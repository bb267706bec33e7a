/*
 * Converts identifiers between 16 raw bytes and hyphenated hex text, generates random ones and
 * hashes them. The parsing rules live in try_parse: parse and the text constructor turn its empty
 * result into an exception, and is_canonical adds the lower-case demand. Byte 0 holds the first
 * two digits of the text, and to_string writes the bytes back in that order.
 */
#include "quelzo/domain_kernel/uuid.hpp"

#include <cstring>
#include <ostream>
#include <random>

#include "quelzo/domain_kernel/errors.hpp"

namespace quelzo::domain_kernel {
namespace {

constexpr std::string_view HEX_DIGITS = "0123456789abcdef";

bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid::Uuid(std::string_view text) : Uuid(parse(text)) {}

Uuid Uuid::generate() {
  // The OS source rather than a seeded engine: identifiers are shown to clients, and a Mersenne Twister's stream
  // can be reconstructed from its outputs; a per-thread engine would also repeat itself in a forked child.
  thread_local std::random_device source;
  Bytes bytes;
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t word = source();
    std::memcpy(bytes.data() + i, &word, 4);
  }
  // Just the top bits are replaced: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in byte 8. The
  // other 122 bits stay random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::try_parse(std::string_view text) {
  // The exact length leaves 32 digits beside the four hyphens, so nibble / 2 below stays within
  // 0..15.
  if (text.size() != 36) return std::nullopt;
  Bytes bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int value = hex_value(text[i]);
    if (value < 0) return std::nullopt;
    // The first digit of a pair fills the high half and the second is OR-ed in: "a7" gives 0xA0,
    // then 0xA7. This relies on the bytes starting at zero.
    bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (nibble % 2 == 0 ? value << 4 : value));
    ++nibble;
  }
  return Uuid(bytes);
}

Uuid Uuid::parse(std::string_view text) {
  if (auto id = try_parse(text)) return *id;
  // Quotes at most 64 characters, so a huge input cannot produce a huge message.
  throw ValidationError("Invalid UUID: '" + std::string(text.substr(0, 64)) + "'");
}

bool Uuid::is_canonical(std::string_view text) {
  if (!try_parse(text)) return false;
  for (char c : text)
    if (c >= 'A' && c <= 'F') return false;
  return true;
}

std::string Uuid::to_string() const {
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // These are byte indexes, not text positions: four bytes make eight digits, hence the first
    // hyphen at character 8.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(HEX_DIGITS[bytes_[i] >> 4]);
    text.push_back(HEX_DIGITS[bytes_[i] & 0x0F]);
  }
  return text;
}

std::ostream& operator<<(std::ostream& out, const Uuid& id) { return out << id.to_string(); }

}  // namespace quelzo::domain_kernel

std::size_t std::hash<quelzo::domain_kernel::Uuid>::operator()(const quelzo::domain_kernel::Uuid& id) const noexcept {
  const auto& b = id.bytes();
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, b.data(), 8);
  std::memcpy(&low, b.data() + 8, 8);
  // Multiplying one half first keeps identifiers with two equal halves from all cancelling to zero
  // in the XOR. The halves are read in the machine's byte order, so the hash can differ between
  // platforms.
  return std::hash<std::uint64_t>{}(high ^ (low * 0x9E3779B97F4A7C15ULL));
}
