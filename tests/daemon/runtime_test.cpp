#include "daemon/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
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

// A stop signal reaches the jobs before the server is told: a job that would start a
// service next sees the stop first. No job starts after it.
TEST(RuntimeStop, TheJobsAreToldBeforeTheServer) {
  Runtime runtime(1);
  ASSERT_TRUE(runtime.catch_stop_signals());
  std::mutex m;
  std::optional<std::stop_token> job_token;
  std::promise<void> running;
  runtime.spawn("job", [&](const JobContext& ctx) {
    {
      std::lock_guard lock(m);
      job_token = ctx.stop_token();
    }
    running.set_value();
    (void)ctx.sleep_for(std::chrono::hours(1));
  });
  running.get_future().wait();
  std::promise<bool> told_first;
  runtime.on_stop_signal([&] {
    std::lock_guard lock(m);
    told_first.set_value(job_token->stop_requested());
  });
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_TRUE(told_first.get_future().get());

  bool late_ran = false;
  runtime.spawn("late", [&](const JobContext&) { late_ran = true; });
  runtime.shutdown();
  EXPECT_FALSE(late_ran);
}

}  // namespace
}  // namespace zentrix::daemon
