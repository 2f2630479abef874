// CPU cost of one telemetry snapshot (with an empty service list) against the usual
// tools reading the same figures, `free -b` plus `df -P -l`. The snapshot sleeps 250 ms
// between its two CPU readings, so wall time says nothing: both report CPU time (this
// process's for the snapshot, the children's for the tools) as their iteration time.
// Goal: the snapshot costs at most half of the tools.
//
//   build/bench/telemetry_bench [--benchmark_repetitions=5]

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include "os/subprocess.h"
#include "telemetry/telemetry.h"

namespace {

double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

void BM_TelemetrySnapshot(benchmark::State& state) {
  const zentrix::telemetry::ServiceLister none = [] {
    return zentrix::Result<std::vector<zentrix::services::ServiceInfo>>(std::vector<zentrix::services::ServiceInfo>{});
  };
  for (auto _ : state) {
    const double before = cpu_seconds(RUSAGE_SELF);
    auto snapshot = zentrix::telemetry::collect_telemetry_snapshot(none);
    state.SetIterationTime(cpu_seconds(RUSAGE_SELF) - before);
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_TelemetrySnapshot)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_FreeAndDf(benchmark::State& state) {
  for (auto _ : state) {
    const double before = cpu_seconds(RUSAGE_CHILDREN);
    for (std::vector<std::string> argv : {std::vector<std::string>{"free", "-b"}, {"df", "-P", "-l"}}) {
      zentrix::os::Command command;
      command.description = argv.front();
      command.argv = argv;
      auto out = zentrix::os::run_command(command);
      if (!out || !out->success()) state.SkipWithError("tool failed");
    }
    state.SetIterationTime(cpu_seconds(RUSAGE_CHILDREN) - before);
  }
}
BENCHMARK(BM_FreeAndDf)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
