#pragma once

// Work that needs a larger stack than a thread's default, run to its end on a thread of
// its own (pthread attributes on Linux; std::thread cannot choose a stack size).

#include <cstddef>
#include <functional>

#include "error/app_error.h"

namespace zentrix::os {

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it. Fails only
// when the thread cannot be created.
[[nodiscard]] Status run_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace zentrix::os
