#pragma once

// Every kill this program makes goes through here, so that one rule decides what may never
// be killed: no pid 0 or 1 (nor a number that is no pid), not this program, not one of its
// parents. A PID file or a port owner can name any of them after a reboot, a reused number
// or a mistake; killing them would take the manager, its service manager or the machine.

#include <cstdint>

#include "error/app_error.h"

namespace zentrix::process {

// Ok when the rule allows a kill of `pid`; else a Validation error "Refusing to kill PID
// {pid}: {why}".
[[nodiscard]] Status check_killable(std::int64_t pid);

// Kills the process and its descendants (os::kill_process_tree) once check_killable allows it.
[[nodiscard]] Status kill_process_tree(std::int64_t pid);

}  // namespace zentrix::process
