#pragma once

// Moves the calling thread (and every thread and child it starts afterwards) into a
// network namespace of its own with only the loopback interface up, so that a test can
// use the program's fixed ports (80, 81, 3000, 8080...) without meeting the host's.
// Threads started earlier would stay where they were, so a process that already runs
// other threads is refused; later calls in the same process reuse the namespace. Needs
// root. ctest runs each test in a process of its own, so the namespace ends with the test.

#include <string>

#include "support/test_env.h"

namespace zentrix::test {

// Empty on success, else why it could not be done.
std::string enter_private_netns();

// Gives the loopback interface of the namespace one more address ("10.77.0.1/32"), so that
// a client connecting to it is a peer that is not loopback. Empty on success (also when
// the address is there already), else why not.
std::string add_loopback_address(const std::string& cidr);

#define ZENTRIX_REQUIRE_PRIVATE_NETNS()                                                    \
  do {                                                                                     \
    const std::string why_ = ::zentrix::test::enter_private_netns();                       \
    ZENTRIX_REQUIRE_HOST(why_.empty(), "needs a private network namespace (root): " + why_); \
  } while (0)

}  // namespace zentrix::test
