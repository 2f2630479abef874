#pragma once

// The built program run as `zelv-zentrix daemon` in a base directory of the test's, with
// its log read back from that directory. Killed at the end of the scope unless it has
// ended by then.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"

namespace zentrix::test {

class DaemonProcess {
 public:
  // Starts `prefix... zelv-zentrix daemon` with ZENTRIX_BASE_DIR=`base` and the given
  // environment on top of the test's own. A prefix runs the daemon through another
  // program (prlimit, nsenter).
  DaemonProcess(const std::filesystem::path& base, const std::map<std::string, std::string>& env,
                std::vector<std::string> prefix = {});

  // Waits until the log holds `line` (up to 30 s).
  bool wait_for_log(const std::string& line) const;
  bool wait_listening() const;
  std::string log() const;

  // The exit status (128 + the signal when one ended it), or -1 when the process has not
  // ended within `timeout`.
  int wait_exit(std::chrono::seconds timeout = std::chrono::seconds(20));
  void signal(int sig) const { process_.signal(sig); }
  bool started() const { return process_.started(); }
  pid_t pid() const { return process_.pid(); }

 private:
  ChildProcess process_;
  std::filesystem::path log_;
};

// The daemon processes of the system whose program file is `exe`: daemons of other test
// programs may run meanwhile, and only a test's own copy of the program is its own.
std::vector<std::uint32_t> daemons_of(const std::filesystem::path& exe);

// Every process of the system whose program file is `exe`, whatever it holds or is doing:
// a daemon that is still starting (or about to give up) counts as much as one that serves.
std::vector<std::uint32_t> processes_of(const std::filesystem::path& exe);

// Every process of the system whose environment holds `entry` ("NAME=value") and that is
// not a daemon: what a program started with a variable of its own left running, however
// it started it (a fork that never reached its exec included). A daemon it started
// outlives it by design.
std::vector<std::uint32_t> non_daemon_processes_with(const std::string& entry);

// Ends every process of `exe`, with its descendants, at the end of the scope and waits
// until none is left. Code under test may start a test's copy of the program detached (a
// boot task's start); those processes are the test's, whether or not the test got as far
// as seeing them, and one still starting when the test ends would otherwise take over.
class EndProcessesOf {
 public:
  explicit EndProcessesOf(std::filesystem::path exe) : exe_(std::move(exe)) {}
  ~EndProcessesOf();
  EndProcessesOf(const EndProcessesOf&) = delete;
  EndProcessesOf& operator=(const EndProcessesOf&) = delete;

 private:
  std::filesystem::path exe_;
};

// One line per process (pid, parent, program file, arguments) for a failure message.
std::string describe_processes(const std::vector<std::uint32_t>& pids);

}  // namespace zentrix::test
