/*
 * Holds the kernel's version text as a compile-time constant.
 */
#pragma once
#include <string_view>

namespace quelzo::domain_kernel {

inline constexpr std::string_view VERSION = "1.4.0";

}  // namespace quelzo::domain_kernel
