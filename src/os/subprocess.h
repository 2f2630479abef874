#pragma once

// The one way this program runs another program and waits for it: an argument vector
// (never a shell), standard output and error captured, an optional time-out after which
// the child's whole process group is killed, extra environment variables, a working
// folder and optional standard input. Tools that must outlive the call (service JVMs,
// nginx) are started by the supervisor in src/process instead.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/app_error.h"

namespace zentrix::os {

// How a run is done, whatever runs: one program or a pipeline.
struct RunOptions {
  // What the step does, in words ("Start nginx"); it leads every error text.
  std::string description;
  // The children's process group is killed with SIGKILL when this passes.
  std::optional<std::chrono::milliseconds> timeout;
  // Added to (or replacing in) this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Names removed from the inherited environment.
  std::vector<std::string> env_remove;
  std::optional<std::filesystem::path> working_dir;
  // Written to the (first) child's standard input, which is then closed. Without it the
  // child reads end-of-file at once.
  std::optional<std::string> stdin_data;
  // Or the (first) child reads this file as its standard input, so a large input never
  // passes through memory. A file that cannot be opened fails the start.
  std::optional<std::filesystem::path> stdin_from;
  // Or the (first) child's standard input is fed from this as the child reads it, so an
  // input made on the fly (an archive entry being inflated) is never held whole: each call
  // puts the next piece into `chunk` (left empty at the end, which closes the input) and
  // returns true; false stops the run and kills every child.
  std::function<bool(std::string& chunk)> stdin_pull;
  // At most this many bytes of standard output and of standard error are kept; the rest
  // is still read (so a chatty child never stalls on a full pipe) and dropped, and the
  // output says which stream was cut. Without it everything is kept.
  std::optional<std::size_t> output_limit;
  // Keep the last output_limit bytes rather than the first (where a child's reason comes
  // last, after what it echoed).
  bool output_keep_end = false;
  // When set, the (last) child's standard output goes straight into this file (created
  // owner-only, or truncated) instead of being captured, so a large output never passes
  // through memory. The file is left as the child wrote it, whatever the exit.
  std::optional<std::filesystem::path> stdout_to;
};

struct Command : RunOptions {
  // argv[0] is the program: a path, or a bare name looked up in PATH.
  std::vector<std::string> argv;
};

// Programs joined as a pipe joins them: each stage's standard output is the next one's
// standard input, and all of them run at once.
struct Pipeline : RunOptions {
  std::vector<std::vector<std::string>> stages;
  // Variables for one stage only, on top of `env` (by stage index; a missing entry adds
  // none), so a secret reaches just the program that needs it.
  std::vector<std::vector<std::pair<std::string, std::string>>> stage_env;
};

struct ExitStatus {
  // The exit code, or -1 when a signal ended the child.
  int exit_code = -1;
  // The signal that ended the child, or 0.
  int signal = 0;
};

struct CapturedOutput {
  bool timed_out = false;
  std::string stdout_text;
  std::string stderr_text;
  // More was written than output_limit allowed.
  bool stdout_cut = false;
  bool stderr_cut = false;
};

struct CommandOutput : ExitStatus, CapturedOutput {
  [[nodiscard]] bool success() const { return !timed_out && signal == 0 && exit_code == 0; }
};

struct PipelineOutput : CapturedOutput {
  // One per stage, in order. stdout_text is the last stage's; stderr_text holds every
  // stage's standard error as they wrote it.
  std::vector<ExitStatus> stages;
};

// Runs the command to its end (or its time-out). Fails only when the child could not be
// started at all ("{description}: cannot run {program}: {error}"); a non-zero exit is in
// the output.
[[nodiscard]] Result<CommandOutput> run_command(const Command& command);

// Starts every stage, then waits for all of them (or the time-out, which ends them all).
// Fails only when a stage could not be started; the stages already running are then
// killed.
[[nodiscard]] Result<PipelineOutput> run_pipeline(const Pipeline& pipeline);

// Like run_command, but an unsuccessful end is an Internal error whose text carries the
// step's description, the exit code (or signal, or time-out) and the captured output.
[[nodiscard]] Result<CommandOutput> run_command_checked(const Command& command);

// The error text of an unsuccessful end, e.g.
//   "Reload nginx failed (exit code 1): nginx: [emerg] unknown directive ..."
// The captured output is standard error and standard output, each trimmed, whichever
// are not empty, joined by a line break.
[[nodiscard]] std::string command_failure_text(const Command& command, const CommandOutput& output);

}  // namespace zentrix::os
