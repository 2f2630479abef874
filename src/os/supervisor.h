#pragma once

// Long-running children (service JVMs, nginx) that must end with this process however it
// ends. On Linux each child is started from one long-lived spawner thread with a
// parent-death signal of SIGKILL (the kernel sends it when the spawning thread exits, so
// that thread lives as long as the process), in a process group of its own; at a normal
// exit every such group is killed as a whole. The spawner thread also reaps the children,
// and a reaped child's group is forgotten: its number may then name someone else's group.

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
  // When this process dies the child is asked to end (SIGTERM) rather than killed: for a
  // program whose own children end only when it tells them to (nginx's workers, which
  // would otherwise outlive it and keep serving).
  bool ends_its_children = false;
};

// Starts the spawner thread once; later calls return the first call's outcome.
[[nodiscard]] Status start_supervisor();

struct SupervisedChild {
  Pid pid = 0;
  // False when the supervisor could not run: the child was started from the calling thread
  // without the parent-death tie and its group is not killed at exit.
  bool tied = false;
};

// Starts the child tied to this process, its group killed at a normal exit of this process
// as long as the child itself has not ended.
[[nodiscard]] Result<SupervisedChild> spawn_supervised(const SupervisedSpawn& spawn);

}  // namespace zentrix::os
