#include "support/private_netns.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

extern char** environ;

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "os/environment.h"
#include "os/subprocess.h"

namespace zentrix::test {

namespace {

namespace fs = std::filesystem;

// Names the one test that a child runs inside its namespace.
constexpr const char* kChildVariable = "ZENTRIX_TEST_NETNS_CHILD";

using VariableMap = std::map<std::string, std::string>;

VariableMap variables_now() {
  VariableMap vars;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto eq = text.find('=');
    if (eq != std::string::npos) vars.emplace(text.substr(0, eq), text.substr(eq + 1));
  }
  return vars;
}

// The environment this test program started with. The child builds the test's fixture
// anew, and a fixture of this process may already have pointed TMPDIR, PATH or the base
// folder at its own folders (0700, and gone when this process's test ends).
const VariableMap kVariablesAtStart = variables_now();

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

std::string current_test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return {};
  return std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace

PrivateNetns private_netns_for_this_test() {
  PrivateNetns outcome;
  const std::string name = current_test_name();
  if (name.empty()) {
    outcome.why_not = "not called from a test";
    return outcome;
  }
  if (os::env_or(kChildVariable) == name) {
    outcome.why_not = bring_loopback_up();
    return outcome;
  }
  if (geteuid() != 0) {
    outcome.why_not = "not root";
    return outcome;
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    outcome.why_not = "/proc/self/exe: " + ec.message();
    return outcome;
  }
  os::Command child;
  child.description = "Run " + name + " in a private network namespace";
  // By its path: a fixture may have set PATH to a folder of its own before it got here.
  const std::string unshare = fs::exists("/usr/bin/unshare") ? "/usr/bin/unshare" : "unshare";
  child.argv = {unshare, "--net", "--", self.string(), "--gtest_filter=" + name, "--gtest_color=no"};
  for (const auto& [variable, value] : kVariablesAtStart) child.env.emplace_back(variable, value);
  for (const auto& [variable, value] : variables_now()) {
    if (!kVariablesAtStart.contains(variable)) child.env_remove.push_back(variable);
  }
  child.env.emplace_back(kChildVariable, name);
  child.timeout = std::chrono::seconds(590);
  auto out = os::run_command(child);
  if (!out) {
    outcome.why_not = out.error().to_string();
    return outcome;
  }
  outcome.ran_in_child = true;
  outcome.passed = out->success();
  outcome.output = out->stdout_text + out->stderr_text;
  outcome.skipped = outcome.passed && outcome.output.find("[  SKIPPED ]") != std::string::npos;
  return outcome;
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
