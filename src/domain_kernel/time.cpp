/*
 * Reads the system clock, floored to the kernel's microsecond precision.
 */
#include "quelzo/domain_kernel/time.hpp"

namespace quelzo::domain_kernel {

DateTime now() { return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); }

}  // namespace quelzo::domain_kernel
