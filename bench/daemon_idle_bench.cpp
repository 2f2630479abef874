// The daemon at rest: the real program with every job running in docker mode against the
// loopback cloud fake (a hospital with 50 inbox messages), five known containers on the
// peer engine and the peer MariaDB on `mysql_port`, the status reported every minute.
// After a warm-up it measures the daemon's CPU time (utime + stime) and resident memory
// (peak VmHWM, last VmRSS) over an idle window, beside collectd run in the foreground on a
// config of its own (10 s interval; cpu, memory, df, processes, csv to a temp folder).
// Also prints the wake-ups (context switches) of each daemon thread in the window, to
// show which job wakes often. bench/daemon_idle.sh starts the peers and runs it.
//
//   build/bench/bench/daemon_idle_bench [warmup_s] [window_s]      (60 and 600 by default)

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/store.h"
#include "os/environment.h"
#include "os/file.h"
#include "support/child_process.h"
#include "support/cloud_fake.h"
#include "support/daemon_process.h"
#include "support/docker_peer.h"
#include "support/ports.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace zentrix;
using Json = nlohmann::ordered_json;

// utime + stime in clock ticks, from /proc/<pid>/stat (or a task's stat).
long long cpu_ticks(const fs::path& stat_file) {
  std::ifstream in(stat_file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Fields after the command: state is field 3; utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

long status_kib(pid_t pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

struct ThreadSample {
  std::string name;
  long long ticks = 0;
  long long switches = 0;
};

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

std::map<long, ThreadSample> thread_samples(pid_t pid) {
  std::map<long, ThreadSample> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    ThreadSample s;
    s.name = first_line(task.path() / "comm");
    s.ticks = cpu_ticks(task.path() / "stat");
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        s.switches += std::strtoll(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
    out.emplace(std::stol(task.path().filename().string()), std::move(s));
  }
  return out;
}

struct Figures {
  double cpu_percent = 0;
  long peak_kib = 0;
  long last_kib = 0;
};

// The local wall clock's minute `hours` from now, as the backup time: the scheduled backup
// stays out of the window.
std::string backup_time_hours_ahead(int hours) {
  const std::time_t t = std::time(nullptr) + hours * 3600;
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

void sleep_seconds(int s) { std::this_thread::sleep_for(std::chrono::seconds(s)); }

}  // namespace

int main(int argc, char** argv) {
  const int warmup = argc > 1 ? std::atoi(argv[1]) : 60;
  const int window = argc > 2 ? std::atoi(argv[2]) : 600;
  const auto docker_host = test::peer_env("ZENTRIX_TEST_DOCKER_HOST");
  const auto mysql_port = test::peer_env("ZENTRIX_TEST_MYSQL_PORT");
  const auto mysql_password = test::peer_env("ZENTRIX_TEST_MYSQL_PASSWORD");
  if (!docker_host || !mysql_port || !mysql_password) {
    std::fprintf(stderr, "needs the Docker Engine and MariaDB peers (bench/daemon_idle.sh starts them)\n");
    return 2;
  }

  test::TempBaseDir base;
  test::CloudFake cloud;
  if (!cloud.install_key("H1")) return 1;
  for (int i = 0; i < 50; ++i) {
    cloud.put_document(fmt::format("hospital/H1/inbox/m{:02}", i),
                       Json{{"subject", {{"stringValue", fmt::format("Message {}", i)}}},
                            {"read", {{"booleanValue", i % 3 == 0}}},
                            {"created_at", {{"timestampValue", fmt::format("2026-03-04T10:{:02}:00Z", i)}}}});
  }

  // Five running known containers, without a network: nothing to probe, nothing to revive.
  const std::string u = test::unique_name();
  std::vector<std::unique_ptr<test::ScopedImageTag>> images;
  test::ContainerJanitor janitor;
  for (const char* service : {"zelv-orv", "zelv-pacs", "zelv-comm", "zelv-counter", "zelv-morrik"}) {
    images.push_back(std::make_unique<test::ScopedImageTag>(fmt::format("local/{}-{}", service, u)));
    test::docker_ok({"run", "-d", "--pull", "never", "--network", "none", "--name",
                     janitor.add(fmt::format("{}-{}", u, service)), images.back()->ref(), "sh", "-c",
                     "trap 'exit 0' TERM; while true; do sleep 60; done"});
  }

  const std::uint16_t port = test::free_tcp_port();
  test::change_config([&](config::ZentrixConfig& c) {
    c.deployment_mode = config::DeploymentMode::Docker;
    c.telemetry_enabled = true;
    c.mysql_host = "127.0.0.1";
    c.mysql_port = static_cast<std::uint16_t>(std::stoi(*mysql_port));
    c.mysql_user = "root";
    c.mysql_password = *mysql_password;
    config::DaemonConfig daemon = config::default_daemon_config();
    daemon.port = port;
    daemon.telemetry_interval_minutes = 1;
    daemon.backup_schedule.backup_time = backup_time_hours_ahead(12);
    c.daemon = daemon;
  });

  // The machine's service tools do nothing for this daemon.
  const fs::path tools = base.path() / "host-tools";
  fs::create_directories(tools);
  for (const char* tool : {"service", "systemctl"}) {
    if (!os::write_file_atomic(tools / tool, "#!/bin/sh\nexit 0\n", 0755)) return 1;
  }

  // collectd in the foreground on its own config.
  const fs::path cd = base.path() / "collectd";
  fs::create_directories(cd / "csv");
  test::write_text(cd / "collectd.conf", fmt::format(R"(Hostname "bench"
FQDNLookup false
BaseDir "{0}"
PIDFile "{0}/collectd.pid"
Interval 10
AutoLoadPlugin false
LoadPlugin cpu
LoadPlugin memory
LoadPlugin df
LoadPlugin processes
LoadPlugin csv
<Plugin csv>
  DataDir "{0}/csv"
  StoreRates false
</Plugin>
)",
                                                   cd.string()));
  test::ChildProcess collectd = test::start_program({"collectd", "-f", "-C", (cd / "collectd.conf").string()});
  if (collectd.pid() <= 0) {
    std::fprintf(stderr, "collectd did not start (package collectd-core)\n");
    return 1;
  }

  test::DaemonProcess daemon(base.path(), {{"ZENTRIX_RUNTIME_DIR", (base.path() / "run").string()},
                                           {"DOCKER_HOST", *docker_host},
                                           {"FIRESTORE_EMULATOR_HOST", cloud.host_port()},
                                           {"STORAGE_EMULATOR_HOST", cloud.host_port()},
                                           {"PATH", tools.string() + ":" + os::env_or("PATH")}});
  if (!daemon.wait_listening()) {
    std::fprintf(stderr, "the daemon did not start:\n%s\n", daemon.log().c_str());
    return 1;
  }
  const pid_t dpid = daemon.pid();
  const pid_t cpid = collectd.pid();

  sleep_seconds(warmup);
  const std::size_t requests_before = cloud.requests().size();
  const long long d0 = cpu_ticks(fmt::format("/proc/{}/stat", dpid));
  const long long c0 = cpu_ticks(fmt::format("/proc/{}/stat", cpid));
  const auto threads_before = thread_samples(dpid);
  const auto t0 = std::chrono::steady_clock::now();
  sleep_seconds(window);
  const long long d1 = cpu_ticks(fmt::format("/proc/{}/stat", dpid));
  const long long c1 = cpu_ticks(fmt::format("/proc/{}/stat", cpid));
  const auto threads_after = thread_samples(dpid);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto requests = cloud.requests();

  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  const auto figures = [&](pid_t pid, long long before, long long after) {
    return Figures{static_cast<double>(after - before) / hz / seconds * 100.0, status_kib(pid, "VmHWM"),
                   status_kib(pid, "VmRSS")};
  };
  const Figures ours = figures(dpid, d0, d1);
  const Figures theirs = figures(cpid, c0, c1);

  // Requests by method and document path below the documents root, ids of documents in
  // a collection folded into "*".
  std::map<std::string, int> by_kind;
  const std::string root = "/v1/" + cloud.documents_root();
  for (std::size_t i = requests_before; i < requests.size(); ++i) {
    std::string path = requests[i].path();
    if (path.rfind(root, 0) == 0) path = path.substr(root.size());
    for (const char* folder : {"/inbox/", "/alerts/", "/commands/"}) {
      const auto at = path.find(folder);
      if (at != std::string::npos) path = path.substr(0, at + std::strlen(folder)) + "*";
    }
    ++by_kind[requests[i].method + " " + path];
  }

  std::printf("daemon (docker mode, 5 known containers, MariaDB peer, report every 1 min) vs collectd "
              "(-f, 10 s; cpu, memory, df, processes, csv)\n");
  std::printf("warm-up %d s, window %.0f s, %ld CPUs online\n", warmup, seconds, sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%-14s %12s %14s %14s\n", "process", "CPU % core", "peak RSS MB", "last RSS MB");
  const auto row = [](const char* name, const Figures& f) {
    std::printf("%-14s %12.3f %14.1f %14.1f\n", name, f.cpu_percent, static_cast<double>(f.peak_kib) / 1024.0,
                static_cast<double>(f.last_kib) / 1024.0);
  };
  row("zelv-zentrix", ours);
  row("collectd", theirs);
  std::printf("ratios zelv-zentrix/collectd: CPU %.2f, peak RSS %.2f, last RSS %.2f\n",
              theirs.cpu_percent > 0 ? ours.cpu_percent / theirs.cpu_percent : 0.0,
              static_cast<double>(ours.peak_kib) / static_cast<double>(std::max(1L, theirs.peak_kib)),
              static_cast<double>(ours.last_kib) / static_cast<double>(std::max(1L, theirs.last_kib)));
  std::printf("goals: RSS < 30 MB (%s), CPU < 0.5 %% of a core (%s)\n",
              ours.peak_kib < 30 * 1024 ? "met" : "MISSED", ours.cpu_percent < 0.5 ? "met" : "MISSED");

  std::printf("\ncloud requests of the daemon in the window:\n");
  for (const auto& [kind, n] : by_kind) std::printf("  %4d  %s\n", n, kind.c_str());
  std::printf("\ndaemon threads that woke in the window (wake-ups = context switches):\n");
  std::printf("  %8s %-16s %10s %10s\n", "tid", "name", "wake-ups", "CPU ticks");
  int idle = 0;
  for (const auto& [tid, after] : threads_after) {
    const auto before = threads_before.find(tid);
    const long long sw = after.switches - (before == threads_before.end() ? 0 : before->second.switches);
    const long long ticks = after.ticks - (before == threads_before.end() ? 0 : before->second.ticks);
    if (sw == 0 && ticks == 0) {
      ++idle;
      continue;
    }
    std::printf("  %8ld %-16s %10lld %10lld%s\n", tid, after.name.c_str(), sw, ticks,
                before == threads_before.end() ? "  (new in the window)" : "");
  }
  std::printf("  and %d threads that never woke\n", idle);

  daemon.signal(SIGTERM);
  daemon.wait_exit(std::chrono::seconds(60));
  return 0;
}
