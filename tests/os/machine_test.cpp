/*
 * Checks how the MAC address and the machine id are read, with small files in temporary folders
 * standing in for the system's own. The adapter folders follow the layout of /sys/class/net, so
 * the results do not depend on the host's hardware.
 */
#include "os/machine.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace zentrix::os {
namespace {

void add_adapter(const test::TempDir& net, const std::string& name, int ifindex, const std::string& address) {
  std::filesystem::create_directories(net / name);
  test::write_text(net / name / "ifindex", std::to_string(ifindex) + "\n");
  test::write_text(net / name / "address", address + "\n");
}

TEST(MachineMac, FirstNonZeroAddressInIfindexOrder) {
  test::TempDir net;
  add_adapter(net, "lo", 1, "00:00:00:00:00:00");
  add_adapter(net, "aaa-bridge", 7, "02:42:ac:11:00:02");  // sorts first by name, listed last
  // Longer than a six-byte MAC address, so it must be passed over although its index comes before
  // wlan0's.
  add_adapter(net, "ib0", 2, "80:00:02:08:fe:80:00:00:00:00:00:00:00:00:00:00:00:00:00:01");
  add_adapter(net, "wlan0", 3, "A4:5E:60:C2:11:0F");
  add_adapter(net, "eth0", 4, "00:1b:21:3a:4f:10");

  auto mac = first_mac_address(net.path());
  ASSERT_TRUE(mac) << mac.error().to_string();
  // lo (1) is all zeros and ib0 (2) is too long, so wlan0 (3) wins ahead of eth0 (4). Its
  // upper-case digits must parse too.
  EXPECT_EQ(*mac, (MacAddress{0xa4, 0x5e, 0x60, 0xc2, 0x11, 0x0f}));
}

TEST(MachineMac, FailuresAreInvalidConfig) {
  test::TempDir net;
  add_adapter(net, "lo", 1, "00:00:00:00:00:00");
  add_adapter(net, "dummy0", 2, "00:00:00:00:00:00");
  auto none = first_mac_address(net.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), AppError::invalid_config("No MAC address found"));

  // A folder that cannot be listed is reported differently from one without a usable address; only
  // the start of the message is fixed.
  auto unlisted = first_mac_address(net / "absent");
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().kind, ErrorKind::InvalidConfig);
  EXPECT_TRUE(unlisted.error().message.starts_with("Failed to get MAC address: ")) << unlisted.error().message;
}

TEST(MachineId, FirstWordOfTheFile) {
  test::TempDir dir;
  test::write_text(dir / "machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  EXPECT_EQ(read_machine_id(dir / "machine-id"), "3d1219c7c4c5404aaa1f6d2a48adfda4");

  test::write_text(dir / "empty", "\n");
  // A lone newline holds no word, which must be an error and not an empty id.
  auto empty = read_machine_id(dir / "empty");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ErrorKind::InvalidConfig);
  EXPECT_TRUE(empty.error().message.starts_with("Could not find the machine id in ")) << empty.error().message;

  auto missing = read_machine_id(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::InvalidConfig);
  EXPECT_TRUE(missing.error().message.starts_with("Failed to read the machine id: ")) << missing.error().message;
}

}  // namespace
}  // namespace zentrix::os
