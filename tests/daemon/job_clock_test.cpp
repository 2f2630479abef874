#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>
#include <vector>

#include "daemon/runtime.h"
#include "support/manual_clock.h"

namespace zentrix::daemon {
namespace {

using namespace std::chrono_literals;

// When each tick of a 10 s timer returns, as offsets from the start, while the job's
// cycles take the times given.
std::vector<std::chrono::steady_clock::duration> tick_times(test::ManualJobClock& clock, const JobContext& ctx,
                                                            const std::vector<std::chrono::milliseconds>& work) {
  PeriodicTimer timer(ctx, 10s);
  std::vector<std::chrono::steady_clock::duration> at;
  for (auto w : work) {
    if (!timer.tick()) break;
    at.push_back(clock.now() - clock.start());
    clock.advance(w);
  }
  return at;
}

// The settings' largest values (2^32 - 1 hours or minutes) overflowed the clock's
// nanoseconds into a negative period; they wait the longest period instead.
TEST(JobPeriod, WorkedOutWideAndClampedToTheLongestPeriod) {
  using std::chrono::seconds;
  const auto longest = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kLongestJobPeriod);
  struct Case {
    std::uint64_t count;
    seconds unit;
    std::chrono::steady_clock::duration period;
  };
  for (const auto& c : std::initializer_list<Case>{
           {0, 1h, 0s},
           {1, 1h, 1h},
           {24, 1h, 24h},
           {15, 1min, 15min},
           {876'000, 1h, 876'000h},
           {876'001, 1h, longest},
           {2'562'047, 1h, longest},
           {2'562'048, 1h, longest},  // the first count whose nanoseconds overflowed
           {4'294'967'295, 1h, longest},
           {153'722'867, 1min, longest},
           {153'722'868, 1min, longest},  // likewise in minutes
           {4'294'967'295, 1min, longest},
           {UINT64_MAX, 1h, longest},
           {5, 0s, 0s},
       }) {
    EXPECT_EQ(job_period(c.count, c.unit), c.period) << c.count << " x " << c.unit.count() << "s";
  }
  // A tick that far ahead is still ahead of the clock, however long the machine has run.
  EXPECT_GT(std::chrono::steady_clock::now() + longest, std::chrono::steady_clock::now());
}

TEST(PeriodicTimer, FirstTickIsConsumedSoTheFirstCycleRunsOnePeriodAfterStart) {
  test::ManualJobClock clock;
  std::stop_source stop;
  JobContext ctx(stop.get_token(), clock);
  auto at = tick_times(clock, ctx, {1s, 1s, 1s});
  EXPECT_EQ(at, (std::vector<std::chrono::steady_clock::duration>{10s, 20s, 30s}));
}

// A cycle that overruns is followed by one cycle at the next step of the grid: the ticks
// it missed are skipped, not fired at once one after another.
TEST(PeriodicTimer, OverrunTicksAreSkippedAndTheStepIsKept) {
  struct Case {
    const char* what;
    std::vector<std::chrono::milliseconds> work;
    std::vector<std::chrono::steady_clock::duration> ticks;
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"2.5 periods", {25s, 0s, 0s, 0s}, {10s, 40s, 50s, 60s}},
      {"just over one period", {milliseconds(10'001), 0s, 0s}, {10s, 30s, 40s}},
      {"exactly one period: the next tick is due now", {10s, 0s, 0s}, {10s, 20s, 30s}},
      {"just under one period", {milliseconds(9'999), 0s}, {10s, 20s}},
      {"two overruns", {31s, 1s, 15s, 0s}, {10s, 50s, 60s, 80s}},
  };
  for (const auto& c : cases) {
    test::ManualJobClock clock;
    std::stop_source stop;
    JobContext ctx(stop.get_token(), clock);
    EXPECT_EQ(tick_times(clock, ctx, c.work), c.ticks) << c.what;
  }
}

TEST(PeriodicTimer, StopEndsTheWait) {
  test::ManualJobClock clock;
  std::stop_source stop;
  JobContext ctx(stop.get_token(), clock);
  PeriodicTimer timer(ctx, 10s);
  ASSERT_TRUE(timer.tick());
  stop.request_stop();
  EXPECT_FALSE(timer.tick());
}

TEST(PeriodicTimer, SystemClockWaitEndsAtStopWithoutWaitingThePeriod) {
  std::stop_source stop;
  JobContext ctx(stop.get_token());
  std::jthread stopper([&] { stop.request_stop(); });
  PeriodicTimer timer(ctx, std::chrono::hours(1));
  EXPECT_FALSE(timer.tick());
}

TEST(ManualJobClock, HooksRunAtTheirInstantDuringAWait) {
  test::ManualJobClock clock;
  std::stop_source stop;
  JobContext ctx(stop.get_token(), clock);
  std::chrono::steady_clock::duration seen{};
  clock.at(21s, [&] { seen = clock.now() - clock.start(); });
  EXPECT_TRUE(ctx.sleep_for(30s));
  EXPECT_EQ(seen, 21s);
  EXPECT_EQ(clock.now() - clock.start(), 30s);
}

}  // namespace
}  // namespace zentrix::daemon
