#pragma once

// Socket handles that child processes must not inherit (the daemon's listener and its
// connections stay with the daemon when it starts tools).

#include "error/app_error.h"

namespace zentrix::os {

using NativeSocket = int;

[[nodiscard]] Status make_non_inheritable(NativeSocket socket);

}  // namespace zentrix::os
