#pragma once

// Whether a desktop is there: a graphical display to open a window on (an X or Wayland
// session names its display in DISPLAY or WAYLAND_DISPLAY).

namespace zentrix::os {

[[nodiscard]] bool has_graphical_display();

}  // namespace zentrix::os
