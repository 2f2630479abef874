#pragma once

// The one way this program runs another program and waits for it: an argument vector
// (never a shell), standard output and error captured, an optional time-out after which
// the child's whole process group is killed, extra environment variables, a working
// folder and optional standard input. Tools that must outlive the call (service JVMs,
// nginx) are started by the supervisor in src/process instead.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/app_error.h"

namespace zentrix::os {

struct Command {
  // argv[0] is the program: a path, or a bare name looked up in PATH.
  std::vector<std::string> argv;
  // What the step does, in words ("Start nginx"); it leads every error text.
  std::string description;
  // The child's process group is killed with SIGKILL when this passes.
  std::optional<std::chrono::milliseconds> timeout;
  // Added to (or replacing in) this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Names removed from the inherited environment.
  std::vector<std::string> env_remove;
  std::optional<std::filesystem::path> working_dir;
  // Written to the child's standard input, which is then closed. Without it the child
  // reads end-of-file at once.
  std::optional<std::string> stdin_data;
};

struct CommandOutput {
  // The exit code, or -1 when a signal ended the child.
  int exit_code = -1;
  // The signal that ended the child, or 0.
  int signal = 0;
  bool timed_out = false;
  std::string stdout_text;
  std::string stderr_text;

  [[nodiscard]] bool success() const { return !timed_out && signal == 0 && exit_code == 0; }
};

// Runs the command to its end (or its time-out). Fails only when the child could not be
// started at all ("{description}: cannot run {program}: {error}"); a non-zero exit is in
// the output.
[[nodiscard]] Result<CommandOutput> run_command(const Command& command);

// Like run_command, but an unsuccessful end is an Internal error whose text carries the
// step's description, the exit code (or signal, or time-out) and the captured output.
[[nodiscard]] Result<CommandOutput> run_command_checked(const Command& command);

// The error text of an unsuccessful end, e.g.
//   "Reload nginx failed (exit code 1): nginx: [emerg] unknown directive ..."
// The captured output is standard error and standard output, each trimmed, whichever
// are not empty, joined by a line break.
[[nodiscard]] std::string command_failure_text(const Command& command, const CommandOutput& output);

}  // namespace zentrix::os
