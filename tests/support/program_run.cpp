#include "support/program_run.h"

#include <gtest/gtest.h>

#include <chrono>

#include "os/subprocess.h"
#include "support/test_env.h"

namespace zentrix::test {

ProgramRun run_zentrix(const std::vector<std::string>& args, const EnvList& env, const std::string& input) {
  os::Command command;
  command.description = "Run zelv-zentrix";
  command.argv = {program_path().string()};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = env;
  command.env_remove = {"DISPLAY", "WAYLAND_DISPLAY", "ZENTRIX_LOG", "NO_COLOR"};
  command.timeout = std::chrono::minutes(5);
  command.stdin_data = input;
  auto output = os::run_command(command);
  EXPECT_TRUE(output) << (output ? "" : output.error().to_string());
  if (!output) return {};
  EXPECT_FALSE(output->timed_out) << "zelv-zentrix did not end: " << output->stderr_text;
  return {output->exit_code, output->stdout_text, output->stderr_text};
}

}  // namespace zentrix::test
