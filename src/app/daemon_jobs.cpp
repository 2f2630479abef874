#include "app/daemon_jobs.h"

#include "boot_start/boot_start.h"
#include "cloud_commands/listener.h"
#include "commands/native_start.h"
#include "emergency/emergency_stop.h"
#include "platform/boot_task.h"

namespace zentrix::app {

daemon::DaemonJobs daemon_jobs() {
  daemon::DaemonJobs jobs;
  // Each module plugs its job in here when it exists.
  jobs.install_gui_logon_task = platform::install_gui_logon_task;
  jobs.write_emergency_stop_script = emergency::write_emergency_stop_script;
  jobs.command_listener_loop = cloud_commands::command_listener_loop;
  jobs.docker_boot_start = boot_start::docker_boot_start;
  jobs.native_boot_start = [](const daemon::JobContext& ctx) {
    boot_start::native_boot_start(
        ctx, boot_start::host_native_boot_steps([] { return commands::setup_start_native_services(); }));
  };
  return jobs;
}

}  // namespace zentrix::app
