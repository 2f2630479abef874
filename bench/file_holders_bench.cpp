// Wall time of finding who holds a JAR open (the holder scan behind the services screen's
// list of locking processes and the forced restart) against `fuser` and `lsof -t` on the
// same file, in the same run, with 2,000 extra idle processes on the machine and one of
// them holding the file.
//
//   build/bench/file_holders_bench [--benchmark_repetitions=5]

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/idle_processes.h"
#include "os/file_holders.h"
#include "os/subprocess.h"

namespace {

std::filesystem::path g_jar;
pid_t g_holder = 0;

using zentrix::test::IdleProcesses;

void BM_HolderScan(benchmark::State& state) {
  std::size_t found = 0;
  for (auto _ : state) {
    const auto pids = zentrix::os::file_holder_pids(g_jar);
    found = pids.size();
    if (pids.size() != 1 || pids.front() != static_cast<zentrix::os::Pid>(g_holder)) state.SkipWithError("the holder was not found");
  }
  state.counters["holders"] = static_cast<double>(found);
}
BENCHMARK(BM_HolderScan)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void run_tool(benchmark::State& state, std::vector<std::string> argv) {
  zentrix::os::Command tool;
  tool.argv = std::move(argv);
  tool.description = tool.argv.front();
  for (auto _ : state) {
    auto out = zentrix::os::run_command(tool);
    if (!out || out->stdout_text.find(std::to_string(g_holder)) == std::string::npos) {
      state.SkipWithError("the tool did not name the holder");
    }
  }
}

void BM_Fuser(benchmark::State& state) { run_tool(state, {"fuser", g_jar.string()}); }
BENCHMARK(BM_Fuser)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_LsofT(benchmark::State& state) { run_tool(state, {"lsof", "-t", g_jar.string()}); }
BENCHMARK(BM_LsofT)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char dir_template[] = "/tmp/zx-holders-bench-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 1;
  const std::filesystem::path dir = dir_template;
  g_jar = dir / "zelv-pacs_20260101-000000-abc1234.jar";
  std::ofstream(g_jar) << std::string(1 << 20, 'j');
  {
    IdleProcesses idle(2000, g_jar);
    g_holder = idle.first();
    // The holder has opened the file once a scan sees it.
    for (int i = 0; i < 200 && zentrix::os::file_holder_pids(g_jar).empty(); ++i) ::usleep(10000);
    std::printf("extra idle processes: %zu, holder %d\n", idle.size(), g_holder);
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
