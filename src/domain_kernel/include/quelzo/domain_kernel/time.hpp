#pragma once
// Times of the kernel: instants on the system clock to the microsecond (the precision the database keeps), and
// calendar dates.
#include <chrono>

namespace quelzo::domain_kernel {

using DateTime = std::chrono::sys_time<std::chrono::microseconds>;
using Date = std::chrono::year_month_day;

// The current instant, truncated to microseconds.
DateTime now();

}  // namespace quelzo::domain_kernel
