/*
 * Turns stop signals into bytes on a pipe, so that a caller can wait for them as for other input.
 * The handler writes a byte per signal to the descriptor in g_watch_fd; the caller holds the read
 * end and empties it with clear_stop_signals.
 */
#include "os/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include <array>

#include "os/error_text.h"

namespace zentrix::os {

namespace {

const std::array<StopSignal, 2> kStopSignals{{
    {SIGINT, "SIGINT", true},
    {SIGTERM, "SIGTERM", false},
}};

// The write end of the watch's pipe: a handler may only write to it.
std::atomic<int> g_watch_fd{-1};

void note_stop_signal(int) {
  // The write may change errno under the code that the signal interrupted.
  const int saved = errno;
  const char byte = 1;
  // A full pipe already says a signal came.
  (void)::write(g_watch_fd.load(std::memory_order_relaxed), &byte, 1);
  errno = saved;
}

}  // namespace

std::span<const StopSignal> stop_signals() { return kStopSignals; }

const StopSignal* find_stop_signal(int number) {
  for (const auto& s : kStopSignals) {
    if (s.number == number) return &s;
  }
  return nullptr;
}

Result<unique_fd> watch_stop_signals() {
  int fds[2];
  // Non-blocking, so the handler cannot hang on a full pipe and clearing ends once the pipe is
  // empty.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return fail(AppError::io("cannot watch the stop signals: " + errno_text(errno)));
  }
  unique_fd read_end(fds[0]);
  // Stored before the handler is installed, so the first signal already finds the pipe.
  g_watch_fd.store(fds[1]);
  struct sigaction action{};
  action.sa_handler = note_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const auto& s : kStopSignals) {
    if (::sigaction(s.number, &action, nullptr) != 0) {
      return fail(AppError::io("cannot watch the stop signals: " + errno_text(errno)));
    }
  }
  return read_end;
}

void clear_stop_signals(int watch_fd) {
  char buffer[64];
  while (::read(watch_fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace zentrix::os
