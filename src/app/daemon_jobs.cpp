#include "app/daemon_jobs.h"

#include "backup/restore_mark.h"
#include "boot_start/boot_start.h"
#include "cloud_commands/listener.h"
#include "commands/native_start.h"
#include "emergency/emergency_stop.h"
#include "platform/boot_task.h"
#include "scheduler/backup_scheduler.h"
#include "scheduler/lan_shipping.h"
#include "scheduler/message_poller.h"
#include "status_report/status_report.h"
#include "updates/docker_update.h"
#include "updates/update_trials.h"
#include "watchdog/watchdog.h"

namespace zentrix::app {

daemon::DaemonJobs daemon_jobs() {
  daemon::DaemonJobs jobs;
  // Each module plugs its job in here when it exists.
  jobs.install_gui_logon_task = platform::install_gui_logon_task;
  jobs.write_emergency_stop_script = emergency::write_emergency_stop_script;
  jobs.interrupted_restore = backup::interrupted_restore_notice;
  jobs.command_listener_loop = cloud_commands::command_listener_loop;
  // Updates cut off by a crash of the daemon are settled before anything is started (an
  // image's once the engine answers).
  jobs.docker_boot_start = [](const daemon::JobContext& ctx) {
    boot_start::docker_boot_start(ctx, [] { (void)updates::settle_unfinished_docker_updates(); });
  };
  jobs.native_boot_start = [](const daemon::JobContext& ctx) {
    updates::settle_unfinished_updates();
    boot_start::native_boot_start(
        ctx, boot_start::host_native_boot_steps([] {
          commands::NativeStartOptions boot;
          boot.keep_manual_stops = true;  // a service stopped by hand stays stopped across restarts
          return commands::setup_start_native_services(boot);
        }));
  };
  jobs.backup_scheduler_loop = [](const daemon::JobContext& ctx, const config::BackupSchedule& schedule) {
    scheduler::backup_scheduler_loop(ctx, schedule);
  };
  jobs.status_reporter_loop = [](const daemon::JobContext& ctx, std::uint32_t minutes, std::uint16_t port) {
    status_report::status_reporter_loop(ctx, minutes, port);
  };
  jobs.message_poller_loop = [](const daemon::JobContext& ctx) { scheduler::message_poller_loop(ctx); };
  jobs.watchdog_task = watchdog::watchdog_task;
  jobs.lan_binlog_shipping_loop = [](const daemon::JobContext& ctx, std::uint32_t hours) {
    scheduler::lan_binlog_shipping_loop(ctx, hours);
  };
  return jobs;
}

}  // namespace zentrix::app
