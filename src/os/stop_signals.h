#pragma once

// The signals that ask this program to stop: an interrupt typed at the terminal (Ctrl-C)
// and a termination request from the service manager or `kill`.

#include <span>
#include <string_view>

#include "error/app_error.h"
#include "os/unique_fd.h"

namespace zentrix::os {

struct StopSignal {
  int number = 0;
  std::string_view name;       // "SIGINT", "SIGTERM"
  bool from_terminal = false;  // sent by Ctrl-C
};

[[nodiscard]] std::span<const StopSignal> stop_signals();
[[nodiscard]] const StopSignal* find_stop_signal(int number);

// For a main loop that waits on descriptors (the window's): a descriptor that becomes
// readable once one of the stop signals has arrived, so that the loop ends as its own Quit
// does instead of the process dying where it stands. From then on those signals no longer
// end the process by themselves. Call once per process.
[[nodiscard]] Result<unique_fd> watch_stop_signals();

// Takes what the signals wrote to the watch, so that it waits for the next one: a stop that
// was withdrawn (the window shown again) must not leave later signals unheard.
void clear_stop_signals(int watch_fd);

}  // namespace zentrix::os
