#include "app/daemon_jobs.h"

#include "emergency/emergency_stop.h"
#include "platform/boot_task.h"

namespace zentrix::app {

daemon::DaemonJobs daemon_jobs() {
  daemon::DaemonJobs jobs;
  // Each module plugs its job in here when it exists.
  jobs.install_gui_logon_task = platform::install_gui_logon_task;
  jobs.write_emergency_stop_script = emergency::write_emergency_stop_script;
  return jobs;
}

}  // namespace zentrix::app
