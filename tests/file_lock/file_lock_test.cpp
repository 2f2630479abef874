#include "file_lock/file_lock.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include "config/store.h"
#include "support/process_fixtures.h"

namespace zentrix::file_lock {
namespace {

namespace fs = std::filesystem;

TEST(FileLock, MissingFileIsFreeAtOnce) {
  test::TempDir dir;
  EXPECT_TRUE(file_holder_pids(dir / "nope.jar").empty());
  auto freed = free_file(dir / "nope.jar", 8);
  ASSERT_TRUE(freed);
  EXPECT_EQ(*freed, 0u);
}

TEST(FileLock, FreesAFileHeldOpenAndMapped) {
  test::TempDir dir;
  auto jar = dir / "zelv-orv_abc.jar";
  test::write_text(jar, std::string(4096, 'j'));
  auto holder = test::start_helper(dir.path(), "hold", {"--hold", jar.string(), "--children", "1"});
  auto mapper = test::start_helper(dir.path(), "map", {"--map", jar.string()});
  ASSERT_GT(holder.process->pid(), 0);
  ASSERT_GT(mapper.process->pid(), 0);
  // The forked child and grandchild inherited the open file too.
  auto holders = file_holder_pids(jar);
  EXPECT_EQ(holders.size(), 4u);

  // One pass kills all four: every holder found counts, even one that its parent's tree
  // kill already took.
  auto freed = free_file(jar, 8);
  ASSERT_TRUE(freed) << freed.error();
  EXPECT_EQ(*freed, 4u);
  EXPECT_TRUE(file_holder_pids(jar).empty());
  EXPECT_FALSE(os::pid_alive(static_cast<os::Pid>(holder.process->pid())));
  EXPECT_FALSE(os::pid_alive(static_cast<os::Pid>(mapper.process->pid())));
}

TEST(FileLock, NeverKillsItselfAndReportsAHolderItMayNotKill) {
  test::TempDir dir;
  auto jar = dir / "held.jar";
  test::write_text(jar, "jar");
  // This test process holds the file, and is a parent of the helper that tries to free it:
  // the helper must neither kill itself nor its parent, and reports the holder instead.
  int fd = ::open(jar.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto run = test::start_helper(dir.path(), "free", {"--hold", jar.string(), "--free", jar.string(), "1"});
  ::close(fd);
  ASSERT_EQ(run.report.count("error"), 1u) << run.process->error();
  EXPECT_EQ(run.report.find("error")->second,
            jar.string() + " is still locked after 1s (held by PID(s) [" + std::to_string(::getpid()) + "])");
  EXPECT_TRUE(os::pid_alive(os::current_pid()));
}

TEST(FileLock, FreesAJarHeldByAJvm) {
  ZENTRIX_REQUIRE_JAVA();
  test::TempBaseDir base;
  config::ZentrixConfig cfg;
  auto java = test::link_java_runtime(config::resolve_jres_dir(cfg));
  auto jar = test::build_health_jar(config::resolve_jars_dir(cfg), "zelv-orv_abc.jar");
  test::TempDir work;
  test::RunningProcess jvm(java, {"-jar", jar.string(), "0", (work / "port").string()});
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(work / "port"); }, std::chrono::seconds(30)));
  auto holders = file_holder_pids(jar);
  ASSERT_EQ(holders, std::vector<os::Pid>{static_cast<os::Pid>(jvm.pid())});

  auto freed = free_file(jar, 8);
  ASSERT_TRUE(freed) << freed.error();
  EXPECT_EQ(*freed, 1u);
  EXPECT_FALSE(os::pid_alive(static_cast<os::Pid>(jvm.pid())));
}

TEST(FileLock, LockingProcessesSkipZeroAndSelf) {
  test::TempDir dir;
  auto helper = test::start_helper(dir.path(), "h", {});
  auto gone = test::start_helper(dir.path(), "gone", {});
  auto gone_pid = static_cast<os::Pid>(gone.process->pid());
  ASSERT_TRUE(os::kill_process_tree(gone_pid));
  const std::vector<os::Pid> holders{0, os::current_pid(), static_cast<os::Pid>(helper.process->pid()), gone_pid};

  std::vector<LockingProcess> seen;
  std::size_t cursor = 0;
  while (auto next = next_locking_process(holders, cursor)) seen.push_back(*next);
  EXPECT_EQ(seen, (std::vector<LockingProcess>{{static_cast<std::uint32_t>(helper.process->pid()), "process_helper"},
                                               {gone_pid, ""}}));
  EXPECT_EQ(locking_process_to_json(seen[0]).dump(),
            R"({"pid":)" + std::to_string(helper.process->pid()) + R"(,"name":"process_helper"})");
}

}  // namespace
}  // namespace zentrix::file_lock
