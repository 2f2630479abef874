#include "support/docker_peer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/test_env.h"
#include "base/text.h"

namespace zentrix::test {

os::CommandOutput docker_cli(const std::vector<std::string>& args) {
  os::Command cmd;
  cmd.argv = {"docker"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.description = "docker " + (args.empty() ? std::string() : args.front());
  cmd.timeout = std::chrono::seconds(120);
  if (auto host = peer_env("ZENTRIX_TEST_DOCKER_HOST")) cmd.env.emplace_back("DOCKER_HOST", *host);
  if (auto config = peer_env("ZENTRIX_TEST_DOCKER_CONFIG")) cmd.env.emplace_back("DOCKER_CONFIG", *config);
  auto out = os::run_command(cmd);
  if (!out) {
    os::CommandOutput failed;
    failed.stderr_text = out.error().to_string();
    return failed;
  }
  return *out;
}

std::string docker_ok(const std::vector<std::string>& args) {
  auto out = docker_cli(args);
  std::string joined;
  for (const auto& a : args) joined += a + " ";
  if (!out.success()) ADD_FAILURE() << "docker " << joined << "failed: " << out.stderr_text << out.stdout_text;
  return std::string(base::trim(out.stdout_text));
}

std::string unique_name(const std::string& suffix) {
  static std::atomic<unsigned> counter{0};
  return "zxt" + std::to_string(::getpid()) + "x" + std::to_string(counter++) + suffix;
}

ScopedImageTag::ScopedImageTag(std::string repository) : ref_(std::move(repository) + ":1") {
  docker_ok({"tag", peer_env("ZENTRIX_TEST_BB_IMAGE").value_or("local/bb:1"), ref_});
}

ScopedImageTag::~ScopedImageTag() { docker_cli({"rmi", ref_}); }

ContainerJanitor::~ContainerJanitor() {
  if (names_.empty()) return;
  std::vector<std::string> args = {"rm", "-f", "-v"};
  args.insert(args.end(), names_.begin(), names_.end());
  docker_cli(args);
}

const std::string& ContainerJanitor::add(const std::string& name) { return names_.emplace_back(name); }

ScopedDockerNetns::ScopedDockerNetns() {
  auto ns = peer_env("ZENTRIX_TEST_DOCKER_NETNS");
  if (!ns) throw std::runtime_error("no docker network namespace");
  const std::string self = "/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/ns/net";
  home_fd_ = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  const int target = ::open(ns->c_str(), O_RDONLY | O_CLOEXEC);
  if (home_fd_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
    if (target >= 0) ::close(target);
    throw std::runtime_error("cannot enter the docker network namespace");
  }
  ::close(target);
}

ScopedDockerNetns::~ScopedDockerNetns() {
  if (home_fd_ >= 0) {
    (void)::setns(home_fd_, CLONE_NEWNET);
    ::close(home_fd_);
  }
}

std::uint16_t free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace zentrix::test
