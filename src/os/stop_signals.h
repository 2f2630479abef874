#pragma once

// The signals that ask this program to stop: an interrupt typed at the terminal (Ctrl-C)
// and a termination request from the service manager or `kill`.

#include <span>
#include <string_view>

namespace zentrix::os {

struct StopSignal {
  int number = 0;
  std::string_view name;       // "SIGINT", "SIGTERM"
  bool from_terminal = false;  // sent by Ctrl-C
};

[[nodiscard]] std::span<const StopSignal> stop_signals();
[[nodiscard]] const StopSignal* find_stop_signal(int number);

}  // namespace zentrix::os
