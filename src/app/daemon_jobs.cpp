#include "app/daemon_jobs.h"

#include "emergency/emergency_stop.h"

namespace zentrix::app {

daemon::DaemonJobs daemon_jobs() {
  daemon::DaemonJobs jobs;
  // Each module plugs its job in here when it exists.
  jobs.write_emergency_stop_script = emergency::write_emergency_stop_script;
  return jobs;
}

}  // namespace zentrix::app
