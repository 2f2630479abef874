#pragma once

// Single-instance locks with the names the program uses everywhere ("Global\Name" for
// the whole machine, "Local\Name" for the user's session). Each name is an flock'ed
// lock file; the lock lasts as long as the returned InterProcessLock (or the process).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "error/app_error.h"
#include "os/file.h"

namespace zentrix::os {

// The lock file of a mutex name: "Global\X" lies in runtime_dir(), "Local\X" in the
// user's own runtime folder ($XDG_RUNTIME_DIR/zelv-zentrix, else the base directory's
// "run"). An unknown prefix is an error.
[[nodiscard]] Result<std::filesystem::path> named_mutex_path(std::string_view name);

// A "Local\X" lock is never taken through a link: the runtime folder must be a folder of
// this user's (as root started by pkexec: of the user who started it, whose copies share
// the lock), and the lock file a plain file in it; anything else is refused with the
// reason. A file a root copy makes there is given to the folder's owner.

// Creates the named mutex owned by this process. An empty optional means another
// process holds it already; an error means it could not be created at all.
[[nodiscard]] Result<std::optional<InterProcessLock>> try_create_named_mutex(std::string_view name);

// Waits up to `timeout` for the named mutex, trying again every few milliseconds; a zero
// timeout tries once. flock has no timed form, and a holder that died released its lock
// with its last descriptor, so a dead holder's mutex is taken at the first try (Windows
// calls that "abandoned", which counts as taken as well). Empty when still held at the end.
[[nodiscard]] Result<std::optional<InterProcessLock>> wait_named_mutex(std::string_view name,
                                                                       std::chrono::milliseconds timeout);

}  // namespace zentrix::os
