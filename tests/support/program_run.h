#pragma once

// The built program run as an operator runs it from a script: output piped, nothing on
// standard input, no display, and the default log filter and colour rule.

#include <string>
#include <utility>
#include <vector>

namespace zentrix::test {

struct ProgramRun {
  int exit_code = -1;
  std::string out, err;
};

// `env` comes on top of the test's own environment (ZENTRIX_BASE_DIR, DOCKER_HOST, ...).
// Fails the current test when the program cannot be run at all.
ProgramRun run_built_program(const std::vector<std::string>& args,
                             const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace zentrix::test
