#pragma once

// The GUI face: one window and a tray icon per user session. A second start hands over to
// the running one (which shows its window) and ends with status 0.

namespace zentrix::gui {

inline constexpr const char* kInstanceMutex = "Local\\ZelvVx-GUI";

// Runs the window's event loop on the calling (main) thread until Quit; returns the exit
// status: 0 after Quit, SIGTERM or a hand-over, 1 when the display cannot be opened, 101
// when the window's configuration cannot be built.
[[nodiscard]] int run_gui(bool minimized, bool elevated_restart);

}  // namespace zentrix::gui
