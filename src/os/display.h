#pragma once

// Where this process's output goes and whether a desktop is there: a standard stream that
// is a terminal, and a graphical display to open a window on (an X or Wayland session
// names its display in DISPLAY or WAYLAND_DISPLAY).

namespace zentrix::os {

// 0 standard input, 1 standard output, 2 standard error.
[[nodiscard]] bool stream_is_terminal(int fd);

[[nodiscard]] bool has_graphical_display();

}  // namespace zentrix::os
