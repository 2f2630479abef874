#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/system_info.h"

namespace zentrix::os {
namespace {

// A container's mount table: its overlay root, a bind-mounted data disk (twice), a
// read-only config bind, a snap's squashfs, an ISO, another container's overlay, Docker's
// merged view, pseudo file systems, and a path with a blank in it.
constexpr std::string_view kMountInfo =
    "600 500 0:52 / / rw,relatime master:300 - overlay overlay rw,lowerdir=/l,upperdir=/u,workdir=/w\n"
    "601 600 0:55 / /proc rw,nosuid,nodev,noexec,relatime - proc proc rw\n"
    "602 600 0:56 / /dev rw,nosuid - tmpfs tmpfs rw,size=65536k,mode=755\n"
    "603 600 0:57 / /sys ro,nosuid,nodev,noexec,relatime - sysfs sysfs ro\n"
    "604 600 8:1 /var/lib/data /data rw,relatime - ext4 /dev/sda1 rw\n"
    "605 600 8:1 /var/lib/data /srv/data rw,relatime - ext4 /dev/sda1 rw\n"
    "606 600 8:1 /etc/zelv /etc/zelv ro,relatime - ext4 /dev/sda1 rw\n"
    "607 600 7:3 / /snap/core/1 ro,nodev,relatime shared:9 - squashfs /dev/loop3 ro\n"
    "608 600 11:0 / /media/cd rw,relatime - iso9660 /dev/sr0 ro\n"
    "609 600 0:60 / /var/lib/docker/overlay2/abc/merged rw,relatime - overlay overlay rw,lowerdir=/x\n"
    "610 600 8:17 / /mnt/backup\\040disk rw,relatime shared:12 master:1 - xfs /dev/sdb1 rw\n"
    "611 600 0:61 / /run rw,nosuid,nodev - tmpfs tmpfs rw\n"
    "612 600 7:4 / /opt/image rw,relatime - erofs /dev/loop4 ro\n";

TEST(DiskMounts, KeepsWritableBlockDevicesAndTheRootOnceEach) {
  const auto mounts = disk_mounts_from_mountinfo(kMountInfo);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : mounts) got.emplace_back(m.source, m.mount);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"overlay", "/"}, {"/dev/sda1", "/data"}, {"/dev/sdb1", "/mnt/backup disk"}};
  EXPECT_EQ(got, expected);
}

TEST(DiskMounts, TheMachinesOwnListHoldsNoImageOrOverlayButTheRoot) {
  for (const auto& disk : list_disks()) {
    EXPECT_GT(disk.total_bytes, 0u) << disk.mount;
    EXPECT_TRUE(disk.name.starts_with("/dev/") || disk.mount == "/") << disk.name << " on " << disk.mount;
    EXPECT_FALSE(disk.mount.starts_with("/snap/")) << disk.mount;
  }
}

}  // namespace
}  // namespace zentrix::os
