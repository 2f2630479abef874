#pragma once

// Long-running children (service JVMs, nginx) that must end with this process however it
// ends. On Linux each child is started from one long-lived spawner thread with a
// parent-death signal of SIGKILL (the kernel sends it when the spawning thread exits, so
// that thread lives as long as the process), in a process group of its own; at a normal
// exit every such group is killed as a whole. The spawner thread also reaps the children.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/app_error.h"
#include "os/process.h"

namespace zentrix::os {

struct SupervisedSpawn {
  std::filesystem::path program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // Added to (or replacing in) this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> working_dir;
  // Standard output and error are appended to this file (created when missing); without
  // it they go where ours go. Standard input is inherited.
  std::optional<std::filesystem::path> output_file;
};

// Starts the spawner thread once; later calls return the first call's outcome.
[[nodiscard]] Status start_supervisor();

// Starts the child. When the supervisor cannot run, the child is started from the calling
// thread without the parent-death tie (is_supervised then says false).
[[nodiscard]] Result<Pid> spawn_supervised(const SupervisedSpawn& spawn);

// True for a running child that spawn_supervised started with the tie in place.
[[nodiscard]] bool is_supervised(Pid pid);

// Remembers the process's group for the kill at a normal exit.
void kill_group_at_exit(Pid pid);

}  // namespace zentrix::os
