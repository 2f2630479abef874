/*
 * Runs built programs for tests and captures how they ended. run_zentrix and run_command_driver
 * share run_program, which waits for the end and turns a failed start or a time-out into a test
 * failure. start_command_driver goes round it and hands back a running child, so the time limit
 * and the variable removal set in run_program do not apply there.
 */
#include "support/program_run.h"

#include <gtest/gtest.h>

#include <chrono>

#include "os/subprocess.h"
#include "support/test_env.h"

namespace zentrix::test {

namespace {

ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const EnvList& env, const std::string& input) {
  os::Command command;
  command.description = "Run " + program.filename().string();
  command.argv = {program.string()};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = env;
  command.env_remove = {"DISPLAY", "WAYLAND_DISPLAY", "ZENTRIX_LOG", "NO_COLOR"};
  command.timeout = std::chrono::minutes(5);
  command.stdin_data = input;
  auto output = os::run_command(command);
  EXPECT_TRUE(output) << (output ? "" : output.error().to_string());
  // EXPECT_TRUE records the failure but does not leave the function, so this return must come
  // before output is dereferenced.
  if (!output) return {};
  EXPECT_FALSE(output->timed_out) << program.filename().string() << " did not end: " << output->stderr_text;
  return {output->exit_code, output->stdout_text, output->stderr_text};
}

}  // namespace

ProgramRun run_zentrix(const std::vector<std::string>& args, const EnvList& env, const std::string& input) {
  return run_program(program_path(), args, env, input);
}

ProgramRun run_command_driver(const std::vector<std::string>& args, const EnvList& env) {
  return run_program(build_dir() / ZENTRIX_COMMAND_DRIVER, args, env, "");
}

ChildProcess start_command_driver(const std::vector<std::string>& args, const EnvList& env) {
  std::vector<std::string> argv{(build_dir() / ZENTRIX_COMMAND_DRIVER).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return start_program(std::move(argv), env);
}

}  // namespace zentrix::test
