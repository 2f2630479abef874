#include "process/kill.h"

#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include "os/process.h"
#include "support/process_fixtures.h"

namespace zentrix::process {
namespace {

TEST(KillRule, NeverPidZeroOrOneThisProgramOrItsParents) {
  const std::int64_t refused[] = {0, 1, -1, -4242, static_cast<std::int64_t>(::getpid()),
                                  static_cast<std::int64_t>(::getppid()), std::int64_t{1} << 40};
  for (const auto pid : refused) {
    for (const auto& outcome : {check_killable(pid), kill_process_tree(pid)}) {
      ASSERT_FALSE(outcome) << pid;
      EXPECT_EQ(outcome.error().kind, ErrorKind::Validation) << pid;
      EXPECT_TRUE(outcome.error().message.starts_with("Refusing to kill PID " + std::to_string(pid) + ": "))
          << outcome.error().message;
    }
  }
  EXPECT_TRUE(os::pid_alive(static_cast<os::Pid>(::getppid())));
}

TEST(KillRule, AnyOtherProcessIsKilledWithItsTree) {
  test::TempDir dir;
  auto helper = test::start_helper(dir.path(), "tree", {"--children", "1"});
  ASSERT_GT(helper.process->pid(), 0) << helper.process->error();
  const auto child = test::report_numbers(helper.report, "child");
  ASSERT_EQ(child.size(), 1u);
  ASSERT_TRUE(check_killable(helper.process->pid()));
  ASSERT_TRUE(kill_process_tree(helper.process->pid()));
  EXPECT_FALSE(os::pid_alive(static_cast<os::Pid>(helper.process->pid())));
  EXPECT_FALSE(os::pid_alive(static_cast<os::Pid>(child[0])));
}

}  // namespace
}  // namespace zentrix::process
