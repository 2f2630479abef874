#pragma once

// Per-process resource limits. On Linux the open-file limit (RLIMIT_NOFILE) has a soft
// value, often 1024, below a much higher hard value that the process may raise itself to.
// A server that holds one descriptor per connection raises it at start.

#include <cstdint>

#include "error/app_error.h"

namespace zentrix::os {

// Raises the soft limit on open descriptors to the hard limit; the limit now in force.
[[nodiscard]] Result<std::uint64_t> raise_open_file_limit();

}  // namespace zentrix::os
