#include "process/supervisor.h"

#include <gtest/gtest.h>

#include <csignal>

#include <unistd.h>

#include "support/process_fixtures.h"

namespace zentrix::process {
namespace {

using test::report_numbers;

bool alive(long pid) { return os::pid_alive(static_cast<os::Pid>(pid)); }

// A manager (the helper with --supervise) starts children that each have descendants of
// their own; the test ends the manager and looks for survivors. A forced kill ends the
// children through the parent-death signal; their own descendants end only with a normal
// exit of the manager, which kills each child's process group.
struct Manager {
  test::TempDir dir;
  test::HelperRun run;
  std::vector<long> children;
  std::vector<long> grandchildren;

  explicit Manager(int n) {
    run = test::start_helper(dir.path(), "manager", {"--supervise", std::to_string(n)});
    children = report_numbers(run.report, "child");
    for (std::size_t k = 0; k < children.size(); ++k) {
      auto child = test::wait_report(dir / ("manager.report." + std::to_string(k)));
      auto g = report_numbers(child, "grandchild");
      grandchildren.insert(grandchildren.end(), g.begin(), g.end());
    }
  }
  ~Manager() {
    // Each child leads a process group that holds its own descendants.
    for (long pid : children) ::killpg(static_cast<pid_t>(pid), SIGKILL);
  }
};

TEST(Supervisor, ChildrenDieWhenTheManagerIsKilled) {
  Manager manager(3);
  ASSERT_GT(manager.run.process->pid(), 0) << manager.run.process->error();
  ASSERT_EQ(manager.children.size(), 3u);
  for (long pid : manager.children) ASSERT_TRUE(alive(pid));

  ::kill(static_cast<pid_t>(manager.run.process->pid()), SIGKILL);
  for (long pid : manager.children) {
    EXPECT_TRUE(test::wait_until([&] { return !alive(pid); })) << "child " << pid << " outlived its manager";
  }
}

TEST(Supervisor, NormalExitKillsEachChildsWholeGroup) {
  Manager manager(2);
  ASSERT_EQ(manager.children.size(), 2u);
  ASSERT_EQ(manager.grandchildren.size(), 2u);

  ::kill(static_cast<pid_t>(manager.run.process->pid()), SIGTERM);
  for (long pid : manager.children) EXPECT_TRUE(test::wait_until([&] { return !alive(pid); })) << pid;
  for (long pid : manager.grandchildren) EXPECT_TRUE(test::wait_until([&] { return !alive(pid); })) << pid;
}

TEST(Supervisor, NormalExitSparesAStrangerWithAStoppedChildsGroupNumber) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "making a process with a chosen pid needs root");
  test::TempDir dir;
  auto manager = test::start_helper(dir.path(), "manager", {"--supervise-stopped"});
  ASSERT_GT(manager.process->pid(), 0) << manager.process->error();
  const auto stopped = report_numbers(manager.report, "stopped");
  ASSERT_EQ(stopped.size(), 1u);

  // The stopped child's number, and with it its group's, now belongs to someone else.
  test::ProcessWithPid stranger(stopped[0]);
  ASSERT_EQ(stranger.error(), "");
  ::kill(static_cast<pid_t>(manager.process->pid()), SIGTERM);
  ASSERT_TRUE(test::wait_until([&] { return !alive(manager.process->pid()); }));
  EXPECT_FALSE(test::wait_until([&] { return !stranger.running(); }, std::chrono::milliseconds(500)))
      << "the manager's exit killed a process group that was no longer its own";
}

TEST(Supervisor, ChildsExitIsReapedAndItsStartFailureReported) {
  os::SupervisedSpawn quick;
  quick.program = "true";
  auto pid = spawn_service_process(quick);
  ASSERT_TRUE(pid) << pid.error().to_string();
  // The supervisor reaps it: no zombie stays behind.
  EXPECT_TRUE(test::wait_until([&] { return !std::filesystem::exists("/proc/" + std::to_string(*pid)); }));

  os::SupervisedSpawn missing;
  missing.program = "/nonexistent/java";
  auto failed = spawn_service_process(missing);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("No such file or directory"), std::string::npos) << failed.error().message;
}

TEST(Supervisor, OutputIsAppendedToTheLogFile) {
  test::TempDir dir;
  auto log = dir / "svc.log";
  test::write_text(log, "before\n");
  os::SupervisedSpawn spawn;
  spawn.program = "sh";
  spawn.args = {"-c", "echo \"out $ZX_VALUE $(pwd)\"; echo err >&2"};
  spawn.env = {{"ZX_VALUE", "v1"}};
  spawn.working_dir = dir.path();
  spawn.output_file = log;
  auto pid = spawn_service_process(spawn);
  ASSERT_TRUE(pid) << pid.error().to_string();
  ASSERT_TRUE(test::wait_until([&] { return test::read_text(log).find("err") != std::string::npos; }));
  EXPECT_EQ(test::read_text(log), "before\nout v1 " + std::filesystem::canonical(dir.path()).string() + "\nerr\n");
}

}  // namespace
}  // namespace zentrix::process
