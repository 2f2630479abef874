#pragma once

// The remote shell: short diagnostic commands from the GUI, the HTTP API and the cloud,
// checked against a block-list and an allow-list and run without a command interpreter.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "error/app_error.h"
#include "remote_shell/shell_audit.h"
#include "remote_shell/shell_policy.h"

namespace zentrix::remote_shell {

struct ShellResult {
  std::string command;
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit_code = 0;
  std::uint64_t duration_ms = 0;
};

// Some allowed commands never end by themselves (following a container's log), and one
// can print without end: both are bounded.
struct ShellLimits {
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  std::size_t max_output_bytes = 1024 * 1024;  // per stream
};

inline constexpr std::string_view kTruncatedNote = "\n[output truncated]";

[[nodiscard]] base::Json shell_result_to_json(const ShellResult& result);

// Runs an accepted command and records it in shell_audit.toml. A refusal is Validation;
// a program that cannot be started is Internal; a non-zero exit is a result. A command
// that outlives the time limit is stopped and returned with exit code -1. The database
// admin tool reaches only `database` (database_target of the configuration).
[[nodiscard]] Result<ShellResult> run_shell_command(std::string_view command, const ShellLimits& limits = {},
                                                    const DatabaseTarget& database = {});

}  // namespace zentrix::remote_shell
