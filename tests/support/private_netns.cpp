#include "support/private_netns.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>

#include "os/subprocess.h"

namespace zentrix::test {

namespace {

namespace fs = std::filesystem;

ino_t netns_of(const fs::path& ns_link) {
  struct stat st {};
  return ::stat(ns_link.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether every thread of this process is in the network namespace `ns`.
bool all_threads_in(ino_t ns) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    if (netns_of(task.path() / "ns/net") != ns) return false;
  }
  return true;
}

std::size_t thread_count() {
  std::error_code ec;
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task", ec)) ++n;
  return n;
}

std::string bring_loopback_up() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  std::string why;
  if (ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
    why = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
  } else {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(fd, SIOCSIFFLAGS, &req) != 0) why = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
  }
  close(fd);
  return why;
}

ino_t entered = 0;

}  // namespace

std::string enter_private_netns() {
  // Later tests of the same process share the namespace the first one made, as long as
  // no thread (the supervisor's spawner, say) was started outside it.
  if (entered != 0 && netns_of("/proc/thread-self/ns/net") == entered) {
    return all_threads_in(entered) ? std::string()
                                   : "a thread of this process runs outside the test's network namespace; "
                                     "run one test per process (ctest does)";
  }
  if (thread_count() > 1) {
    return "this process already runs other threads, which would stay in the host's network namespace; "
           "run one test per process (ctest does)";
  }
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  if (auto why = bring_loopback_up(); !why.empty()) return why;
  entered = netns_of("/proc/thread-self/ns/net");
  return {};
}

std::string add_loopback_address(const std::string& cidr) {
  os::Command command;
  command.argv = {"ip", "addr", "replace", cidr, "dev", "lo"};
  command.description = "Add " + cidr + " to lo";
  command.timeout = std::chrono::seconds(30);
  auto out = os::run_command(command);
  if (!out) return out.error().to_string();
  return out->success() ? std::string() : os::command_failure_text(command, *out);
}

}  // namespace zentrix::test
