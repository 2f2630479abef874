#pragma once

#include <chrono>

namespace zentrix::os {

// Time since the machine booted, suspended time included: the clock that process start
// times (os::ProcessSnapshot::start_time) are counted on.
[[nodiscard]] std::chrono::nanoseconds time_since_boot();

}  // namespace zentrix::os
