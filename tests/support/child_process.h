#pragma once

// Children of the test process itself, forked directly (not under the supervisor) so that
// the test can wait for them and see how they ended: a function run in a forked child, a
// program, `sleep 300` standing in for someone's process, and a listener on a fixed port
// standing in for someone's server. Killed and reaped at the end of the scope unless they
// have been waited for.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zentrix::test {

class ChildProcess {
 public:
  // No child: pid() is -1.
  ChildProcess() = default;
  // Forks; the child runs `body` and exits with what it returns.
  explicit ChildProcess(const std::function<int()>& body);
  // Takes over a child started otherwise (-1: none).
  static ChildProcess adopt(pid_t pid);
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // -1 when the fork failed.
  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // True while it has not ended (it is not reaped by the asking).
  bool running();
  // The signal that ended it, waiting up to `timeout`: 0 while it still runs, -1 when it
  // exited on its own.
  int ended_by(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Its exit code once it has ended (waiting as long as that takes); 128 + the signal
  // when a signal ended it.
  int wait();
  // Its exit code as wait() gives it, or -1 when it has not ended within `timeout`.
  int wait_for(std::chrono::milliseconds timeout);
  void signal(int sig) const;

 private:
  // Reaps it without blocking when it has ended; true once it has been reaped.
  bool reap(bool block);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// An unprivileged local user (nobody) standing in for an attacker on this machine.
inline constexpr unsigned kNobody = 65534;

// Runs `body` in a forked child that has become nobody (group and user) and returns its
// exit code; 125 when the child could not drop to nobody (the test is not root).
int run_as_nobody(const std::function<int()>& body);

// A child run by `uid` (groups dropped) that listens on 127.0.0.1:`port` and hands each
// connection it accepts to `serve`, closing it after, until it is killed or the test process
// ends: another user's program on a port the program calls. Returned once it listens;
// pid() -1 when it could not.
ChildProcess listen_as_user(std::uint16_t port, unsigned uid, const std::function<void(int connection)>& serve);

// A server run by `uid` on 127.0.0.1:`port`, standing in for another user's program on a
// port the program calls: every request gets 200 with `body`, except one whose text starts
// with a prefix of `routes`, which gets that route's body; each request's text, followed by
// a line "--", is written to `heard`. Returned once it listens; pid() -1 when it could not.
ChildProcess server_as_user(std::uint16_t port, unsigned uid, const std::string& body, int heard,
                            const std::vector<std::pair<std::string, std::string>>& routes = {});

// What a pipe (non-blocking) holds so far.
std::string drain_pipe(int fd);

// Whether nobody can open `path` to read it.
bool nobody_can_read(const std::string& path);

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Runs `argv` (its program looked up on PATH) with the extra environment on top of the
// test's own; a program that cannot be started gives pid() -1.
ChildProcess start_program(std::vector<std::string> argv, const EnvList& env = {});

// `sleep 300` with the extra environment: a process that is nobody's service.
ChildProcess start_sleeper(const EnvList& env = {});

enum class ListenOn {
  Loopback,  // 127.0.0.1
  AnyIPv6,   // [::], which takes IPv4 too
};

// A child that listens on `port` and accepts (and drops) connections until it is killed;
// returned once it listens, with pid() -1 when it could not.
ChildProcess start_listener(std::uint16_t port, ListenOn address = ListenOn::Loopback);

}  // namespace zentrix::test
