#include "os/subprocess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "os/self.h"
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

TEST(CommandRunner, StandardOutputStraightToAFile) {
  test::TempDir dir;
  const auto file = dir / "out.txt";
  test::write_text(file, "an older, longer content");
  auto c = cmd({"sh", "-c", "printf 'abc'; printf 'why' >&2; exit 3"});
  c.stdout_to = file;
  auto out = run_command(c);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->stdout_text, "");
  EXPECT_EQ(out->stderr_text, "why");
  EXPECT_EQ(test::read_text(file), "abc");  // truncated first, left as written

  auto unwritable = cmd({"true"});
  unwritable.stdout_to = dir / "missing" / "out.txt";
  EXPECT_FALSE(run_command(unwritable));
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

TEST(CommandRunner, OutputLimitKeepsTheFirstBytesOfEachStream) {
  struct Case {
    std::string script;
    std::size_t limit;
    std::string out, err;
    bool out_cut, err_cut;
  };
  const std::vector<Case> cases = {
      {"printf abcdef; printf xy >&2", 3, "abc", "xy", true, false},
      {"printf abc; printf xyz >&2", 3, "abc", "xyz", false, false},
      {"printf a; printf 12345 >&2", 0, "", "", true, true},
  };
  for (const auto& c : cases) {
    auto command = cmd({"sh", "-c", c.script});
    command.output_limit = c.limit;
    auto out = run_command(command);
    ASSERT_TRUE(out) << c.script;
    EXPECT_EQ(out->stdout_text, c.out) << c.script;
    EXPECT_EQ(out->stderr_text, c.err) << c.script;
    EXPECT_EQ(out->stdout_cut, c.out_cut) << c.script;
    EXPECT_EQ(out->stderr_cut, c.err_cut) << c.script;
    EXPECT_TRUE(out->success()) << c.script;
  }
}

TEST(CommandRunner, ChattyChildIsReadToItsEndButOnlyTheLimitIsKept) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // 400 MiB on standard output and 3 MiB on standard error: the child must be able to
  // write all of it (nothing stalls), while this process keeps about a mebibyte.
  auto c = cmd({"sh", "-c", "head -c 419430400 /dev/zero; head -c 3145728 /dev/zero >&2; echo done >&2; exit 7"});
  c.output_limit = kMiB;
  test::reset_peak_resident();
  const long before = test::peak_resident_kib();
  auto out = run_command(c);
  const long grown_kib = test::peak_resident_kib() - before;
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->exit_code, 7);
  EXPECT_EQ(out->stdout_text, std::string(kMiB, '\0'));
  EXPECT_EQ(out->stderr_text.size(), kMiB);
  EXPECT_TRUE(out->stdout_cut);
  EXPECT_TRUE(out->stderr_cut);
  EXPECT_LT(grown_kib, 64 * 1024) << "peak resident size grew by " << grown_kib << " KiB";
}

TEST(CommandRunner, PipelineStagesRunTogetherAsAPipeDoes) {
  test::TempDir dir;
  const std::string flag = (dir / "consumer-started").string();
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> stages;
    std::string out;
    std::vector<std::pair<int, int>> statuses;  // exit code, signal
  };
  const std::vector<Case> cases = {
      // The producer fills more than a pipe buffer, then waits until its reader has
      // started: run one after the other, the two would wait for each other for ever.
      {"producer waits for its reader",
       {{"sh", "-c", "head -c 1048576 /dev/zero; while [ ! -e \"$0\" ]; do sleep 0.01; done; exit 4", flag},
        {"sh", "-c", "touch \"$0\"; wc -c; exit 5", flag}},
       "1048576\n",
       {{4, 0}, {5, 0}}},
      // An endless producer ends when its reader has had enough.
      {"reader leaves early", {{"yes"}, {"head", "-n", "2"}}, "y\ny\n", {{-1, SIGPIPE}, {0, 0}}},
      {"three stages", {{"printf", "b\\na\\nb\\n"}, {"sort"}, {"uniq", "-c"}}, "      1 a\n      2 b\n", {{0, 0}, {0, 0}, {0, 0}}},
  };
  for (const auto& c : cases) {
    Pipeline p;
    p.stages = c.stages;
    p.description = c.name;
    p.timeout = 60s;
    auto out = run_pipeline(p);
    ASSERT_TRUE(out) << c.name << ": " << out.error().to_string();
    EXPECT_FALSE(out->timed_out) << c.name;
    EXPECT_EQ(out->stdout_text, c.out) << c.name;
    std::vector<std::pair<int, int>> statuses;
    for (const auto& s : out->stages) statuses.emplace_back(s.exit_code, s.signal);
    EXPECT_EQ(statuses, c.statuses) << c.name;
  }
}

TEST(CommandRunner, PipelineSharesInputErrorsAndTimeOut) {
  Pipeline p;
  p.description = "Count";
  p.timeout = 30s;
  p.stages = {{"sh", "-c", "cat; echo first >&2"}, {"sh", "-c", "wc -c; echo second >&2"}};
  p.stdin_data = std::string(200000, 'x');
  auto counted = run_pipeline(p);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->stdout_text, "200000\n");
  // Both stages write to the one standard error, in whatever order they ran.
  EXPECT_TRUE(counted->stderr_text == "first\nsecond\n" || counted->stderr_text == "second\nfirst\n")
      << counted->stderr_text;

  p.stdin_data.reset();
  p.stages = {{"sleep", "60"}, {"sleep", "60"}};
  p.timeout = 300ms;
  auto stopped = run_pipeline(p);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->timed_out);
  ASSERT_EQ(stopped->stages.size(), 2u);
  for (const auto& s : stopped->stages) EXPECT_EQ(s.exit_code, -1);

  // A stage that cannot start fails the whole pipeline; the one already started is ended.
  p.timeout = 30s;
  p.stages = {{"sleep", "60"}, {"zentrix-no-such-tool"}};
  auto missing = run_pipeline(p);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("Count: cannot run zentrix-no-such-tool"), std::string::npos)
      << missing.error().message;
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

// A copy of this process made by fork runs the fork handlers of every library in it; one
// that waits for a lock another thread held at the fork never returns there. While set,
// this handler stands for such a lock: in any process but the test's it reports its pid
// and waits for ever.
std::atomic<bool> g_stall_copies{false};
std::atomic<pid_t> g_test_process{0};
std::atomic<int> g_stall_report{-1};
void stall_in_copies() {
  if (!g_stall_copies.load() || ::getpid() == g_test_process.load()) return;
  const pid_t self = ::getpid();
  (void)!::write(g_stall_report.load(), &self, sizeof self);
  for (;;) ::pause();
}

// The start makes no copy of this (threaded) process: nothing of ours can stop between a
// fork and its exec. The program runs in a session of its own.
TEST(DetachedStart, MakesNoCopyOfThisProcess) {
  test::TempDir dir;
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC | O_NONBLOCK), 0);
  g_stall_report = report[1];
  g_test_process = ::getpid();
  static std::once_flag registered;
  std::call_once(registered, [] { ::pthread_atfork(stall_in_copies, nullptr, nullptr); });
  g_stall_copies = true;

  const auto stat_file = dir / "stat";
  auto started = std::async(std::launch::async, [&] {
    return spawn_detached({"/bin/sh", "-c", "exec cat /proc/self/stat > \"$0\"", stat_file.string()});
  });
  const bool returned = started.wait_for(10s) == std::future_status::ready;
  pid_t stuck = 0;
  const bool copy_stalled = ::read(report[0], &stuck, sizeof stuck) == static_cast<ssize_t>(sizeof stuck);
  if (copy_stalled) ::kill(stuck, SIGKILL);  // lets a waiting start return
  g_stall_copies = false;
  const auto result = started.get();
  ::close(report[0]);
  ::close(report[1]);
  EXPECT_TRUE(returned) << "the start waited for a copy of this process";
  EXPECT_FALSE(copy_stalled) << "a copy of this process ran its fork handlers: pid " << stuck;
  ASSERT_TRUE(result) << result.error().to_string();

  std::string stat;
  ASSERT_TRUE(test::wait_until([&] {
    stat = test::read_text(stat_file);
    return !stat.empty() && stat.back() == '\n';
  }));
  // "pid (comm) state ppid pgrp session ...": the program leads a session of its own.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, ppid, pgrp, session;
  fields >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(session, stat.substr(0, stat.find(' '))) << stat;
}

}  // namespace
}  // namespace zentrix::os
