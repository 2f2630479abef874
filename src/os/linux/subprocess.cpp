#include "os/subprocess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "os/environment.h"
#include "os/self.h"
#include "os/unique_fd.h"

namespace zentrix::os {

namespace {

using Clock = std::chrono::steady_clock;

// After the last child ended, a descendant that kept our pipes open must not hold us up.
constexpr auto kDrainAfterExit = std::chrono::milliseconds(200);

struct Pipe {
  unique_fd read;
  unique_fd write;
};

// 0 or the error number.
int make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return 0;
}

void set_nonblocking(const unique_fd& fd) {
  if (fd) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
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

// posix_spawn's attribute and file-action objects for one child, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input from `in` (/dev/null when -1), output and error to `out` and `err`.
  // Nothing else of ours leaks into the child, whether or not it was opened close-on-exec.
  void wire(int in, int out, int err) {
    if (in >= 0) {
      posix_spawn_file_actions_adddup2(&actions_, in, STDIN_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions_, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions_, err, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }

  void change_dir(const std::optional<std::filesystem::path>& dir) {
    if (dir) posix_spawn_file_actions_addchdir_np(&actions_, dir->c_str());
  }

  // Process group `group` (0: a new one led by the child), or with `new_session` a session
  // of its own; default signal dispositions and an empty mask, whatever this thread has.
  void isolate(pid_t group, bool new_session = false) {
    sigset_t defaults, empty;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setsigmask(&attr_, &empty);
    posix_spawnattr_setpgroup(&attr_, group);
    posix_spawnattr_setflags(&attr_, (new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) |
                                         POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }

  // 0 or the error number.
  int spawn(const std::vector<std::string>& args, std::vector<std::string>& env, pid_t& pid) const {
    std::vector<std::string> arg_storage = args;
    std::vector<char*> argv;
    for (auto& a : arg_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string& program = args.front();
    return program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, program.c_str(), &actions_, &attr_, argv.data(), envp.data())
               : ::posix_spawn(&pid, program.c_str(), &actions_, &attr_, argv.data(), envp.data());
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// A stream read to its end; what lies beyond the limit is read and dropped (or, keeping
// the end, what comes before the last `limit` bytes).
struct Capture {
  unique_fd fd;
  std::string* text = nullptr;
  bool* cut = nullptr;
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  bool keep_end = false;

  void keep(const char* data, std::size_t n) {
    if (keep_end) {
      text->append(data, n);
      // Trimmed once it holds twice the limit, so each byte is moved a bounded number of times.
      if (text->size() > 2 * limit) {
        text->erase(0, text->size() - limit);
        *cut = true;
      }
      return;
    }
    const std::size_t room = limit > text->size() ? limit - text->size() : 0;
    if (n > room) *cut = true;
    text->append(data, std::min(n, room));
  }

  // The last `limit` bytes, once the stream has ended.
  void finish() {
    if (keep_end && text->size() > limit) {
      text->erase(0, text->size() - limit);
      *cut = true;
    }
  }

  // Reads what is available; closes the stream at end-of-file or on a hard error.
  void drain() {
    char buf[65536];
    while (fd) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        keep(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) fd.reset();
        return;
      }
    }
  }
};

// What is left to write to the first child's standard input.
struct Feed {
  unique_fd fd;
  std::string_view rest;
  const std::function<bool(std::string&)>* pull = nullptr;
  std::string pulled;
  bool aborted = false;

  void write_some() {
    if (rest.empty() && pull != nullptr) {
      pulled.clear();
      if (!(*pull)(pulled)) aborted = true;
      if (aborted || pulled.empty()) {
        fd.reset();
        return;
      }
      rest = pulled;
    }
    ssize_t w = ::write(fd.get(), rest.data(), rest.size());
    if (w > 0) rest.remove_prefix(static_cast<std::size_t>(w));
    if ((w < 0 && errno != EAGAIN && errno != EINTR) || (rest.empty() && pull == nullptr)) fd.reset();
  }
};

struct Child {
  pid_t pid = -1;
  unique_fd pidfd;
  bool reaped = false;
  bool killed = false;
  int status = 0;
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

void reap(Child& child, int flags) {
  if (child.reaped) return;
  for (;;) {
    pid_t r = ::waitpid(child.pid, &child.status, flags);
    if (r < 0 && errno == EINTR) continue;
    if (r == child.pid || r < 0) child.reaped = true;
    return;
  }
}

ExitStatus exit_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

// One run of one program or one pipeline: its children (all in the first one's process
// group), the pipe ends this side keeps, and what was read.
class Run {
 public:
  Run(const RunOptions& options, CapturedOutput& output) : options_(options), output_(output) {
    out_.text = &output.stdout_text;
    out_.cut = &output.stdout_cut;
    err_.text = &output.stderr_text;
    err_.cut = &output.stderr_cut;
    if (options.output_limit) out_.limit = err_.limit = *options.output_limit;
    out_.keep_end = err_.keep_end = options.output_keep_end;
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() {
    if (!all_reaped()) kill_all();
  }

  // 0 or the error number of the first stage that could not be started (failed_stage()).
  int start(const std::vector<std::vector<std::string>>& stages,
            const std::vector<std::vector<std::pair<std::string, std::string>>>& stage_env) {
    Pipe in, out, err;
    if (options_.stdout_to) {
      out.write.reset(::open(options_.stdout_to->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (!out.write) return errno;
    } else if (int e = make_pipe(out); e != 0) {
      return e;
    }
    if (int e = make_pipe(err); e != 0) return e;
    if (options_.stdin_data || options_.stdin_pull) {
      if (int e = make_pipe(in); e != 0) return e;
    } else if (options_.stdin_from) {
      in.read.reset(::open(options_.stdin_from->c_str(), O_RDONLY | O_CLOEXEC));
      if (!in.read) return errno;
    }
    unique_fd next_in = std::move(in.read);
    for (std::size_t k = 0; k < stages.size(); ++k) {
      const bool last = k + 1 == stages.size();
      Pipe link;
      if (!last) {
        if (int e = make_pipe(link); e != 0) return e;
      }
      const int stage_out = last ? out.write.get() : link.write.get();
      failed_stage_ = k;
      auto env = options_.env;
      if (k < stage_env.size()) env.insert(env.end(), stage_env[k].begin(), stage_env[k].end());
      if (int e = spawn(stages[k], merged_environment(env, options_.env_remove), next_in.get(), stage_out,
                        err.write.get());
          e != 0) {
        return e;
      }
      next_in = std::move(link.read);
    }
    out_.fd = std::move(out.read);
    err_.fd = std::move(err.read);
    feed_.fd = std::move(in.write);
    if (options_.stdin_data) feed_.rest = *options_.stdin_data;
    if (options_.stdin_pull) feed_.pull = &options_.stdin_pull;
    if (feed_.rest.empty() && feed_.pull == nullptr) feed_.fd.reset();
    for (const auto* fd : {&out_.fd, &err_.fd, &feed_.fd}) set_nonblocking(*fd);
    return 0;
  }

  // Reads and writes until every child ended and its output is in (or the time-out).
  void wait() {
    SigpipeGuard sigpipe_guard;
    const auto deadline = options_.timeout ? std::optional(Clock::now() + *options_.timeout) : std::nullopt;
    std::optional<Clock::time_point> drain_until;
    while (out_.fd || err_.fd || !all_reaped()) {
      const auto now = Clock::now();
      if (deadline && now >= *deadline && !all_reaped()) {
        output_.timed_out = true;
        kill_all();
        break;
      }
      if (drain_until && now >= *drain_until) break;
      if (poll_once(wait_ms(now, all_reaped() ? drain_until : deadline)) < 0) break;
      if (feed_.aborted && !all_reaped()) {
        kill_all();
        break;
      }
      if (!drain_until && reap_ended()) drain_until = Clock::now() + kDrainAfterExit;
    }
    for (auto& child : children_) reap(child, 0);
    // Whatever is still buffered after the end.
    out_.drain();
    err_.drain();
    out_.finish();
    err_.finish();
  }

  [[nodiscard]] std::size_t failed_stage() const { return failed_stage_; }

  // A child ended by the time-out has no status of its own.
  [[nodiscard]] std::vector<ExitStatus> statuses() const {
    std::vector<ExitStatus> out;
    for (const auto& child : children_) out.push_back(child.killed ? ExitStatus{} : exit_status(child.status));
    return out;
  }

 private:
  int spawn(const std::vector<std::string>& argv, std::vector<std::string> env, int in, int out, int err) {
    if (argv.empty() || argv.front().empty()) return ENOENT;
    SpawnSetup setup;
    setup.wire(in, out, err);
    setup.change_dir(options_.working_dir);
    // One group for the whole run, so a time-out ends every stage and all they started.
    setup.isolate(children_.empty() ? 0 : children_.front().pid);
    Child child;
    if (int e = setup.spawn(argv, env, child.pid); e != 0) return e;
    child.pidfd.reset(open_pidfd(child.pid));
    children_.push_back(std::move(child));
    return 0;
  }

  bool all_reaped() const {
    return std::all_of(children_.begin(), children_.end(), [](const Child& c) { return c.reaped; });
  }

  // True once every child has ended.
  bool reap_ended() {
    for (auto& child : children_) reap(child, WNOHANG);
    return all_reaped();
  }

  void kill_all() {
    if (children_.empty()) return;
    ::kill(-children_.front().pid, SIGKILL);
    for (auto& child : children_) {
      if (child.reaped) continue;
      ::kill(child.pid, SIGKILL);
      child.killed = true;
    }
    for (auto& child : children_) reap(child, 0);
  }

  int wait_ms(Clock::time_point now, std::optional<Clock::time_point> until) const {
    const bool pidfds = std::all_of(children_.begin(), children_.end(), [](const Child& c) { return bool(c.pidfd); });
    int ms = pidfds || all_reaped() ? 1000 : 50;
    if (!until) return ms;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - now).count() + 1;
    return static_cast<int>(std::clamp<long long>(left, 0, ms));
  }

  // -1 when poll itself failed.
  int poll_once(int wait_ms) {
    std::vector<pollfd> fds;
    if (out_.fd) fds.push_back({out_.fd.get(), POLLIN, 0});
    if (err_.fd) fds.push_back({err_.fd.get(), POLLIN, 0});
    if (feed_.fd) fds.push_back({feed_.fd.get(), POLLOUT, 0});
    for (const auto& child : children_) {
      if (!child.reaped && child.pidfd) fds.push_back({child.pidfd.get(), POLLIN, 0});
    }
    int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0) return errno == EINTR ? 0 : -1;
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == out_.fd.get()) out_.drain();
      else if (p.fd == err_.fd.get()) err_.drain();
      else if (p.fd == feed_.fd.get()) feed_.write_some();
    }
    return n;
  }

  const RunOptions& options_;
  CapturedOutput& output_;
  std::vector<Child> children_;
  Capture out_, err_;
  Feed feed_;
  std::size_t failed_stage_ = 0;
};

using StageEnv = std::vector<std::vector<std::pair<std::string, std::string>>>;

Result<PipelineOutput> run_stages(const std::vector<std::vector<std::string>>& stages, const RunOptions& options,
                                  const StageEnv& stage_env = {}) {
  if (stages.empty() || std::any_of(stages.begin(), stages.end(), [](const auto& s) { return s.empty() || s.front().empty(); })) {
    return fail(AppError::internal(fmt::format("{}: no program to run", options.description)));
  }
  PipelineOutput output;
  Run run(options, output);
  if (int e = run.start(stages, stage_env); e != 0) {
    return fail(AppError::internal(fmt::format("{}: cannot run {}: {}", options.description,
                                               stages[run.failed_stage()].front(), std::strerror(e))));
  }
  run.wait();
  output.stages = run.statuses();
  return output;
}

}  // namespace

Result<PipelineOutput> run_pipeline(const Pipeline& pipeline) {
  return run_stages(pipeline.stages, pipeline, pipeline.stage_env);
}

Result<CommandOutput> run_command(const Command& command) {
  auto ran = run_stages({command.argv}, command);
  if (!ran) return fail(ran.error());
  CommandOutput output;
  static_cast<CapturedOutput&>(output) = std::move(*ran);
  static_cast<ExitStatus&>(output) = ran->stages.front();
  return output;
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

// posix_spawn rather than fork: a forked copy of this threaded program that stopped before
// its exec (a lock another thread held at the fork) would stay behind with our command
// line, in a session no Quit reaches. The child is ours until it ends: a thread of its own
// waits for it, so that it never lingers as a zombie while we run.
Status spawn_detached(const std::vector<std::string>& argv) {
  if (auto started = spawn_detached(argv, merged_environment({})); !started) return fail(started.error());
  return {};
}

Result<std::uint32_t> spawn_detached(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  if (argv.empty()) return fail(AppError::validation("nothing to start"));
  const unique_fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null) return fail(AppError::io_errno());
  SpawnSetup setup;
  setup.wire(-1, null.get(), null.get());
  setup.change_dir(std::filesystem::path("/"));
  setup.isolate(0, true);
  auto env = environment;
  pid_t pid = 0;
  if (const int err = setup.spawn(argv, env, pid); err != 0) {
    return fail(AppError::io(fmt::format("cannot run {}: {}", argv[0], std::strerror(err))));
  }
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread it stays a zombie once it ends, until we do: it still runs.
  }
  return static_cast<std::uint32_t>(pid);
}

Result<CommandOutput> run_command_checked(const Command& command) {
  auto output = run_command(command);
  if (!output) return output;
  if (!output->success()) return fail(AppError::internal(command_failure_text(command, *output)));
  return output;
}

}  // namespace zentrix::os
