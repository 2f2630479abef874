/*
 * Runs a program on a pseudo-terminal so that a test can type keys at it and wait for text on its
 * screen. start_on_pty keeps the master end in the test and gives the slave end to the program;
 * whatever the program prints is gathered in screen_. The waits go through wait_until_seen, which
 * alternates between checking screen_ and calling read_some for more. screen_ is never trimmed, so
 * text seen once also satisfies later waits. finish belongs at the end, since it drains the output
 * and then collects the exit code.
 */
#include "support/pty_session.h"

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "support/test_env.h"

namespace zentrix::test {

namespace {

// Opens the terminal pair into `master` and starts the program on its other end.
ChildProcess start_on_pty(std::vector<std::string> argv, const EnvList& env, int& master_) {
  int slave = -1;
  winsize size{};
  size.ws_row = 40;
  size.ws_col = 120;
  if (::openpty(&master_, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
  const int master = master_;
  // setsid has to come before TIOCSCTTY, because only a session leader without a terminal can take
  // one as its controlling terminal. The parent closes its own slave end afterwards; while it held
  // that open, reading the master would not report the end of the output.
  ChildProcess child([&]() -> int {
    ::close(master);
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    if (slave > 2) ::close(slave);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    return 127;
  });
  ::close(slave);
  return child;
}

}  // namespace

// master_ is declared before child_, so its -1 default is in place before start_on_pty stores the
// real descriptor through the reference.
PtySession::PtySession(std::vector<std::string> argv, const EnvList& env)
    : child_(start_on_pty(std::move(argv), env, master_)) {}

PtySession::~PtySession() {
  if (master_ >= 0) ::close(master_);
}

void PtySession::send(std::string_view keys) {
  while (!keys.empty()) {
    const auto n = ::write(master_, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    keys.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool PtySession::read_some(std::chrono::milliseconds wait) {
  pollfd p{master_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (ready < 0) return errno == EINTR;
  // Silence is not the end of the output: true here only tells the caller to go on.
  if (ready == 0) return true;
  char buffer[4096];
  const auto n = ::read(master_, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;  // EIO once every holder of the terminal has closed it
  screen_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

bool PtySession::wait_for(std::string_view text, std::chrono::milliseconds bound) { return wait_for_nth(text, 1, bound); }

bool PtySession::wait_for_nth(std::string_view text, std::size_t n, std::chrono::milliseconds bound) {
  const auto seen = [&] {
    std::size_t count = 0;
    // The search resumes after the whole match, so matches do not overlap: "aa" is found twice in
    // "aaaa".
    for (auto at = screen_.find(text); at != std::string::npos; at = screen_.find(text, at + text.size())) {
      if (++count == n) return true;
    }
    return false;
  };
  return wait_until_seen(seen, bound);
}

bool PtySession::wait_for_after(std::string_view marker, std::string_view text, std::chrono::milliseconds bound) {
  return wait_until_seen(
      [&] {
        const auto at = screen_.find(marker);
        return at != std::string::npos && screen_.find(text, at + marker.size()) != std::string::npos;
      },
      bound);
}

bool PtySession::wait_until_seen(const std::function<bool()>& seen, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!seen()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    if (!read_some(std::chrono::milliseconds(200))) return seen();
  }
  return true;
}

int PtySession::finish() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Draining comes before waiting for the exit, since a program blocked on a full terminal could
  // not finish. Each of the two stages has its own 120 seconds.
  while (std::chrono::steady_clock::now() < until && read_some(std::chrono::milliseconds(200))) {
  }
  return child_.wait_for(std::chrono::seconds(120));
}

std::string onboard_driver_path() { return (build_dir() / ZENTRIX_ONBOARD_DRIVER).string(); }

std::string strip_escapes(std::string_view screen) {
  std::string out;
  for (std::size_t i = 0; i < screen.size(); ++i) {
    const char c = screen[i];
    if (c == '\r') continue;
    if (c == '\x1b' && i + 1 < screen.size() && screen[i + 1] == '[') {
      // Skips "\x1b[" first, because '[' itself lies in the range '@' to '~' that ends a sequence.
      // "\x1b[1;32mOK" stops at 'm' and leaves "OK"; an unfinished sequence drops the rest.
      i += 2;
      while (i < screen.size() && !(screen[i] >= '@' && screen[i] <= '~')) ++i;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace zentrix::test
