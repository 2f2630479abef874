#include "process/pid_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/process_fixtures.h"

namespace zentrix::process {
namespace {

namespace fs = std::filesystem;

TEST(PidFile, PathWriteReadAndRemove) {
  test::TempBaseDir base;
  config::ZentrixConfig cfg;
  EXPECT_EQ(pid_dir(cfg), base.path() / "logs");
  EXPECT_EQ(pid_file_path(cfg, "zelv-orv"), base.path() / "logs" / "zelv-orv.pid");
  EXPECT_FALSE(read_pid_file(cfg, "zelv-orv").has_value());  // no file

  ASSERT_TRUE(write_pid_file(cfg, "zelv-orv", 4242));
  EXPECT_EQ(test::read_text(pid_file_path(cfg, "zelv-orv")), "4242");
  EXPECT_EQ(read_pid_file(cfg, "zelv-orv"), 4242u);
  remove_pid_file(cfg, "zelv-orv");
  EXPECT_FALSE(fs::exists(pid_file_path(cfg, "zelv-orv")));
  remove_pid_file(cfg, "zelv-orv");  // a missing file is no error

  struct Case {
    const char* text;
    std::optional<os::Pid> pid;
  };
  for (auto c : {Case{"4242", 4242}, Case{" 17\r\n", 17}, Case{"4294967295", 4294967295u}, Case{"4294967296", {}},
                 Case{"-3", {}}, Case{"12abc", {}}, Case{"", {}}, Case{"abc", {}}}) {
    test::write_text(pid_file_path(cfg, "zelv-orv"), c.text);
    EXPECT_EQ(read_pid_file(cfg, "zelv-orv"), c.pid) << '"' << c.text << '"';
  }
  // A PID file that is not a number is left alone.
  EXPECT_TRUE(fs::exists(pid_file_path(cfg, "zelv-orv")));
}

TEST(PidFile, ServicesByPidFromEveryPidFileOfTheFolder) {
  test::TempBaseDir base;
  config::ZentrixConfig cfg;
  EXPECT_TRUE(pid_file_services(cfg).empty());  // no folder yet
  const fs::path dir = pid_dir(cfg);
  test::write_text(dir / "zelv-orv.pid", "101\n");
  test::write_text(dir / "zelv-pacs.pid", "102");
  test::write_text(dir / "zelv-auth.pid", "not a pid");
  test::write_text(dir / "zelv-comm.log", "103");
  test::write_text(dir / "zelv-stale.pid", "101");  // the same pid: the last file by name wins
  const std::map<os::Pid, std::string> expected{{101, "zelv-stale"}, {102, "zelv-pacs"}};
  EXPECT_EQ(pid_file_services(cfg), expected);
}

TEST(PidFile, VerifiedOnlyWhileTheProcessRunsAndIsTheExpectedOne) {
  test::TempDir dir;
  auto live = test::start_helper(dir.path(), "live", {});
  auto gone = test::start_helper(dir.path(), "gone", {});
  ASSERT_GT(live.process->pid(), 0) << live.process->error();
  ASSERT_GT(gone.process->pid(), 0) << gone.process->error();
  const auto live_pid = static_cast<os::Pid>(live.process->pid());
  const auto gone_pid = static_cast<os::Pid>(gone.process->pid());
  ASSERT_TRUE(os::kill_process_tree(gone_pid));

  const auto file = dir / "svc.pid";
  const auto anyone = [](os::Pid) { return true; };
  EXPECT_EQ(verified_pid(file, anyone), std::nullopt) << "no file";
  test::write_text(file, std::to_string(gone_pid));
  EXPECT_EQ(verified_pid(file, anyone), std::nullopt) << "the process has ended";
  test::write_text(file, std::to_string(live_pid));
  EXPECT_EQ(verified_pid(file, [](os::Pid) { return false; }), std::nullopt) << "a stranger has the number";
  os::Pid asked = 0;
  EXPECT_EQ(verified_pid(file, [&](os::Pid pid) { return (asked = pid) != 0; }), live_pid);
  EXPECT_EQ(asked, live_pid);
}

}  // namespace
}  // namespace zentrix::process
