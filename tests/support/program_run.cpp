#include "support/program_run.h"

#include <gtest/gtest.h>

#include <chrono>

#include "os/subprocess.h"
#include "support/test_env.h"

namespace zentrix::test {

ProgramRun run_built_program(const std::vector<std::string>& args,
                             const std::vector<std::pair<std::string, std::string>>& env) {
  os::Command command;
  command.description = "Run zelv-zentrix";
  command.argv = {program_path().string()};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = env;
  command.env_remove = {"DISPLAY", "WAYLAND_DISPLAY", "ZENTRIX_LOG", "NO_COLOR"};
  command.timeout = std::chrono::minutes(3);
  command.stdin_data = "";
  auto output = os::run_command(command);
  EXPECT_TRUE(output) << (output ? "" : output.error().to_string());
  if (!output) return {};
  return {output->exit_code, output->stdout_text, output->stderr_text};
}

}  // namespace zentrix::test
