// CPU cost of the process explorer's listing against the usual tools doing the same job
// (`ps -eo pid,comm,rss,pcpu` for the processes plus `ss -tlnp` for the listening ports),
// with 500 extra idle processes on the machine. The listing sleeps 200 ms to measure CPU
// use, so its wall time says little: both benchmarks report CPU time (this process's for
// the listing, the children's for the tools) as their iteration time.
//
//   build/bench/process_list_bench [--benchmark_repetitions=5]

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/idle_processes.h"
#include "os/subprocess.h"
#include "process_explorer/process_explorer.h"

namespace {

double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

using zentrix::test::IdleProcesses;

void BM_ListProcesses(benchmark::State& state) {
  std::size_t rows = 0;
  for (auto _ : state) {
    double before = cpu_seconds(RUSAGE_SELF);
    auto list = zentrix::process_explorer::list_processes();
    state.SetIterationTime(cpu_seconds(RUSAGE_SELF) - before);
    rows = list.size();
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ListProcesses)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_PsPlusSs(benchmark::State& state) {
  zentrix::os::Command ps;
  ps.argv = {"ps", "-eo", "pid,comm,rss,pcpu"};
  ps.description = "ps";
  zentrix::os::Command ss;
  ss.argv = {"ss", "-tlnp"};
  ss.description = "ss";
  for (auto _ : state) {
    double before = cpu_seconds(RUSAGE_CHILDREN);
    auto a = zentrix::os::run_command(ps);
    auto b = zentrix::os::run_command(ss);
    state.SetIterationTime(cpu_seconds(RUSAGE_CHILDREN) - before);
    if (!a || !b || !a->success() || !b->success()) state.SkipWithError("ps or ss failed");
  }
}
BENCHMARK(BM_PsPlusSs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  IdleProcesses idle(500);
  std::printf("extra idle processes: %zu\n", idle.size());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
