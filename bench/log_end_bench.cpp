// The end of a 2 GB daemon.log through the page's command (`read_daemon_log` with 200
// lines, through the real dispatcher) against `tail -n 200` of the same file, in the same
// run. Each side runs as a fresh process, alternating, ITERATIONS times (default 15):
//   - wall: the call alone inside our process; the whole process for tail (its own
//     start costs it about a millisecond, ours is not counted);
//   - peak RSS: of the whole process, our executable's start included: ours reads its own
//     VmHWM at the end, tail's is GNU time's %M (a forked child's ru_maxrss would count the
//     pages it shares with this program before its exec).
// Goal: wall no more than 2x tail's, peak RSS no more than 64 MiB.
//
//   taskset -c 6,7 build/bench/bench/log_end_bench [ITERATIONS]
// The log is written to /tmp/zentrix-log-end-bench/daemon.log and deleted at the end.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui_commands/dispatcher.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kLogBytes = 2ull << 30;

class NoEvents : public zentrix::gui_commands::EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

// In the child: one call, its wall time in microseconds and the answer's size on stdout.
int read_once() {
  zentrix::gui_commands::CommandContext context{.events = std::make_shared<NoEvents>(), .request_exit = {},
                                                .boot_host = zentrix::platform::current_boot_host()};
  zentrix::gui_commands::Dispatcher dispatcher(context);
  // The command runs on the dispatcher's pool: the call ends when its answer arrives.
  std::promise<zentrix::gui_commands::CommandAnswer> answered;
  const auto start = Clock::now();
  dispatcher.dispatch("read_daemon_log", nlohmann::ordered_json{{"lines", 200}},
                      [&](zentrix::gui_commands::CommandAnswer answer) { answered.set_value(std::move(answer)); });
  const auto answer = answered.get_future().get();
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  const bool ok = answer.ok;
  const std::size_t size = answer.json.size();
  long peak_kib = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) peak_kib = std::atol(line.c_str() + 6);
  }
  std::printf("%lld %zu %ld\n", static_cast<long long>(took), size, peak_kib);
  return ok ? 0 : 1;
}

void write_log(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block;
  for (std::uint64_t n = 0; block.size() < (1u << 20); ++n) {
    block += "2026-12-15T10:00:00.000Z INFO zelv_zentrix::daemon::scheduler: status report " + std::to_string(n) +
             " sent in 42 ms\n";
  }
  for (std::uint64_t written = 0; written < kLogBytes; written += block.size()) out << block;
}

struct Run {
  double wall_ms = 0;
  std::string out;
};

// Runs argv with stdout captured; wall time of the whole process, its peak RSS.
Run run(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(2);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::exit(2);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  Run r;
  char buf[65536];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    if (r.out.size() < 4096) r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0].c_str());
    std::exit(2);
  }
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--read-daemon-log") return read_once();
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;

  const fs::path base = "/tmp/zentrix-log-end-bench";
  const fs::path log = base / "daemon.log";
  std::printf("writing %s (%llu bytes)\n", log.c_str(), static_cast<unsigned long long>(kLogBytes));
  write_log(log);
  ::setenv("ZENTRIX_BASE_DIR", base.c_str(), 1);
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  std::vector<double> ours_call, ours_process, tail_process;
  long ours_peak = 0;
  long tail_peak = 0;
  for (int i = 0; i < iterations; ++i) {
    const Run ours = run({self, "--read-daemon-log"});
    long long call_us = 0;
    std::size_t size = 0;
    long peak = 0;
    std::sscanf(ours.out.c_str(), "%lld %zu %ld", &call_us, &size, &peak);
    ours_call.push_back(static_cast<double>(call_us) / 1000.0);
    ours_process.push_back(ours.wall_ms);
    ours_peak = std::max(ours_peak, peak);
    const Run tail = run({"tail", "-n", "200", log.string()});
    tail_process.push_back(tail.wall_ms);
    (void)run({"/usr/bin/time", "-f", "%M", "-o", (base / "tail-rss").string(), "tail", "-n", "200",
                           log.string()});
    std::ifstream rss(base / "tail-rss");
    long tail_kib = 0;
    rss >> tail_kib;
    tail_peak = std::max(tail_peak, tail_kib);
  }
  fs::remove_all(base);

  const double call = median(ours_call);
  const double tail = median(tail_process);
  std::printf("\n%d runs each, medians; peak RSS is the largest of the runs\n", iterations);
  std::printf("| | wall (ms) | peak RSS (MiB) |\n|---|---|---|\n");
  std::printf("| read_daemon_log, the call | %.2f | |\n", call);
  std::printf("| read_daemon_log, whole process | %.2f | %.1f |\n", median(ours_process), ours_peak / 1024.0);
  std::printf("| tail -n 200, whole process | %.2f | %.1f |\n", tail, tail_peak / 1024.0);
  std::printf("| ratio (call / tail) | %.2f | |\n", call / tail);
  const bool met = call <= 2 * tail && ours_peak <= 64 * 1024;
  std::printf("goal (wall <= 2x tail, peak RSS <= 64 MiB): %s\n", met ? "met" : "NOT met");
  return 0;
}
