#include "os/display.h"

#include <unistd.h>

#include "os/environment.h"

namespace zentrix::os {

bool stream_is_terminal(int fd) { return ::isatty(fd) == 1; }

bool has_graphical_display() { return !env_or("DISPLAY").empty() || !env_or("WAYLAND_DISPLAY").empty(); }

}  // namespace zentrix::os
