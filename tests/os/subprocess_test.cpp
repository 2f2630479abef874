#include "os/subprocess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "support/test_env.h"

namespace zentrix::os {
namespace {

using namespace std::chrono_literals;

Command cmd(std::vector<std::string> argv, std::string description = "Run tool") {
  Command c;
  c.argv = std::move(argv);
  c.description = std::move(description);
  c.timeout = 30s;
  return c;
}

bool alive(pid_t pid) {
  // A zombie still answers kill(0); its /proc state tells it apart.
  std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

TEST(CommandRunner, CapturesBothStreamsAndExitCode) {
  auto out = run_command(cmd({"sh", "-c", "echo out; echo err >&2; exit 3"}));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->stdout_text, "out\n");
  EXPECT_EQ(out->stderr_text, "err\n");
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_FALSE(out->success());
}

TEST(CommandRunner, NonZeroExitBecomesErrorWithStepCodeAndOutput) {
  auto out = run_command_checked(cmd({"sh", "-c", "echo partial; echo 'bad flag' >&2; exit 2"}, "Reload nginx"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::Internal);
  EXPECT_EQ(out.error().message, "Reload nginx failed (exit code 2): bad flag\npartial");

  auto quiet = run_command_checked(cmd({"false"}, "Check"));
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().message, "Check failed (exit code 1)");

  auto ok = run_command_checked(cmd({"true"}));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->success());
}

TEST(CommandRunner, MissingProgramFailsToStart) {
  for (std::string program : {"zentrix-no-such-tool", "/nonexistent/tool"}) {
    auto out = run_command(cmd({program}, "Probe"));
    ASSERT_FALSE(out) << program;
    EXPECT_NE(out.error().message.find("Probe: cannot run " + program), std::string::npos) << out.error().message;
  }
  EXPECT_FALSE(run_command(cmd({})));
}

TEST(CommandRunner, EnvironmentWorkingDirAndArgumentsAreNotInterpreted) {
  test::TempDir dir;
  test::ScopedEnv inherited("ZENTRIX_RUNNER_KEEP", "kept");
  test::ScopedEnv removed("ZENTRIX_RUNNER_DROP", "dropped");
  test::ScopedEnv overridden("ZENTRIX_RUNNER_OVER", "old");
  auto c = cmd({"sh", "-c",
                "printf '%s|%s|%s|%s|%s|%s' \"$ZENTRIX_RUNNER_KEEP\" \"${ZENTRIX_RUNNER_DROP-unset}\" "
                "\"$ZENTRIX_RUNNER_OVER\" \"$ZENTRIX_RUNNER_NEW\" \"$(pwd)\" \"$1\"",
                "sh", "$(touch injected); `x` *"});
  c.env = {{"ZENTRIX_RUNNER_OVER", "new"}, {"ZENTRIX_RUNNER_NEW", "a=b c"}};
  c.env_remove = {"ZENTRIX_RUNNER_DROP"};
  c.working_dir = dir.path();
  auto out = run_command(c);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->stdout_text,
            "kept|unset|new|a=b c|" + std::filesystem::canonical(dir.path()).string() + "|$(touch injected); `x` *");
  EXPECT_FALSE(std::filesystem::exists(dir / "injected"));
}

TEST(CommandRunner, StandardInput) {
  // Larger than any pipe buffer, so writing and reading must interleave.
  std::string big(3 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = '\n';
  auto c = cmd({"cat"});
  c.stdin_data = big;
  auto out = run_command(c);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text, big);

  // Without input the child reads end-of-file at once instead of waiting on ours.
  auto none = run_command(cmd({"cat"}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->stdout_text, "");

  // A child that never reads its input: the write fails quietly, this process survives.
  auto ignoring = cmd({"true"});
  ignoring.stdin_data = big;
  auto ig = run_command(ignoring);
  ASSERT_TRUE(ig);
  EXPECT_TRUE(ig->success());
}

TEST(CommandRunner, TimeOutKillsTheWholeProcessGroup) {
  test::TempDir dir;
  auto pid_file = dir / "grandchild.pid";
  auto c = cmd({"sh", "-c", "sleep 60 & echo $! > \"$0\"; echo started; wait", pid_file.string()}, "Slow step");
  c.timeout = 500ms;
  auto out = run_command(c);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
  EXPECT_FALSE(out->success());
  EXPECT_EQ(out->stdout_text, "started\n");
  EXPECT_EQ(command_failure_text(c, *out), "Slow step timed out after 500ms: started");
  pid_t grandchild = std::stoi(test::read_text(pid_file));
  for (int i = 0; i < 100 && alive(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(grandchild));

  c.timeout = 2s;
  EXPECT_EQ(command_failure_text(c, *out), "Slow step timed out after 2s: started");
}

TEST(CommandRunner, DescendantHoldingTheOutputDoesNotHoldTheCaller) {
  // The tool leaves a background process that keeps stdout open; the call still ends when
  // the tool does, and the descendant keeps running.
  auto out = run_command(cmd({"sh", "-c", "sleep 60 & echo $!"}));
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->timed_out);
  pid_t left = std::stoi(out->stdout_text);
  EXPECT_TRUE(alive(left));
  ::kill(left, SIGKILL);
}

TEST(CommandRunner, SignalEndIsReported) {
  auto c = cmd({"sh", "-c", "kill -TERM $$"}, "Crash");
  auto out = run_command(c);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->signal, SIGTERM);
  EXPECT_EQ(command_failure_text(c, *out), "Crash failed (killed by signal 15)");
}

TEST(CommandRunner, ChildInheritsNoStrayDescriptors) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);
  auto out = run_command(cmd({"ls", "/proc/self/fd"}));
  ::close(leaky);
  ASSERT_TRUE(out);
  // 0, 1, 2 and the directory ls itself opened.
  EXPECT_EQ(out->stdout_text, "0\n1\n2\n3\n");
}

TEST(CommandRunner, NoZombieIsLeft) {
  auto out = run_command(cmd({"sh", "-c", "echo $$"}));
  ASSERT_TRUE(out);
  pid_t pid = std::stoi(out->stdout_text);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

}  // namespace
}  // namespace zentrix::os
