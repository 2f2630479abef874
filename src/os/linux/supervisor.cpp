#include "os/supervisor.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "os/environment.h"
#include "os/error_text.h"
#include "os/unique_fd.h"

namespace zentrix::os {

namespace {

// Everything the child needs, prepared before fork: after it only async-signal-safe calls.
struct Prepared {
  std::vector<std::string> arg_storage;
  std::vector<std::string> env_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string program;
  std::string working_dir;
  int out_fd = -1;
  int death_signal = SIGKILL;
};

Result<Prepared> prepare(const SupervisedSpawn& spawn) {
  Prepared p;
  p.program = spawn.program.string();
  if (p.program.empty()) return fail(AppError::internal("no program to start"));
  p.arg_storage.push_back(p.program);
  p.arg_storage.insert(p.arg_storage.end(), spawn.args.begin(), spawn.args.end());
  p.env_storage = merged_environment(spawn.env);
  for (auto& a : p.arg_storage) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (auto& e : p.env_storage) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  if (spawn.working_dir) p.working_dir = spawn.working_dir->string();
  if (spawn.ends_its_children) p.death_signal = SIGTERM;
  if (spawn.output_file) {
    p.out_fd = ::open(spawn.output_file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (p.out_fd < 0) return fail(AppError::io_errno());
  }
  return p;
}

[[noreturn]] void child_fail(int report_fd, int err) {
  while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Runs in the child between fork and exec.
[[noreturn]] void exec_child(const Prepared& p, int report_fd, bool tie, pid_t parent) {
  ::setpgid(0, 0);
  if (tie) {
    if (::prctl(PR_SET_PDEATHSIG, p.death_signal) != 0) child_fail(report_fd, errno);
    // The parent may have gone before the tie was made.
    if (::getppid() != parent) ::_exit(127);
  }
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (p.out_fd >= 0) {
    if (::dup2(p.out_fd, STDOUT_FILENO) < 0 || ::dup2(p.out_fd, STDERR_FILENO) < 0) child_fail(report_fd, errno);
  }
  if (!p.working_dir.empty() && ::chdir(p.working_dir.c_str()) != 0) child_fail(report_fd, errno);
  // Nothing of ours past standard error survives the exec.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != report_fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  ::execvpe(p.program.c_str(), p.argv.data(), p.envp.data());
  child_fail(report_fd, errno);
}

Result<Pid> fork_exec(const Prepared& p, bool tie) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(AppError::io_errno());
  unique_fd report_read(report[0]), report_write(report[1]);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return fail(AppError::internal(errno_text(errno)));
  if (pid == 0) exec_child(p, report_write.get(), tie, parent);  // never returns
  report_write.reset();
  int err = 0;
  ssize_t n;
  while ((n = ::read(report_read.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  report_read.reset();
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(AppError::internal(errno_text(err)));
  }
  return static_cast<Pid>(pid);
}

struct Request {
  const Prepared* prepared = nullptr;
  std::promise<Result<Pid>> done;
};

// The spawner thread and what it knows. Never destroyed: the thread must outlive every
// static object, and its own end is what ends the children.
struct Supervisor {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Request*> queue;
  std::set<Pid> children;  // started here or by the fallback, not yet reaped
  // Tied children, each the leader of its own group, with their start times.
  std::map<Pid, std::chrono::nanoseconds> tied;
  Status started;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait_for(lock, std::chrono::milliseconds(children.empty() ? 5000 : 250),
                    [&] { return !queue.empty(); });
      while (!queue.empty()) {
        Request* r = queue.front();
        queue.pop_front();
        auto pid = fork_exec(*r->prepared, true);
        if (pid) {
          children.insert(*pid);
          // A child that has ended already is reaped below; there is no group to kill.
          if (auto p = read_process(*pid)) tied.emplace(*pid, p->start_time);
        }
        r->done.set_value(std::move(pid));
      }
      reap_locked();
    }
  }

  void reap_locked() {
    for (auto it = children.begin(); it != children.end();) {
      int status = 0;
      pid_t r = ::waitpid(static_cast<pid_t>(*it), &status, WNOHANG);
      if (r == static_cast<pid_t>(*it) || (r < 0 && errno == ECHILD)) {
        tied.erase(*it);
        it = children.erase(it);
      } else {
        ++it;
      }
    }
  }
};

Supervisor& supervisor() {
  static Supervisor* s = new Supervisor();
  return *s;
}

// Kills the group of every tied child that still runs. Under the lock nothing is reaped
// meanwhile, so an unreaped leader keeps its number (and its group's) from being reused;
// the start time catches a child that was reaped elsewhere and whose number now names a
// stranger.
void kill_tied_groups() {
  auto& s = supervisor();
  std::lock_guard lock(s.mutex);
  s.reap_locked();
  for (const auto& [leader, start_time] : s.tied) {
    const auto now = read_process(leader);
    if (!now || now->start_time != start_time) continue;
    if (::getpgid(static_cast<pid_t>(leader)) != static_cast<pid_t>(leader)) continue;
    ::killpg(static_cast<pid_t>(leader), SIGKILL);
  }
}

}  // namespace

Status start_supervisor() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& s = supervisor();
    try {
      // The thread takes no signals meant for the process.
      sigset_t all, old;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, &old);
      std::thread t([&s] { s.run(); });
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      t.detach();
      s.started = {};
    } catch (const std::system_error& e) {
      s.started = fail(AppError::internal(e.what()));
    }
  });
  return supervisor().started;
}

Result<SupervisedChild> spawn_supervised(const SupervisedSpawn& spawn) {
  auto prepared = prepare(spawn);
  if (!prepared) return fail(prepared.error());
  const unique_fd close_out(prepared->out_fd);

  auto& s = supervisor();
  if (!start_supervisor()) {
    auto pid = fork_exec(*prepared, false);
    if (!pid) return fail(pid.error());
    std::lock_guard lock(s.mutex);
    s.children.insert(*pid);
    return SupervisedChild{*pid, false};
  }
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(kill_tied_groups); });
  Request request;
  request.prepared = &*prepared;
  auto result = request.done.get_future();
  {
    std::lock_guard lock(s.mutex);
    s.queue.push_back(&request);
  }
  s.wake.notify_one();
  auto pid = result.get();
  if (!pid) return fail(pid.error());
  return SupervisedChild{*pid, true};
}

}  // namespace zentrix::os
