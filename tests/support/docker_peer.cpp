/*
 * Runs the docker command line against the test engine and ties what a test creates to C++ scopes.
 * docker_cli starts the process; docker_ok, wait_inspect and the scopes for image tags and
 * containers go through it and differ in how they treat a failure. Setting up reports failures,
 * while removing tags and containers ignores them.
 */
#include "support/docker_peer.h"

#include <fcntl.h>
#include <sched.h>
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
  // A run without a result becomes a CommandOutput with the reason in stderr_text, so callers read
  // one type in either case.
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
  // The failure is non-fatal: the test goes on and still gets whatever was printed.
  if (!out.success()) ADD_FAILURE() << "docker " << joined << "failed: " << out.stderr_text << out.stdout_text;
  return std::string(base::trim(out.stdout_text));
}

bool wait_inspect(const std::string& name, const std::string& format,
                  const std::function<bool(const std::string&)>& accept) {
  return wait_until(
      [&] {
        auto out = docker_cli({"inspect", "-f", format, name});
        std::string text = out.stdout_text;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        // accept is not asked while inspect fails, so a container that does not exist yet just
        // counts as not ready.
        return out.success() && accept(text);
      },
      std::chrono::seconds(30));
}

std::string unique_name(const std::string& suffix) {
  static std::atomic<unsigned> counter{0};
  return "zxt" + std::to_string(::getpid()) + "x" + std::to_string(counter++) + suffix;
}

std::string test_image() { return peer_env("ZENTRIX_TEST_BB_IMAGE").value_or("local/bb:1"); }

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

// The reference is to the stored copy and holds until the next add, which may move the strings.
const std::string& ContainerJanitor::add(const std::string& name) { return names_.emplace_back(name); }

ScopedDockerNetns::ScopedDockerNetns() {
  auto ns = peer_env("ZENTRIX_TEST_DOCKER_NETNS");
  if (!ns) throw std::runtime_error("no docker network namespace");
  // setns acts on one thread, and /proc/self/ns/net would name the main thread's namespace, so the
  // path goes through the calling thread's id.
  const std::string self = "/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/ns/net";
  home_fd_ = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  const int target = ::open(ns->c_str(), O_RDONLY | O_CLOEXEC);
  if (home_fd_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
    if (target >= 0) ::close(target);
    throw std::runtime_error("cannot enter the docker network namespace");
  }
  ::close(target);
}

// Must run on the thread that ran the constructor, since only the calling thread is moved back.
ScopedDockerNetns::~ScopedDockerNetns() {
  if (home_fd_ >= 0) {
    (void)::setns(home_fd_, CLONE_NEWNET);
    ::close(home_fd_);
  }
}

}  // namespace zentrix::test
