#pragma once

// The modes the process entry hands control to.

namespace zentrix::app {

// Logs to daemon.log in the base directory (the console when it cannot be opened),
// runs the daemon on its runtime until it stops, and gives the exit status: 1 when the
// daemon refused to start.
int run_daemon_mode();

}  // namespace zentrix::app
