// The live log tail against `tail -F -n 200` in the same run, on a 1 GB log:
//   - time to the first 200 lines (wall time from the start to the 200th line);
//   - CPU used while another process appends 10,000 lines a second for 20 seconds
//     (the tail's own thread against the tail process), in CPU milliseconds.
// Goal: no worse than tail -F on both.
// And a viewer's tail that covers most of a 256 MB log (1,000,000 lines, about 75 MB: the
// reply is capped at 50 MiB) against `tail -n 1000000` of the same file, wall time.
//
//   build/bench/log_tail_bench [--benchmark_min_time=1x] (writes 1 GB under $TMPDIR)

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "logs/log_lines.h"
#include "logs/tail.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kLogBytes = 1ull << 30;
constexpr int kAppendSeconds = 20;
constexpr int kLinesPerSecond = 10'000;

const fs::path& big_log() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / "zentrix-tail-bench.log";
    if (!fs::exists(p) || fs::file_size(p) < kLogBytes) {
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      std::string line;
      for (std::uint64_t n = 0, written = 0; written < kLogBytes; ++n) {
        line = "2026-12-14T10:00:00.000Z INFO request " + std::to_string(n) + " served in 12 ms by worker 7\n";
        out << line;
        written += line.size();
      }
    }
    return p;
  }();
  return path;
}

double thread_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// A child that appends kLinesPerSecond lines a second to `path` for `seconds`.
pid_t start_appender(const fs::path& path, int seconds) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  FILE* f = std::fopen(path.c_str(), "ab");
  const auto start = Clock::now();
  for (int tick = 0; tick < seconds * 100; ++tick) {
    for (int i = 0; i < kLinesPerSecond / 100; ++i) std::fprintf(f, "appended line %d %d\n", tick, i);
    std::fflush(f);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (tick + 1)));
  }
  std::fclose(f);
  ::_exit(0);
}

// Runs `tail -F -n 200 path` with its output in a pipe; returns (pid, read end).
std::pair<pid_t, int> start_tail(const fs::path& path) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, -1};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::execlp("tail", "tail", "-F", "-n", "200", path.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// Reads until `lines` line feeds arrived.
void read_lines(int fd, std::size_t lines) {
  char buf[65536];
  std::size_t seen = 0;
  while (seen < lines) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) seen += buf[i] == '\n';
  }
}

// Waits for the child after SIGTERM and returns its CPU time in ms.
double reap_cpu_ms(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  rusage u{};
  ::wait4(pid, &status, 0, &u);
  return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

void BM_FirstBatch_ZentrixTail(benchmark::State& state) {
  const fs::path& log = big_log();
  for (auto _ : state) {
    std::atomic<bool> got{false};
    const auto start = Clock::now();
    Clock::time_point done;
    std::jthread tail([&](std::stop_token stop) {
      zentrix::logs::run_file_tail(
          [&](const zentrix::logs::LogTailEvent& e) {
            if (e.lines.empty() || got) return;
            done = Clock::now();
            got = true;
          },
          "bench", log, stop);
    });
    while (!got) std::this_thread::sleep_for(std::chrono::microseconds(100));
    tail.request_stop();
    tail.join();
    state.SetIterationTime(std::chrono::duration<double>(done - start).count());
  }
}
BENCHMARK(BM_FirstBatch_ZentrixTail)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FirstBatch_TailF(benchmark::State& state) {
  const fs::path& log = big_log();
  for (auto _ : state) {
    const auto start = Clock::now();
    auto [pid, fd] = start_tail(log);
    read_lines(fd, 200);
    const auto done = Clock::now();
    ::close(fd);
    (void)reap_cpu_ms(pid);
    state.SetIterationTime(std::chrono::duration<double>(done - start).count());
  }
}
BENCHMARK(BM_FirstBatch_TailF)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Follows a copy of the log's last part while the appender writes; the iteration time
// is the follower's CPU time in seconds.
void BM_Follow_ZentrixTail(benchmark::State& state) {
  const fs::path log = fs::temp_directory_path() / "zentrix-tail-bench-follow.log";
  for (auto _ : state) {
    fs::remove(log);
    std::ofstream(log) << "start\n";
    double cpu = 0;
    std::atomic<std::uint64_t> lines{0};
    std::jthread tail([&](std::stop_token stop) {
      const double before = thread_cpu_ms();
      zentrix::logs::run_file_tail([&](const zentrix::logs::LogTailEvent& e) { lines += e.lines.size(); }, "bench", log,
                                   stop);
      cpu = thread_cpu_ms() - before;
    });
    const pid_t appender = start_appender(log, kAppendSeconds);
    ::waitpid(appender, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    tail.request_stop();
    tail.join();
    state.counters["lines"] = static_cast<double>(lines);
    state.SetIterationTime(cpu / 1e3);
  }
}
BENCHMARK(BM_Follow_ZentrixTail)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Follow_TailF(benchmark::State& state) {
  const fs::path log = fs::temp_directory_path() / "zentrix-tail-bench-follow.log";
  for (auto _ : state) {
    fs::remove(log);
    std::ofstream(log) << "start\n";
    auto [pid, fd] = start_tail(log);
    std::jthread drain([fd = fd] {
      char buf[65536];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
    const pid_t appender = start_appender(log, kAppendSeconds);
    ::waitpid(appender, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double cpu = reap_cpu_ms(pid);
    drain.join();
    ::close(fd);
    state.SetIterationTime(cpu / 1e3);
  }
}
BENCHMARK(BM_Follow_TailF)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

constexpr std::uint64_t kViewerLogBytes = 256ull << 20;
constexpr std::uint64_t kViewerTailLines = 1'000'000;

const fs::path& viewer_log() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / "zentrix-tail-bench-256.log";
    if (!fs::exists(p) || fs::file_size(p) < kViewerLogBytes) {
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      std::string line;
      for (std::uint64_t n = 0, written = 0; written < kViewerLogBytes; ++n) {
        line = "2026-12-14T10:00:00.000Z INFO request " + std::to_string(n) + " served in 12 ms by worker 7\n";
        out << line;
        written += line.size();
      }
    }
    return p;
  }();
  return path;
}

void BM_LargeTail_ZentrixReadLastLines(benchmark::State& state) {
  const fs::path& log = viewer_log();
  const auto size = fs::file_size(log);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto lines = zentrix::logs::read_last_lines(log, kViewerTailLines, size);
    bytes = 0;
    if (lines) {
      for (const auto& line : *lines) bytes += line.size() + 1;
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_LargeTail_ZentrixReadLastLines)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LargeTail_TailN(benchmark::State& state) {
  const fs::path& log = viewer_log();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      const std::string n = std::to_string(kViewerTailLines);
      ::execlp("tail", "tail", "-n", n.c_str(), log.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[65536];
    bytes = 0;
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) bytes += static_cast<std::uint64_t>(n);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
  }
  state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_LargeTail_TailN)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
