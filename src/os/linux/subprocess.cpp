#include "os/subprocess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "os/environment.h"

namespace zentrix::os {

namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor once; -1 means "none".
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read;
  Fd write;
};

bool make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read.fd = fds[0];
  p.write.fd = fds[1];
  return true;
}

std::string_view trim(std::string_view s) {
  const auto* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// SIGPIPE is blocked on the calling thread while we write the child's standard input, so a
// child that closes it early gives EPIPE instead of ending this process.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&set, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_{};
  bool was_pending_ = false;
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is available; false at end-of-file or on a hard error.
bool drain(int fd, std::string& into) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

pid_t wait_child(pid_t pid, int& status, int flags) {
  for (;;) {
    pid_t r = ::waitpid(pid, &status, flags);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

Result<CommandOutput> run_command(const Command& command) {
  if (command.argv.empty() || command.argv.front().empty()) {
    return fail(AppError::internal(fmt::format("{}: no program to run", command.description)));
  }
  const std::string& program = command.argv.front();
  auto cannot_run = [&](int err) {
    return fail(AppError::internal(
        fmt::format("{}: cannot run {}: {}", command.description, program, std::strerror(err))));
  };

  Pipe in, out, err;
  if (!make_pipe(out) || !make_pipe(err) || (command.stdin_data && !make_pipe(in))) return cannot_run(errno);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (command.stdin_data) {
    posix_spawn_file_actions_adddup2(&actions, in.read.fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out.write.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write.fd, STDERR_FILENO);
  // Nothing else of ours leaks into the child, whether or not it was opened close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (command.working_dir) posix_spawn_file_actions_addchdir_np(&actions, command.working_dir->c_str());

  // Its own process group, so a time-out kills the tool and everything it started; default
  // signal dispositions and an empty mask, whatever this thread has.
  sigset_t defaults, empty;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env_storage = os::merged_environment(command.env, command.env_remove);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_storage = command.argv;
  std::vector<char*> argv;
  for (auto& a : arg_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
               : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return cannot_run(rc);

  in.read.reset();
  out.write.reset();
  err.write.reset();
  set_nonblocking(out.read.fd);
  set_nonblocking(err.read.fd);
  if (command.stdin_data) set_nonblocking(in.write.fd);

  SigpipeGuard sigpipe_guard;
  Fd pidfd(open_pidfd(pid));
  CommandOutput result;
  std::size_t stdin_written = 0;
  if (command.stdin_data && command.stdin_data->empty()) in.write.reset();

  const bool has_deadline = command.timeout.has_value();
  const Clock::time_point deadline = Clock::now() + command.timeout.value_or(std::chrono::milliseconds(0));
  bool exited = false;
  int status = 0;
  // After the child ended, a descendant that kept its pipes open must not hold us up.
  std::optional<Clock::time_point> drain_until;

  auto reap_if_exited = [&] {
    if (!exited && wait_child(pid, status, WNOHANG) == pid) {
      exited = true;
      drain_until = Clock::now() + std::chrono::milliseconds(200);
    }
  };

  while (out.read.fd >= 0 || err.read.fd >= 0 || !exited) {
    std::vector<pollfd> fds;
    if (out.read.fd >= 0) fds.push_back({out.read.fd, POLLIN, 0});
    if (err.read.fd >= 0) fds.push_back({err.read.fd, POLLIN, 0});
    if (in.write.fd >= 0) fds.push_back({in.write.fd, POLLOUT, 0});
    if (!exited && pidfd.fd >= 0) fds.push_back({pidfd.fd, POLLIN, 0});

    int wait_ms = (pidfd.fd >= 0 || exited) ? 1000 : 50;
    auto now = Clock::now();
    if (has_deadline && !exited) {
      if (now >= deadline) {
        result.timed_out = true;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        wait_child(pid, status, 0);
        exited = true;
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, left));
    }
    if (drain_until) {
      if (now >= *drain_until) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*drain_until - now).count() + 1;
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, left));
    }

    int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0 && errno != EINTR) break;
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == out.read.fd) {
        if (!drain(out.read.fd, result.stdout_text)) out.read.reset();
      } else if (p.fd == err.read.fd) {
        if (!drain(err.read.fd, result.stderr_text)) err.read.reset();
      } else if (p.fd == in.write.fd) {
        const std::string& data = *command.stdin_data;
        ssize_t w = ::write(in.write.fd, data.data() + stdin_written, data.size() - stdin_written);
        if (w > 0) stdin_written += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || stdin_written == data.size()) in.write.reset();
      }
    }
    reap_if_exited();
  }
  if (!exited) wait_child(pid, status, 0);
  // Whatever is still buffered after the end.
  if (out.read.fd >= 0) drain(out.read.fd, result.stdout_text);
  if (err.read.fd >= 0) drain(err.read.fd, result.stderr_text);

  if (!result.timed_out) {
    if (WIFEXITED(status)) {
      result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.signal = WTERMSIG(status);
    }
  }
  return result;
}

std::string command_failure_text(const Command& command, const CommandOutput& output) {
  std::string how;
  if (output.timed_out) {
    auto ms = command.timeout ? command.timeout->count() : 0;
    how = ms % 1000 == 0 ? fmt::format("timed out after {}s", ms / 1000) : fmt::format("timed out after {}ms", ms);
  } else if (output.signal != 0) {
    how = fmt::format("failed (killed by signal {})", output.signal);
  } else {
    how = fmt::format("failed (exit code {})", output.exit_code);
  }
  std::string captured;
  for (std::string_view part : {trim(output.stderr_text), trim(output.stdout_text)}) {
    if (part.empty()) continue;
    if (!captured.empty()) captured += '\n';
    captured += part;
  }
  if (captured.empty()) return fmt::format("{} {}", command.description, how);
  return fmt::format("{} {}: {}", command.description, how, captured);
}

Result<CommandOutput> run_command_checked(const Command& command) {
  auto output = run_command(command);
  if (!output) return output;
  if (!output->success()) return fail(AppError::internal(command_failure_text(command, *output)));
  return output;
}

}  // namespace zentrix::os
