#pragma once

// The built program run once as an operator runs it from a script: output piped, no
// terminal, and none of the test's display, colour or log-filter settings.

#include <string>
#include <vector>

#include "support/child_process.h"

namespace zentrix::test {

struct ProgramRun {
  int exit_code = -1;
  std::string out, err;
};

// Runs `zelv-zentrix args...` with `env` on top of the test's environment (the base
// directory included) and `input` as its standard input; a run that cannot be started
// or does not end within minutes is a test failure with exit_code -1.
ProgramRun run_zentrix(const std::vector<std::string>& args, const EnvList& env = {}, const std::string& input = "");

// Runs one page command through the real dispatcher in a process of its own
// (programs/command_driver.cpp): `command_driver args...` with `env` on top of the test's.
ProgramRun run_command_driver(const std::vector<std::string>& args, const EnvList& env = {});
// The same started without waiting, for a test that ends it half way.
ChildProcess start_command_driver(const std::vector<std::string>& args, const EnvList& env = {});

}  // namespace zentrix::test
