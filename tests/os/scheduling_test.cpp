#include "os/scheduling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "os/subprocess.h"

namespace zentrix::os {
namespace {

int nice_of_this_thread() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

// What a program started from the calling thread is given: `nice` prints its own value.
std::string nice_of_a_child() {
  Command c;
  c.argv = {"nice"};
  c.description = "Print the nice value";
  c.timeout = std::chrono::seconds(30);
  auto out = run_command(c);
  return out ? out->stdout_text : "failed: " + out.error().message;
}

TEST(UsableCpus, FollowTheAffinityMaskNotTheMachine) {
  // Affinity is per thread on Linux, so narrowing it on a thread of the test's own
  // leaves the rest of the test program alone.
  std::jthread([] {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
    EXPECT_EQ(usable_cpu_count(), static_cast<unsigned>(CPU_COUNT(&all)));
    cpu_set_t picked;
    CPU_ZERO(&picked);
    int kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
      if (!CPU_ISSET(cpu, &all)) continue;
      CPU_SET(cpu, &picked);
      ++kept;
      ASSERT_EQ(::sched_setaffinity(0, sizeof(picked), &picked), 0);
      EXPECT_EQ(usable_cpu_count(), static_cast<unsigned>(kept));
    }
  });
}

TEST(BackgroundPriority, LowersTheThreadAndWhatItStartsOnly) {
  const int before = nice_of_this_thread();
  // A test that already runs lower than the background keeps its own value.
  const int lowered = std::max(before, 10);
  std::jthread([lowered] {
    lower_this_thread_priority();
    EXPECT_EQ(nice_of_this_thread(), lowered);
    EXPECT_EQ(nice_of_a_child(), std::to_string(lowered) + "\n");
    lower_this_thread_priority();  // a second call changes nothing
    EXPECT_EQ(nice_of_this_thread(), lowered);
  });
  EXPECT_EQ(nice_of_this_thread(), before);
  EXPECT_EQ(nice_of_a_child(), std::to_string(before) + "\n");
}

TEST(BackgroundPriority, AThreadAlreadyLowerKeepsItsPriority) {
  std::jthread([] {
    ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 15), 0);
    lower_this_thread_priority();
    EXPECT_EQ(nice_of_this_thread(), 15);
  });
}

}  // namespace
}  // namespace zentrix::os
