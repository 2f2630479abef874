#pragma once

// What the remote shell accepts and how a command is taken apart. Nothing here runs a
// process: a command becomes a plan of argument vectors that the runner executes
// itself, so no command interpreter ever sees the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "error/app_error.h"

namespace zentrix::remote_shell {

// How a step follows the one before it.
enum class Join {
  Always,     // ";" (and the first step)
  IfSuccess,  // "&&": only when the previous pipeline exited 0
};

// One pipeline: each stage's standard output feeds the next stage's standard input.
struct PlannedPipeline {
  Join join = Join::Always;
  std::vector<std::vector<std::string>> stages;
};

// The database server the admin tool may reach: the configured one only, so that neither
// its password nor a probe goes to any other host. The tool reads no option files.
struct DatabaseTarget {
  std::string host;           // the only host -h/--host may name (none: the tool's default)
  std::uint16_t port = 3306;  // the only port -P/--port may name
  std::string user;           // used when the command names none
  std::string password;       // handed over in MYSQL_PWD, never on the command line
};

[[nodiscard]] DatabaseTarget database_target(const config::ZentrixConfig& config);

// The texts refused anywhere in a command, tested in this order on its lower-cased text.
[[nodiscard]] const std::vector<std::string_view>& blocked_patterns();
[[nodiscard]] std::vector<std::string> allowed_shell_command_prefixes();

// Splits at every ";" and "|", then at every "&&"; parts are trimmed and empty ones dropped.
[[nodiscard]] std::vector<std::string> command_segments(std::string_view trimmed);

// The longest command taken. The allowed commands are diagnostics a person types at a
// prompt: a program of the list with a few options and names, a few of them chained. A
// terminal takes at most 4095 characters on one line, so no such command is longer; a
// longer one is refused before anything else, so that it is neither run, nor audited,
// nor echoed back.
inline constexpr std::size_t kMaxShellCommandBytes = 4096;

// Checks a trimmed command against every rule and turns it into pipelines; refusals are
// Validation errors naming the blocked text or the segment (a command over
// kMaxShellCommandBytes: "Command is {n} bytes long; the longest taken is 4096 bytes").
[[nodiscard]] Result<std::vector<PlannedPipeline>> plan_shell_command(std::string_view trimmed,
                                                                     const DatabaseTarget& database = {});

// Whether a planned stage runs one of the engine's tools (docker, docker-compose): such a
// stage runs only against an engine socket the program trusts (clients::check_engine_socket).
[[nodiscard]] bool reaches_engine(const std::vector<std::string>& argv);

// Variables a planned stage runs with besides the inherited ones: the database password
// for the admin tool, nothing for any other program.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> stage_environment(
    const std::vector<std::string>& argv, const DatabaseTarget& database);

// A segment's argument vector: blanks separate words; single or double quotes keep
// blanks inside a word (no escapes). Fails on an unclosed quote.
[[nodiscard]] Result<std::vector<std::string>> tokenize_segment(std::string_view segment);

}  // namespace zentrix::remote_shell
