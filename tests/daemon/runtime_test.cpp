#include "daemon/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <future>
#include <string>

#include "os/subprocess.h"

namespace zentrix::daemon {
namespace {

// The nice value a program started from one of `pool`'s threads runs at, as `nice` prints it.
std::string nice_of_a_child_on(boost::asio::thread_pool& pool) {
  std::promise<std::string> printed;
  boost::asio::post(pool, [&printed] {
    os::Command c;
    c.argv = {"nice"};
    c.description = "Print the nice value";
    c.timeout = std::chrono::seconds(60);
    auto out = os::run_command(c);
    printed.set_value(out ? out->stdout_text : "failed: " + out.error().message);
  });
  return printed.get_future().get();
}

TEST(RuntimePools, OnlyLongRunningWorkAndWhatItStartsGiveWay) {
  Runtime runtime(1);
  const std::string ours = nice_of_a_child_on(runtime.blocking());
  EXPECT_EQ(nice_of_a_child_on(runtime.health()), ours);
  // A test that already runs lower than the background keeps its own value there too.
  const int lowered = std::max(std::stoi(ours), 10);
  EXPECT_EQ(nice_of_a_child_on(runtime.long_running()), std::to_string(lowered) + "\n");
}

}  // namespace
}  // namespace zentrix::daemon
