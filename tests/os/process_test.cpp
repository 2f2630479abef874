/*
 * Checks process listing, port and file-holder lookup, and tree killing against real processes.
 * Most tests start a helper program whose arguments make it listen, hold or map a file, or start
 * children; the ports and pids it reports are read back with report_numbers. A helper's pid is
 * checked to be positive before it is used, and the helper has to stay running while the lookups
 * are made.
 */
#include "os/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include "os/file_holders.h"
#include "os/listening_ports.h"
#include "support/idle_processes.h"
#include "support/process_fixtures.h"

namespace zentrix::os {
namespace {

using test::report_numbers;

// Takes a long so that pids from a helper or its report can be passed as they come.
bool contains(const std::vector<Pid>& pids, long pid) {
  return std::find(pids.begin(), pids.end(), static_cast<Pid>(pid)) != pids.end();
}

TEST(OsProcess, SnapshotShowsAHelperWithParentArgsAndMemory) {
  test::TempDir dir;
  auto helper = test::start_helper(dir.path(), "h", {"--pad", "two words"});
  ASSERT_GT(helper.process->pid(), 0) << helper.process->error();
  auto pid = static_cast<Pid>(helper.process->pid());

  auto all = snapshot_processes();
  auto it = std::find_if(all.begin(), all.end(), [&](const auto& p) { return p.pid == pid; });
  ASSERT_NE(it, all.end());
  EXPECT_EQ(it->name, "process_helper");
  EXPECT_EQ(it->ppid, current_pid());
  EXPECT_GT(it->rss_bytes, 0u);
  EXPECT_GT(it->start_time.count(), 0);
  // Callers get the list in ascending pid order.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; }));

  auto args = process_args(pid);
  // The program path, two arguments that start_helper supplies, then --pad and "two words".
  // Splitting at the blank would give six.
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], test::process_helper_path().string());
  EXPECT_EQ(args[4], "two words");
  EXPECT_TRUE(pid_alive(pid));
  EXPECT_FALSE(read_process(0).has_value());
}

TEST(OsProcess, ZombieCountsAsEnded) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and stream buffers the child copied from the test program.
  if (child == 0) ::_exit(0);
  // Unreaped, the child is a zombie: it exists in /proc but no longer runs.
  ASSERT_TRUE(test::wait_until([&] { return !pid_alive(static_cast<Pid>(child)); }));
  // The entry is still there, so pid_alive said no because of the process state and not because
  // the pid was gone.
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(child)));
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST(OsProcess, ListeningPortsOncePerPortAcrossIpv4AndIpv6) {
  test::TempDir dir;
  auto helper = test::start_helper(dir.path(), "h", {"--listen"});
  ASSERT_GT(helper.process->pid(), 0) << helper.process->error();
  auto pid = static_cast<Pid>(helper.process->pid());
  auto port = report_numbers(helper.report, "port");
  ASSERT_EQ(port.size(), 1u);

  const std::vector<std::uint16_t> expected{static_cast<std::uint16_t>(port[0])};
  EXPECT_EQ(listening_tcp_ports()[pid], expected);
  // Given a list of pids, the result must hold an entry for the helper alone.
  std::vector<Pid> only{pid};
  auto some = listening_tcp_ports(only);
  EXPECT_EQ(some.size(), 1u);
  EXPECT_EQ(some[pid], expected);
}

TEST(OsProcess, FileHoldersByOpenDescriptorAndByMapping) {
  test::TempDir dir;
  auto file = dir / "service.jar";
  test::write_text(file, std::string(8192, 'j'));
  auto holder = test::start_helper(dir.path(), "hold", {"--hold", file.string()});
  // A mapping outlives the descriptor it was made from, so a search of open descriptors alone
  // could miss a process that still uses the file.
  auto mapper = test::start_helper(dir.path(), "map", {"--map", file.string()});
  ASSERT_GT(holder.process->pid(), 0);
  ASSERT_GT(mapper.process->pid(), 0);

  // Another name of the same file finds them too.
  std::filesystem::create_hard_link(file, dir / "renamed.jar");
  // A hard link is the same file under another path, so holders must be matched by file identity
  // and not by name.
  for (const auto& name : {file, dir / "renamed.jar"}) {
    auto holders = file_holder_pids(name);
    EXPECT_TRUE(contains(holders, holder.process->pid())) << name;
    EXPECT_TRUE(contains(holders, mapper.process->pid())) << name;
  }
  // A different file with the same contents is not held.
  test::write_text(dir / "other.jar", std::string(8192, 'j'));
  EXPECT_TRUE(file_holder_pids(dir / "other.jar").empty());
  // A file that does not exist gives an empty list, just like one nobody holds.
  EXPECT_TRUE(file_holder_pids(dir / "missing.jar").empty());
}

TEST(OsProcess, FileHoldersAmongManyProcesses) {
  // Enough processes for the scan to share them out: the holders, started last, sit at the
  // end of the list, and none of the idle ones is taken for a holder.
  test::TempDir dir;
  auto file = dir / "service.jar";
  test::write_text(file, std::string(8192, 'j'));
  test::IdleProcesses idle(600);
  ASSERT_EQ(idle.size(), 600u);
  auto holder = test::start_helper(dir.path(), "hold", {"--hold", file.string()});
  auto mapper = test::start_helper(dir.path(), "map", {"--map", file.string()});
  ASSERT_GT(holder.process->pid(), 0);
  ASSERT_GT(mapper.process->pid(), 0);

  std::vector<Pid> expected{static_cast<Pid>(holder.process->pid()), static_cast<Pid>(mapper.process->pid())};
  // file_holder_pids returns pids in ascending order. Start order is no substitute, because pid
  // numbers can wrap round. Comparing whole lists also proves that no idle process was included.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(file_holder_pids(file), expected);
}

TEST(OsProcess, KillTreeLeavesNoSurvivor) {
  test::TempDir dir;
  auto helper = test::start_helper(dir.path(), "tree", {"--children", "2"});
  ASSERT_GT(helper.process->pid(), 0);
  std::vector<long> family{helper.process->pid()};
  // With --children 2 the helper reports two children and two grandchildren, so family holds five
  // pids. They are collected before the kill, while the report can still be matched to running
  // processes.
  for (auto key : {"child", "grandchild"}) {
    auto pids = report_numbers(helper.report, key);
    ASSERT_EQ(pids.size(), 2u) << key;
    family.insert(family.end(), pids.begin(), pids.end());
  }
  for (long pid : family) ASSERT_TRUE(pid_alive(static_cast<Pid>(pid))) << pid;

  ASSERT_TRUE(kill_process_tree(static_cast<Pid>(helper.process->pid())));
  // pid_alive counts a zombie as ended, so this holds even for a process that has not been reaped
  // yet.
  for (long pid : family) EXPECT_FALSE(pid_alive(static_cast<Pid>(pid))) << pid;

  // Killing a tree whose root has already ended is a NotFound error, not a silent success.
  auto gone = kill_process_tree(static_cast<Pid>(helper.process->pid()));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::NotFound);
}

TEST(OsProcess, AncestorsEndAtTheFirstProcess) {
  auto ancestors = ancestor_pids();
  ASSERT_FALSE(ancestors.empty());
  // The list starts at the direct parent and leaves out the calling process itself.
  EXPECT_EQ(ancestors.front(), static_cast<Pid>(::getppid()));
  EXPECT_FALSE(contains(ancestors, current_pid()));
  EXPECT_GT(total_memory_bytes(), 0u);
}

}  // namespace
}  // namespace zentrix::os
