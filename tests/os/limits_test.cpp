/*
 * Checks that raise_open_file_limit lifts the soft RLIMIT_NOFILE to the hard limit and returns the
 * value reached.
 */
#include "os/limits.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace zentrix::os {
namespace {

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 128) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = before;
  // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
  // again.
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  auto raised = raise_open_file_limit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  auto again = raise_open_file_limit();  // already at the hard limit: nothing to change
  ::setrlimit(RLIMIT_NOFILE, &before);
  // Checked after the restore, because a failed ASSERT returns at once and would skip it.
  ASSERT_TRUE(raised) << raised.error().message;
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(*raised, static_cast<std::uint64_t>(before.rlim_max));
  EXPECT_EQ(again.value_or(0), static_cast<std::uint64_t>(before.rlim_max));
}

}  // namespace
}  // namespace zentrix::os
