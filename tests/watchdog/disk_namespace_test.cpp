/*
 * Checks that a disk listing leaves out squashfs and overlay mounts, yet reports a nearly full
 * ext4 mount as critical. The outer test builds the images as root, then runs this same test
 * binary again under unshare, selecting only the disabled test. That second process does the
 * mounting and the checks in its own mount namespace, finding the images through an environment
 * variable. The outer test judges it by its exit status and its printed summary.
 */
#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "os/subprocess.h"
#include "os/system_info.h"
#include "support/test_env.h"
#include "watchdog/watchdog.h"

namespace zentrix::watchdog {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNamespaceDir = "ZENTRIX_TEST_DISK_NS_DIR";

// A failure is recorded here with the command's stderr, and the returned bool lets callers stop
// through ASSERT_TRUE, since later steps need the earlier mounts and images.
bool run(const std::vector<std::string>& argv) {
  os::Command command;
  command.description = argv.front();
  command.timeout = std::chrono::minutes(2);
  command.argv = argv;
  auto r = os::run_command(command);
  EXPECT_TRUE(r && r->success()) << argv.front() << ": " << (r ? r->stderr_text : r.error().to_string());
  return r && r->success();
}

// The body of the test below, run by it inside a mount namespace of its own: mounts a
// squashfs image, an ext4 image filled to 96 % and an overlay over the squashfs, and
// checks what the disk list makes of them. Disabled, so that only that test runs it.
TEST(DiskNamespace, DISABLED_Inside) {
  const char* dir_env = std::getenv(kNamespaceDir);
  ASSERT_NE(dir_env, nullptr) << "run by DiskNamespace.ImagesAndOverlaysAreLeftOutAndAFullDiskIsFlagged";
  const fs::path dir(dir_env);
  for (const auto* sub : {"squash", "ext", "merged"}) fs::create_directories(dir / sub);
  ASSERT_TRUE(run({"mount", "-o", "loop,ro", (dir / "image.sqfs").string(), (dir / "squash").string()}));
  ASSERT_TRUE(run({"mount", "-o", "loop", (dir / "ext.img").string(), (dir / "ext").string()}));
  // Made only after ext is mounted, or the mount would hide them. Overlayfs needs upperdir and
  // workdir on the same filesystem.
  fs::create_directories(dir / "ext" / "upper");
  fs::create_directories(dir / "ext" / "work");
  ASSERT_TRUE(run({"mount", "-t", "overlay", "overlay", "-o",
                   "lowerdir=" + (dir / "squash").string() + ",upperdir=" + (dir / "ext" / "upper").string() +
                       ",workdir=" + (dir / "ext" / "work").string(),
                   (dir / "merged").string()}));
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs((dir / "ext").c_str(), &vfs), 0);
  const double total = static_cast<double>(vfs.f_blocks) * vfs.f_frsize;
  // Bytes to write so that about 4 % of the total stays available: with a total of 100 MiB and 98
  // available, 94 are written and 4 remain. The loop writes whole 64 KiB blocks, so it can pass
  // the target by less than one block.
  const double fill = static_cast<double>(vfs.f_bavail) * vfs.f_frsize - total * 0.04;
  {
    std::ofstream out(dir / "ext" / "fill", std::ios::binary);
    const std::string block(1 << 16, 'x');
    for (double written = 0; written < fill; written += block.size()) out.write(block.data(), block.size());
  }
  ::sync();

  bool saw_ext = false;
  for (const auto& disk : os::list_disks()) {
    EXPECT_NE(disk.mount, (dir / "squash").string());
    EXPECT_NE(disk.mount, (dir / "merged").string());
    if (disk.mount == (dir / "ext").string()) {
      saw_ext = true;
      // Only this disk is passed in, so a fuller disk of the host cannot decide the result.
      const auto usage = fullest_disk({disk});
      ASSERT_TRUE(usage);
      EXPECT_EQ(disk_severity(usage->used_percent), "critical") << usage->used_percent;
    }
  }
  // Without this, an empty list would pass the loop unchecked.
  EXPECT_TRUE(saw_ext);
}

TEST(DiskNamespace, ImagesAndOverlaysAreLeftOutAndAFullDiskIsFlagged) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "mounting images needs root");
  ZENTRIX_REQUIRE_HOST(fs::exists("/usr/bin/mksquashfs"), "squashfs-tools is not installed");
  test::TempDir dir;
  fs::create_directories(dir / "content");
  std::ofstream(dir / "content" / "file") << "content";
  ASSERT_TRUE(run({"mksquashfs", (dir / "content").string(), (dir / "image.sqfs").string(), "-quiet", "-noappend"}));
  ASSERT_TRUE(run({"truncate", "-s", "32M", (dir / "ext.img").string()}));
  // -F accepts a regular file as the target; -m 0 reserves no blocks for root.
  ASSERT_TRUE(run({"mkfs.ext4", "-q", "-F", "-m", "0", (dir / "ext.img").string()}));
  // Mounts made in the private namespace go away with it.
  os::Command command;
  command.description = "disk list in a mount namespace";
  command.timeout = std::chrono::minutes(3);
  command.env = {{kNamespaceDir, dir.path().string()}};
  // The link is resolved here because inside unshare /proc/self/exe would name unshare itself.
  command.argv = {"unshare", "--mount", "--propagation", "private", fs::read_symlink("/proc/self/exe").string(),
                  "--gtest_also_run_disabled_tests", "--gtest_filter=DiskNamespace.DISABLED_Inside"};
  auto r = os::run_command(command);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success()) << r->stdout_text << r->stderr_text;
  // A filter that matches no test can still exit with success, so the summary must show that one
  // test passed.
  EXPECT_NE(r->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << r->stdout_text;
}

}  // namespace
}  // namespace zentrix::watchdog
