#pragma once
// Enumerations stored as text: a table of members with their text values, looked up either way.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace quelzo::domain_kernel {

template <typename Enum, std::size_t N>
using EnumNames = std::array<std::pair<Enum, std::string_view>, N>;

// Empty for a member the table lacks.
template <typename Enum, std::size_t N>
constexpr std::string_view name_of(const EnumNames<Enum, N>& names, Enum value) {
  for (const auto& [member, name] : names)
    if (member == value) return name;
  return {};
}

// Absent for a text that is not exactly one of the values.
template <typename Enum, std::size_t N>
constexpr std::optional<Enum> value_of(const EnumNames<Enum, N>& names, std::string_view text) {
  for (const auto& [member, name] : names)
    if (name == text) return member;
  return std::nullopt;
}

}  // namespace quelzo::domain_kernel
