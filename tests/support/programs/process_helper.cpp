// A small program that tests start to have something real to look at: it listens on a
// loopback port, holds or maps a file, forks children (each with a grandchild), starts
// supervised children as the manager would, or frees a file, then reports what it did in
// a file ("key value" lines, written whole) and waits to be killed.
//
//   process_helper --ready FILE [--listen] [--hold PATH] [--map PATH] [--children N]
//                  [--supervise N] [--supervise-stopped] [--free PATH SECONDS] [--spin]
//                  [--pad TEXT]
//
// --supervise N starts N copies of itself as supervised children, each with "--children 1"
// and its own report "FILE.<k>". --supervise-stopped starts one supervised child and stops
// it again as a service stop does, then reports "stopped <pid>" once the child is reaped.
// --spin keeps one CPU busy. --pad is ignored (it makes the command line long). SIGTERM
// ends the program normally, so its exit handlers run.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_lock/file_lock.h"
#include "process/kill.h"
#include "process/supervisor.h"

namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(2);
}

int listen_on(int family, std::uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A child that forks one grandchild; both wait to be killed. Returns the child's pid and
// learns the grandchild's through a pipe.
std::pair<pid_t, pid_t> fork_family() {
  int p[2];
  if (::pipe(p) != 0) die("pipe");
  pid_t child = ::fork();
  if (child < 0) die("fork");
  if (child == 0) {
    ::close(p[0]);
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      for (;;) ::pause();
    }
    (void)!::write(p[1], &grandchild, sizeof grandchild);
    ::close(p[1]);
    for (;;) ::pause();
  }
  ::close(p[1]);
  pid_t grandchild = -1;
  (void)!::read(p[0], &grandchild, sizeof grandchild);
  ::close(p[0]);
  return {child, grandchild};
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGTERM, [](int) { std::exit(0); });
  std::string ready;
  std::string report = "pid " + std::to_string(::getpid()) + "\n";
  std::vector<int> keep;
  bool stay = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die(arg.c_str());
      return argv[++i];
    };
    if (arg == "--ready") {
      ready = next();
    } else if (arg == "--listen") {
      // The same port on IPv4 and IPv6 loopback.
      for (int attempt = 0; attempt < 50; ++attempt) {
        int v4 = listen_on(AF_INET, 0);
        if (v4 < 0) die("listen");
        std::uint16_t port = bound_port(v4);
        int v6 = listen_on(AF_INET6, port);
        if (v6 < 0) {
          ::close(v4);
          continue;
        }
        keep.push_back(v4);
        keep.push_back(v6);
        report += "port " + std::to_string(port) + "\n";
        break;
      }
    } else if (arg == "--hold") {
      int fd = ::open(next().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) die("open");
      keep.push_back(fd);
    } else if (arg == "--map") {
      std::string path = next();
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) die("open");
      struct stat st{};
      ::fstat(fd, &st);
      if (::mmap(nullptr, static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 1), PROT_READ, MAP_SHARED, fd, 0) ==
          MAP_FAILED) {
        die("mmap");
      }
      ::close(fd);  // only the mapping holds the file now
    } else if (arg == "--children") {
      int n = std::atoi(next().c_str());
      for (int k = 0; k < n; ++k) {
        auto [child, grandchild] = fork_family();
        report += "child " + std::to_string(child) + "\n";
        report += "grandchild " + std::to_string(grandchild) + "\n";
      }
    } else if (arg == "--supervise") {
      int n = std::atoi(next().c_str());
      for (int k = 0; k < n; ++k) {
        zentrix::os::SupervisedSpawn spawn;
        spawn.program = std::filesystem::read_symlink("/proc/self/exe");
        spawn.args = {"--children", "1"};
        if (!ready.empty()) spawn.args.insert(spawn.args.end(), {"--ready", ready + "." + std::to_string(k)});
        auto pid = zentrix::process::spawn_service_process(spawn);
        if (!pid) {
          std::fprintf(stderr, "%s\n", pid.error().to_string().c_str());
          return 3;
        }
        report += "child " + std::to_string(*pid) + "\n";
      }
    } else if (arg == "--supervise-stopped") {
      zentrix::os::SupervisedSpawn spawn;
      spawn.program = std::filesystem::read_symlink("/proc/self/exe");
      auto pid = zentrix::process::spawn_service_process(spawn);
      if (!pid || !zentrix::process::kill_process_tree(*pid)) return 3;
      // The supervisor reaps it; only then is its number free for someone else.
      const auto entry = "/proc/" + std::to_string(*pid);
      while (std::filesystem::exists(entry)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      report += "stopped " + std::to_string(*pid) + "\n";
    } else if (arg == "--spin") {
      std::thread([] {
        std::atomic<unsigned long> n{0};
        for (;;) n.fetch_add(1, std::memory_order_relaxed);
      }).detach();
    } else if (arg == "--pad") {
      next();
    } else if (arg == "--free") {
      std::string path = next();
      auto seconds = std::strtoull(next().c_str(), nullptr, 10);
      auto freed = zentrix::file_lock::free_file(path, seconds);
      report += freed ? "freed " + std::to_string(*freed) + "\n" : "error " + freed.error() + "\n";
      stay = false;
    } else {
      die(("unknown argument " + arg).c_str());
    }
  }
  if (!ready.empty()) {
    std::string tmp = ready + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << report;
    }
    std::filesystem::rename(tmp, ready);
  }
  while (stay) ::pause();
  return 0;
}
