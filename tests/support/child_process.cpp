#include "support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

extern char** environ;

namespace zentrix::test {

ChildProcess::ChildProcess(const std::function<int()>& body) {
  pid_ = ::fork();
  if (pid_ == 0) {
    int code = 126;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
}

ChildProcess listen_as_user(std::uint16_t port, unsigned uid, const std::function<void(int connection)>& serve) {
  int ready[2];
  if (::pipe(ready) != 0) return {};
  const pid_t test = ::getpid();
  ChildProcess child([&]() -> int {
    ::close(ready[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) return 2;
    // Ends with the test even when the test is killed (-9): a listener left behind would hold
    // the port for the next run. Set after the change of user, which clears it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test) return 4;
    // A client that hangs up before the answer (a look that only connects) must not end the
    // listener: the port would then look free to the next door.
    ::signal(SIGPIPE, SIG_IGN);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;  // the port may still have connections in TIME_WAIT
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) return 3;
    (void)!::write(ready[1], "1", 1);
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  });
  ::close(ready[1]);
  char byte = 0;
  pollfd p{ready[0], POLLIN, 0};
  const bool up = ::poll(&p, 1, 20000) == 1 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!up) return {};
  return child;
}

// Everything the server needs is made before the fork: the child only makes system calls.
ChildProcess server_as_user(std::uint16_t port, unsigned uid, const std::string& body, int heard,
                            const std::vector<std::pair<std::string, std::string>>& routes) {
  const auto reply_of = [](const std::string& text) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
           "\r\nConnection: close\r\n\r\n" + text;
  };
  const std::string other_reply = reply_of(body);
  std::vector<std::pair<std::string, std::string>> replies;
  for (const auto& [prefix, text] : routes) replies.emplace_back(prefix, reply_of(text));
  return listen_as_user(port, uid, [&](int c) {
    static char request[65536];
    std::size_t got = 0;
    // Up to the end of the head, then the body it announces.
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      const ssize_t n = ::read(c, request + got, sizeof request - 1 - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      request[got] = '\0';
      const char* end = std::strstr(request, "\r\n\r\n");
      if (end == nullptr) continue;
      const char* length = strcasestr(request, "content-length:");
      const std::size_t body = length != nullptr && length < end ? std::strtoul(length + 15, nullptr, 10) : 0;
      if (got >= static_cast<std::size_t>(end + 4 - request) + body) break;
    }
    (void)!::write(heard, request, got);
    (void)!::write(heard, "\n--\n", 4);
    const std::string* reply = &other_reply;
    for (const auto& [prefix, text] : replies) {
      if (std::strncmp(request, prefix.c_str(), prefix.size()) == 0) reply = &text;
    }
    (void)!::write(c, reply->data(), reply->size());
  });
}

std::string drain_pipe(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

int run_as_nobody(const std::function<int()>& body) {
  ChildProcess child([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 125;
    return body();
  });
  return child.wait();
}

bool nobody_can_read(const std::string& path) {
  return run_as_nobody([&] {
           const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
           if (fd < 0) return 1;
           ::close(fd);
           return 0;
         }) == 0;
}

ChildProcess ChildProcess::adopt(pid_t pid) {
  ChildProcess child;
  child.pid_ = pid;
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(other.reaped_), status_(other.status_) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
}

bool ChildProcess::reap(bool block) {
  if (reaped_ || pid_ <= 0) return reaped_;
  int status = 0;
  if (::waitpid(pid_, &status, block ? 0 : WNOHANG) == pid_) {
    reaped_ = true;
    status_ = status;
  }
  return reaped_;
}

bool ChildProcess::running() { return pid_ > 0 && !reap(false); }

int ChildProcess::ended_by(std::chrono::milliseconds timeout) {
  if (wait_for(timeout) < 0) return 0;
  return WIFSIGNALED(status_) ? WTERMSIG(status_) : -1;
}

int ChildProcess::wait() {
  if (!reap(true)) return -1;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

int ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  for (const auto end = std::chrono::steady_clock::now() + timeout; !reap(false);) {
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return wait();
}

void ChildProcess::signal(int sig) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

ChildProcess start_program(std::vector<std::string> argv, const EnvList& env) {
  // Everything the child needs is made before the fork: the parent may run other threads.
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : env) replaced = replaced || entry.starts_with(name + "=");
    if (!replaced) entries.push_back(entry);
  }
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> argp;
  for (auto& arg : argv) argp.push_back(arg.data());
  argp.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // posix_spawn rather than fork: the test process may run other threads, and a forked
  // child of a threaded (and sanitized) process can stop on a lock another thread held.
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argp[0], nullptr, nullptr, argp.data(), envp.data()) != 0) pid = -1;
  return ChildProcess::adopt(pid);
}

ChildProcess start_sleeper(const EnvList& env) { return start_program({"sleep", "300"}, env); }

ChildProcess start_listener(std::uint16_t port, ListenOn address) {
  int ready[2];
  if (::pipe(ready) != 0) return {};
  ChildProcess child([&] {
    ::close(ready[0]);
    const bool v6 = address == ListenOn::AnyIPv6;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    const int on = 1;  // the port may still have connections in TIME_WAIT
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int rc = -1;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_any;
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || ::listen(fd, 4) != 0) return 1;
    (void)!::write(ready[1], "k", 1);
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  });
  ::close(ready[1]);
  char c = 0;
  const bool ok = child.started() && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (ok) return child;
  return {};  // `child` has ended (it could not listen) or is killed on the way out
}

}  // namespace zentrix::test
