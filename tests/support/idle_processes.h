#pragma once

// Idle processes that make the process table as long as a busy server's, ended with the
// scope (or with the process that made them). The first one can be made to hold a file open.

#include <csignal>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zentrix::test {

class IdleProcesses {
 public:
  explicit IdleProcesses(int n, const std::filesystem::path& held_by_first = {}) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (i == 0 && !held_by_first.empty()) (void)::open(held_by_first.c_str(), O_RDONLY);
        for (;;) ::pause();
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~IdleProcesses() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  IdleProcesses(const IdleProcesses&) = delete;
  IdleProcesses& operator=(const IdleProcesses&) = delete;
  std::size_t size() const { return pids_.size(); }
  pid_t first() const { return pids_.empty() ? 0 : pids_.front(); }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace zentrix::test
