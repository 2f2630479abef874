#pragma once

// The end of a process that cannot go on (memory exhausted, an exception nothing caught, a
// second logger): its message on standard error and the fatal exit status, without running
// destructors or exit handlers that may depend on what just failed.

#include <string_view>

namespace zentrix {

inline constexpr int kFatalExitStatus = 101;

[[noreturn]] void end_with_fatal_error(std::string_view what);

}  // namespace zentrix
