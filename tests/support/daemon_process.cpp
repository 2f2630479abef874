/*
 * Starts the built program as a daemon and finds, describes or ends processes through /proc. The
 * daemon is followed by rereading its log file until a line appears. Process searches work on a
 * snapshot, so a process may vanish before its /proc entry is read; the lookups then skip it or
 * print blanks instead of failing.
 */
#include "support/daemon_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "os/process.h"
#include "platform/boot_task.h"

#include "support/test_env.h"

namespace zentrix::test {

namespace {

namespace fs = std::filesystem;

ChildProcess start_daemon(const fs::path& base, std::map<std::string, std::string> env,
                          std::vector<std::string> argv) {
  // Set after the caller's variables, so it replaces a base directory given there.
  env["ZENTRIX_BASE_DIR"] = base.string();
  const EnvList all(env.begin(), env.end());
  // The prefix comes first: prlimit with its options, then the program, then daemon.
  argv.push_back(program_path().string());
  argv.push_back("daemon");
  return start_program(std::move(argv), all);
}

}  // namespace

DaemonProcess::DaemonProcess(const fs::path& base, const std::map<std::string, std::string>& env,
                             std::vector<std::string> prefix)
    : process_(start_daemon(base, env, std::move(prefix))), log_(base / "daemon.log") {}

bool DaemonProcess::wait_for_log(const std::string& line) const {
  // Generous: an ASan daemon starting on a loaded two-core machine can take many seconds.
  return wait_until([&] { return log().find(line) != std::string::npos; }, std::chrono::seconds(90));
}

bool DaemonProcess::wait_listening() const { return wait_for_log("Daemon listening on http://"); }

std::string DaemonProcess::log() const { return fs::exists(log_) ? read_text(log_) : std::string(); }

int DaemonProcess::wait_exit(std::chrono::seconds timeout) { return process_.wait_for(timeout); }

std::vector<std::uint32_t> daemons_of(const fs::path& exe) {
  std::vector<std::uint32_t> pids;
  for (const auto pid : platform::find_daemon_processes()) {
    std::error_code ec;
    // An unreadable link gives an empty path through the error code instead of throwing, so a
    // process that has just ended does not match.
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == exe) pids.push_back(pid);
  }
  return pids;
}

std::vector<std::uint32_t> processes_of(const fs::path& exe) {
  std::vector<std::uint32_t> pids;
  for (const auto& p : os::snapshot_processes()) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(p.pid) + "/exe", ec) == exe) pids.push_back(p.pid);
  }
  return pids;
}

std::vector<std::uint32_t> non_daemon_processes_with(const std::string& entry) {
  const auto daemons = platform::find_daemon_processes();
  std::vector<std::uint32_t> pids;
  for (const auto& p : os::snapshot_processes()) {
    if (std::find(daemons.begin(), daemons.end(), p.pid) != daemons.end()) continue;
    std::ifstream environ("/proc/" + std::to_string(p.pid) + "/environ", std::ios::binary);
    // Entries in environ are separated by NUL bytes. The whole entry is compared, so A=1 does not
    // match A=10. A file that cannot be opened yields no entries and the process is passed over.
    for (std::string variable; std::getline(environ, variable, '\0');) {
      if (variable == entry) {
        pids.push_back(p.pid);
        break;
      }
    }
  }
  return pids;
}

EndProcessesOf::~EndProcessesOf() {
  std::vector<std::uint32_t> left;
  // Takes a new snapshot on each round and kills what it finds, which catches processes started
  // since the last one. The round succeeds when its own snapshot was empty, so a kill is confirmed
  // by a later look.
  const bool ended = wait_until([&] {
    left = processes_of(exe_);
    for (const auto pid : left) (void)os::kill_process_tree(pid);
    return left.empty();
  }, std::chrono::seconds(60));
  EXPECT_TRUE(ended) << "still running:\n" << describe_processes(left);
}

std::string describe_processes(const std::vector<std::uint32_t>& pids) {
  std::string out;
  for (const auto pid : pids) {
    // A process that is already gone is still listed, with parent 0.
    const auto snapshot = os::read_process(static_cast<os::Pid>(pid));
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    out += fmt::format("pid {} parent {} program {} arguments [{}]\n", pid, snapshot ? snapshot->ppid : 0, exe.string(),
                       fmt::join(os::process_args(static_cast<os::Pid>(pid)), " "));
  }
  return out;
}

}  // namespace zentrix::test
