// list_services in docker mode with 30 running hospital-service containers, against
// `docker ps -a` on the same engine in the same run. A counting proxy in front of the
// engine's socket reports how many Engine requests each makes.
//
// Needs the test engine (ZENTRIX_TEST_DOCKER_HOST, ZENTRIX_TEST_BB_IMAGE); run it through
// bench/services_list.sh, which starts the engine and runs this inside its network
// namespace so that the health probes reach the published ports.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "os/subprocess.h"
#include "config/config.h"
#include "config/store.h"
#include "services/listing.h"

namespace {

namespace fs = std::filesystem;
using namespace zentrix;

// One more than two rounds of the 14 kinds below would give 29; with 30, the first two kinds run
// three times and the other twelve twice.
constexpr int kContainers = 30;

// An unset variable reads as an empty string, so callers treat unset and empty alike.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Forwards every connection on `listen_path` to `target`, counting the HTTP request lines
// that pass from client to engine.
class CountingProxy {
 public:
  CountingProxy(fs::path listen_path, fs::path target) : path_(std::move(listen_path)), target_(std::move(target)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ::unlink(path_.c_str());
    // Once listen() has succeeded the kernel queues clients, so a connection made before
    // accept_loop first runs waits instead of being refused.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) std::abort();
    // accept_loop has no exit, so its thread is detached and never joined.
    std::thread([this] { accept_loop(); }).detach();
  }
  // A running total since the proxy was built; the benchmarks take the difference of two readings.
  std::uint64_t requests() const { return requests_.load(); }
  const fs::path& path() const { return path_; }

 private:
  static int connect_to(const fs::path& p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Copies one direction until end of input, an error or a short write, then shuts down the
  // writing side of `to`. That passes the end of input on while the opposite direction can still
  // carry the rest of a reply.
  void pump(int from, int to, bool count) {
    std::array<char, 65536> buf{};
    std::string carry;
    for (;;) {
      const ssize_t n = ::read(from, buf.data(), buf.size());
      if (n <= 0) break;
      if (count) {
        std::string window = carry + std::string(buf.data(), static_cast<std::size_t>(n));
        // The pattern is 11 bytes long, so the step of 11 resumes the search just past each match.
        for (std::size_t pos = 0; (pos = window.find(" HTTP/1.1\r\n", pos)) != std::string::npos; pos += 11) ++requests_;
        // Keeping the last 10 bytes, one less than the pattern, finds a match split over two
        // reads: " HTTP/1." at the end of one and "1\r\n" at the start of the next count once. A
        // whole match can't fit in the carry, so none is counted twice.
        carry = window.size() > 10 ? window.substr(window.size() - 10) : window;
      }
      if (::write(to, buf.data(), static_cast<std::size_t>(n)) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  void accept_loop() {
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int engine = connect_to(target_);
      if (engine < 0) {
        ::close(client);
        continue;
      }
      // Each connection gets two threads, one for each direction. Both descriptors are closed only
      // after both pumps have ended; closing earlier could let a new connection reuse a number
      // that a pump still reads or writes.
      std::thread([this, client, engine] {
        std::thread back([this, client, engine] { pump(engine, client, false); });
        pump(client, engine, true);
        back.join();
        ::close(client);
        ::close(engine);
      }).detach();
    }
  }

  fs::path path_, target_;
  int fd_ = -1;
  // Atomic because the pumps of several connections add to it while the benchmark thread reads it.
  std::atomic<std::uint64_t> requests_{0};
};

// A failure is printed and not passed on, so callers carry on. A command that ran but exited
// non-zero still returns its output; only one that gave no result returns an empty CommandOutput.
os::CommandOutput docker(const std::vector<std::string>& args, const std::string& host) {
  os::Command cmd;
  cmd.argv = {"docker"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.description = "docker";
  cmd.env = {{"DOCKER_HOST", host}};
  auto out = os::run_command(cmd);
  if (!out || !out->success()) {
    std::fprintf(stderr, "docker %s failed: %s\n", args.empty() ? "" : args[0].c_str(),
                 out ? out->stderr_text.c_str() : out.error().to_string().c_str());
  }
  return out.value_or(os::CommandOutput{});
}

// Setup and cleanup use `engine_host` directly, so their requests stay out of the proxy's count.
struct Fixture {
  std::string engine_host;
  fs::path dir;
  std::unique_ptr<CountingProxy> proxy;
  std::vector<std::string> containers;
  std::vector<std::string> images;
};

// Benchmark functions receive only the State, so main() hands them its local fixture through this
// pointer before running them.
Fixture* g_fixture = nullptr;

void BM_list_services(benchmark::State& state) {
  // The library may call this function several times with different iteration counts, so each call
  // takes its own starting point.
  const std::uint64_t before = g_fixture->proxy->requests();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto listed = services::list_services();
    if (!listed) {
      state.SkipWithError(listed.error().to_string().c_str());
      return;
    }
    rows = listed->size();
  }
  state.counters["rows"] = static_cast<double>(rows);
  // Requests per iteration: 60 requests over 12 iterations show as 5.
  state.counters["engine_requests"] =
      static_cast<double>(g_fixture->proxy->requests() - before) / static_cast<double>(state.iterations());
}

void BM_docker_ps_all(benchmark::State& state) {
  const std::string host = "unix://" + g_fixture->proxy->path().string();
  const std::uint64_t before = g_fixture->proxy->requests();
  for (auto _ : state) benchmark::DoNotOptimize(docker({"ps", "-a"}, host));
  state.counters["engine_requests"] =
      static_cast<double>(g_fixture->proxy->requests() - before) / static_cast<double>(state.iterations());
}

// Real time, because much of the work happens in the engine and the docker client, which this
// process's CPU time leaves out.
BENCHMARK(BM_list_services)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_docker_ps_all)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  Fixture fx;
  fx.engine_host = env("ZENTRIX_TEST_DOCKER_HOST");
  const std::string base_image = env("ZENTRIX_TEST_BB_IMAGE").empty() ? "local/bb:1" : env("ZENTRIX_TEST_BB_IMAGE");
  if (fx.engine_host.rfind("unix://", 0) != 0) {
    std::fprintf(stderr, "set ZENTRIX_TEST_DOCKER_HOST (bench/services_list.sh starts an engine)\n");
    return 2;
  }
  // A writable array, since mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/zentrix-bench-XXXXXX";
  fx.dir = ::mkdtemp(tmpl);
  fx.proxy = std::make_unique<CountingProxy>(fx.dir / "proxy.sock", fx.engine_host.substr(7));
  ::setenv("ZENTRIX_BASE_DIR", (fx.dir / "base").c_str(), 1);
  ::setenv("DOCKER_HOST", ("unix://" + fx.proxy->path().string()).c_str(), 1);
  if (!config::write_config(config::ZentrixConfig{})) return 2;

  // 30 running services: the 13 actuator services (each answering UP on its published
  // management port) and the web tier, cycling through their images.
  const std::array<std::pair<const char*, int>, 14> kinds{{{"zelv-pelvan", 8081}, {"zelv-auth", 8080},
                                                           {"zelv-orv", 8082}, {"zelv-pacs", 8083},
                                                           {"zelv-jomble", 8084}, {"zelv-comm", 8085},
                                                           {"zelv-realtime", 8086}, {"zelv-tarvik", 8087},
                                                           {"zelv-bridge", 8094}, {"zelv-integration", 8088},
                                                           {"zelv-morrik", 8096}, {"zelv-vendral", 8089},
                                                           {"zelv-counter", 8095}, {"zelv-ostrel", 80}}};
  // The pid keeps this run's image and container names apart from those of another run.
  const std::string tag = fmt::format("zxbench{}", ::getpid());
  for (const auto& [repo, port] : kinds) {
    const std::string ref = fmt::format("local/{}-{}:1", repo, tag);
    // Every kind is the same base image under another name; the listing sees 14 repositories
    // without any build or pull.
    docker({"tag", base_image, ref}, fx.engine_host);
    fx.images.push_back(ref);
  }
  for (int i = 0; i < kContainers; ++i) {
    // Images were added in the order of `kinds`, so the same index picks both: container 13 is
    // zelv-ostrel and container 14 is zelv-pelvan again.
    const auto& [repo, port] = kinds[static_cast<std::size_t>(i) % kinds.size()];
    const std::string name = fmt::format("{}-{}", tag, i);
    // Two host ports per container, service then health: container 3 gets 30006 and 30007, the
    // last one 30058 and 30059.
    const int host_port = 30000 + i * 2;
    const bool actuator = port != 80;
    // Port 80 marks the web tier, which answers on that port itself; the others answer health 1000
    // higher, 8081 on 9081.
    const int health_port = actuator ? port + 1000 : port;
    // The doubled braces are fmt's escape for single ones. `httpd -f` stays in the foreground,
    // which keeps the container running.
    const std::string script =
        actuator ? fmt::format(R"(mkdir -p /w/actuator && echo '{{"status":"UP"}}' > /w/actuator/health && httpd -f -p {} -h /w)",
                               health_port)
                 : fmt::format("mkdir -p /w && echo ok > /w/index.html && httpd -f -p {} -h /w", health_port);
    docker({"run", "-d", "--pull", "never", "--name", name, "-p", fmt::format("{}:{}", host_port, port), "-p",
            fmt::format("{}:{}", host_port + 1, health_port), fx.images[static_cast<std::size_t>(i) % kinds.size()],
            "sh", "-c", script},
           fx.engine_host);
    fx.containers.push_back(name);
  }
  // Gives the httpd processes time to start before the first listing probes them.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  g_fixture = &fx;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Containers go before images, since the engine refuses to remove an image that a running
  // container uses.
  std::vector<std::string> rm = {"rm", "-f"};
  rm.insert(rm.end(), fx.containers.begin(), fx.containers.end());
  docker(rm, fx.engine_host);
  // Removes only this run's tags; the base image keeps its own name.
  std::vector<std::string> rmi = {"rmi"};
  rmi.insert(rmi.end(), fx.images.begin(), fx.images.end());
  docker(rmi, fx.engine_host);
  // With an error code, a failed removal doesn't throw and the exit status stays 0.
  std::error_code ec;
  fs::remove_all(fx.dir, ec);
  return 0;
}
