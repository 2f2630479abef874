// The remote shell's commands through the dispatcher, running real programs.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "remote_shell/shell_audit.h"
#include "remote_shell/shell_policy.h"
#include "support/command_call.h"
#include "support/test_env.h"

namespace zentrix::gui_commands {
namespace {

namespace fs = std::filesystem;
using test::command_answer;
using test::error_of;
using test::run_command;
using Json = nlohmann::ordered_json;

// The helper goes on after a failed expectation. With exceptions switched off in the parser, a
// text that is not JSON comes back as a discarded value instead of a throw.
Json result_of(std::string_view name, std::string_view args = "{}") {
  const auto answer = run_command(name, args).answer;
  EXPECT_TRUE(answer.ok) << answer.json;
  return Json::parse(answer.json, nullptr, false);
}

TEST(GuiShell, TheAllowListIsTheSameOnEveryCall) {
  test::TempBaseDir base;
  const std::string first = command_answer("get_allowed_shell_commands");
  // The list itself is the source of the expected text, so an entry added to it needs no change
  // here.
  EXPECT_EQ(first, "ok " + Json(remote_shell::allowed_shell_command_prefixes()).dump());
  EXPECT_EQ(command_answer("get_allowed_shell_commands"), first);
}

TEST(GuiShell, RefusalsAreErrorsAndAnExitCodeIsAResult) {
  test::TempBaseDir base;
  // An empty command gets as far as the validation, while an absent one already fails when the
  // arguments are read, hence the two different texts.
  EXPECT_EQ(command_answer("execute_shell_command", R"({"command":""})"),
            error_of("Validation failed: Command cannot be empty"));
  EXPECT_EQ(command_answer("execute_shell_command"),
            test::invalid_args_answer("command", "execute_shell_command", "missing field `command`"));

  // whoami starts and rejects the option, so the answer is ok and the failure shows only in
  // exit_code and stderr.
  const Json failed = result_of("execute_shell_command", R"({"command":"whoami --bogus"})");
  EXPECT_EQ(failed["command"], "whoami --bogus");
  EXPECT_EQ(failed["exit_code"], 1);
  EXPECT_FALSE(failed["stderr"].get<std::string>().empty());
  std::vector<std::string> keys;
  for (const auto& [key, value] : failed.items()) keys.push_back(key);
  // ordered_json keeps the fields as they came, so this fixes their order as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"command", "stdout", "stderr", "exit_code", "duration_ms"}));
}

TEST(GuiShell, TheAuditTrailIsNewestFirst) {
  test::TempBaseDir base;
  // A fresh base folder has no trail yet, which is an empty list and not an error.
  EXPECT_EQ(command_answer("get_shell_audit_log"), "ok []");
  (void)result_of("execute_shell_command", R"({"command":"whoami"})");
  (void)result_of("execute_shell_command", R"({"command":"whoami --bogus"})");
  const Json log = result_of("get_shell_audit_log");
  ASSERT_EQ(log.size(), 2u);
  // The later run comes first. Its exit code of 1 is recorded as no success, although the command
  // answered ok.
  EXPECT_EQ(log[0]["command"], "whoami --bogus");
  EXPECT_EQ(log[0]["success"], false);
  EXPECT_EQ(log[1]["command"], "whoami");
  EXPECT_EQ(log[1]["success"], true);
}

TEST(GuiShell, AnUnreadableTrailAnswersTheDisplayText) {
  test::TempBaseDir base;
  // The array is never closed, so the file exists but cannot be parsed.
  test::write_text(remote_shell::shell_audit_path(), "entries = [");
  const auto answer = run_command("get_shell_audit_log").answer;
  ASSERT_FALSE(answer.ok);
  EXPECT_TRUE(Json::parse(answer.json).get<std::string>().starts_with(
      "Invalid configuration: Failed to parse shell audit log: "))
      << answer.json;
}

}  // namespace
}  // namespace zentrix::gui_commands
