#include "os/terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace zentrix::os {

namespace {

// One raw-mode guard at a time: the wizard asks one question at a time.
struct SavedTerminal {
  std::atomic<bool> saved{false};
  int fd = -1;
  termios settings{};
  struct sigaction old_int{};
  struct sigaction old_term{};
};

SavedTerminal& saved_terminal() {
  static SavedTerminal s;
  return s;
}

void restore_saved() {
  auto& s = saved_terminal();
  if (s.saved.exchange(false)) ::tcsetattr(s.fd, TCSAFLUSH, &s.settings);
}

void on_stop_signal(int number) {
  // Only async-signal-safe calls here. Once the terminal is back, the handlers that were
  // in place before take over and the signal is raised again for them (or the default
  // action); it is delivered when this handler returns.
  auto& s = saved_terminal();
  restore_saved();
  ::sigaction(SIGINT, &s.old_int, nullptr);
  ::sigaction(SIGTERM, &s.old_term, nullptr);
  ::raise(number);
}

}  // namespace

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

std::optional<int> terminal_width(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return static_cast<int>(ws.ws_col);
}

RawTerminal::RawTerminal(int fd) {
  auto& s = saved_terminal();
  if (!is_terminal(fd) || s.saved.load()) return;
  termios current{};
  if (::tcgetattr(fd, &current) != 0) return;
  s.fd = fd;
  s.settings = current;
  termios raw = current;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  struct sigaction handler{};
  handler.sa_handler = on_stop_signal;
  ::sigemptyset(&handler.sa_mask);
  ::sigaction(SIGINT, &handler, &s.old_int);
  ::sigaction(SIGTERM, &handler, &s.old_term);
  s.saved.store(true);
  if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) {
    restore_saved();
    ::sigaction(SIGINT, &s.old_int, nullptr);
    ::sigaction(SIGTERM, &s.old_term, nullptr);
    return;
  }
  active_ = true;
}

RawTerminal::~RawTerminal() {
  if (!active_) return;
  auto& s = saved_terminal();
  restore_saved();
  ::sigaction(SIGINT, &s.old_int, nullptr);
  ::sigaction(SIGTERM, &s.old_term, nullptr);
}

std::optional<char> read_terminal_byte(int fd) {
  char c = 0;
  for (;;) {
    const auto n = ::read(fd, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

void write_terminal(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace zentrix::os
