#pragma once

// The controlling terminal as the interactive wizard needs it: whether a stream is a
// terminal, its width, and raw input (no line buffering, no echo) that is always undone.
//
// Raw mode is termios with ICANON, ECHO and ISIG off, so Ctrl-C arrives as a byte the
// caller reads instead of a signal. The saved settings are put back when the guard ends
// and also when SIGINT or SIGTERM arrives from outside while it is active (the handler
// restores the terminal, then lets the signal take its normal course), so an interrupted
// question never leaves the operator's shell without echo.

#include <optional>
#include <string_view>

namespace zentrix::os {

[[nodiscard]] bool is_terminal(int fd);

// Columns of the terminal on `fd`; nullopt when it is no terminal or reports none.
[[nodiscard]] std::optional<int> terminal_width(int fd);

// One byte of `fd` (interrupted reads are retried); nullopt at end of input or on an error.
[[nodiscard]] std::optional<char> read_terminal_byte(int fd);

// All of `text` to `fd` as far as it goes (interrupted writes are retried); what cannot be
// written, a closed terminal for example, is dropped.
void write_terminal(int fd, std::string_view text);

class RawTerminal {
 public:
  // Raw mode on `fd`; `active()` is false when `fd` is no terminal or the mode could not be set.
  explicit RawTerminal(int fd);
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  [[nodiscard]] bool active() const { return active_; }

 private:
  bool active_ = false;
};

}  // namespace zentrix::os
