/*
 * Detects an X11 or Wayland session; an empty variable counts as unset.
 */
#include "os/display.h"

#include "os/environment.h"

namespace zentrix::os {

bool has_graphical_display() { return !env_or("DISPLAY").empty() || !env_or("WAYLAND_DISPLAY").empty(); }

}  // namespace zentrix::os
