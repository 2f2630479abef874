#pragma once

// This program as the machine sees it: the path of its executable and a start of it that
// outlives the caller. On Linux: /proc/self/exe; a double fork into a session of its own
// (not our child, so nothing waits for it and no signal of ours reaches it).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "error/app_error.h"

namespace zentrix::os {

[[nodiscard]] Result<std::filesystem::path> current_executable();

// Starts argv (argv[0] a path) in its own session with standard streams on /dev/null
// and returns once it has been started; it outlives us, and is reaped by us if it ends
// first. No copy of this process is made on the way (no fork).
[[nodiscard]] Status spawn_detached(const std::vector<std::string>& argv);
// The same with the given environment ("NAME=value" entries) instead of this process's;
// gives the started process's id (which is gone from the process table once it ended).
[[nodiscard]] Result<std::uint32_t> spawn_detached(const std::vector<std::string>& argv,
                                                   const std::vector<std::string>& environment);

// This process's command line, argument by argument.
[[nodiscard]] std::vector<std::string> own_arguments();

// Forks; the parent gets true and should end at once with status 0, the child gets
// false and carries on in a session of its own. For a start whose starter waits for it
// (pkexec) but must not wait for the whole life of what it started.
[[nodiscard]] Result<bool> continue_in_child();

}  // namespace zentrix::os
