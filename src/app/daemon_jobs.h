#pragma once

// The daemon's work as this build of the program has it: which module does each
// start-up step, scheduled job and boot start. Wired here so that the daemon stays a
// frame that links no feature module.

#include "daemon/jobs.h"

namespace zentrix::app {

[[nodiscard]] daemon::DaemonJobs daemon_jobs();

}  // namespace zentrix::app
