#pragma once

// Runs a test in a network namespace of its own with only the loopback interface up, so
// that it can use the program's fixed ports (80, 81, 3000, 3306, 8080...) without meeting
// the host's, and the host's servers on those ports cannot answer it. The test runs again
// in a child process of this test program started in a new namespace; this process stays
// where it was, so neither a thread started by an earlier test nor a later test of the
// same process is moved. Needs root.

#include <string>

#include "support/test_env.h"

namespace zentrix::test {

struct PrivateNetns {
  // Empty when the test may go on here (this is the child, inside its namespace) or ran
  // in the child; else why neither could be done.
  std::string why_not;
  // The test ran in a child: `passed` and the child's `output` say how.
  bool ran_in_child = false;
  bool passed = false;
  bool skipped = false;
  std::string output;
};

// In the child: brings up the loopback interface and says to go on. Elsewhere: runs the
// current test in a child in a new network namespace and waits for it.
PrivateNetns private_netns_for_this_test();

// Gives the loopback interface of the namespace one more address ("10.77.0.1/32"), so that
// a client connecting to it is a peer that is not loopback. Empty on success (also when
// the address is there already), else why not.
std::string add_loopback_address(const std::string& cidr);

// The test goes on only inside its private namespace; this process reports the child's result.
#define ZENTRIX_REQUIRE_PRIVATE_NETNS()                                                                  \
  do {                                                                                                   \
    const auto ns_ = ::zentrix::test::private_netns_for_this_test();                                    \
    ZENTRIX_REQUIRE_HOST(ns_.why_not.empty(), "needs a private network namespace (root): " + ns_.why_not); \
    if (ns_.ran_in_child) {                                                                              \
      if (!ns_.passed) FAIL() << "in its private network namespace:\n" << ns_.output;                    \
      if (ns_.skipped) GTEST_SKIP() << "skipped in its private network namespace:\n" << ns_.output;     \
      GTEST_SKIP() << "ran and passed in a private network namespace of its own";                        \
    }                                                                                                    \
  } while (0)

}  // namespace zentrix::test
