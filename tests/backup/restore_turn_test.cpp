// One restore at a time: a second restore, in this process or another, waits for the
// first; a point-in-time restore restoring its own base backup is not held up by itself.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "backup/restore.h"
#include "backup/run.h"
#include "os/file.h"
#include "os/paths.h"
#include "support/test_env.h"

namespace zentrix::backup {
namespace {

TEST(RestoreTurn, ASecondRestoreWaitsAndOtherProcessesSeeTheLock) {
  test::TempBaseDir base;
  std::future<Status> second;
  {
    RestoreTurn first;
    // Another process's restore would find the lock taken.
    auto other = os::InterProcessLock::try_acquire_path(os::base_dir() / "restore.lock");
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->has_value());

    // The same thread goes on: a restore inside a held turn ends (here: no such backup).
    auto nested = restore_from_backup("H1-missing");
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().kind, ErrorKind::NotFound);

    second = std::async(std::launch::async, [] { return restore_from_backup("H1-missing"); });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  }
  EXPECT_EQ(second.get().error().kind, ErrorKind::NotFound);
  auto free = os::InterProcessLock::try_acquire_path(os::base_dir() / "restore.lock");
  ASSERT_TRUE(free);
  EXPECT_TRUE(free->has_value());
}

}  // namespace
}  // namespace zentrix::backup
