#pragma once
// A 128-bit identifier, written as 36-character lower-case hyphenated text ("8-4-4-4-12" hex digits).
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace quelzo::domain_kernel {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  explicit constexpr Uuid(const Bytes& bytes) : bytes_(bytes) {}
  // Same as parse(): throws ValidationError for anything but hyphenated hex text.
  explicit Uuid(std::string_view text);

  // A new random version 4 identifier drawn from the operating system's entropy source.
  static Uuid generate();
  static constexpr Uuid nil() { return Uuid(Bytes{}); }

  // Accepts hyphenated hex text in either case (the canonical form is lower case); throws ValidationError otherwise.
  static Uuid parse(std::string_view text);
  static std::optional<Uuid> try_parse(std::string_view text);
  // True only for the exact stored form: 36 characters, lower-case hex, hyphens at 8, 13, 18 and 23.
  static bool is_canonical(std::string_view text);

  std::string to_string() const;
  const Bytes& bytes() const { return bytes_; }
  int version() const { return bytes_[6] >> 4; }
  bool is_nil() const { return *this == nil(); }

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;
  friend constexpr bool operator==(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_;
};

std::ostream& operator<<(std::ostream& out, const Uuid& id);

}  // namespace quelzo::domain_kernel

template <>
struct std::hash<quelzo::domain_kernel::Uuid> {
  std::size_t operator()(const quelzo::domain_kernel::Uuid& id) const noexcept;
};
