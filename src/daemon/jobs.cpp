/*
 * Turns the job entries the program filled in, plus the settings read at start, into named jobs
 * ready to spawn. It starts nothing itself: the caller spawns what both planners return.
 */
#include "daemon/jobs.h"

#include <algorithm>

namespace zentrix::daemon {

std::vector<PlannedJob> plan_scheduled_jobs(const DaemonJobs& jobs, const config::ZentrixConfig& config,
                                            const config::DaemonConfig& daemon) {
  std::vector<PlannedJob> planned;
  // Skips an empty entry before bind is called, so no planned job wraps an empty function.
  auto add = [&](std::string name, const auto& fn, auto bind) {
    if (fn) planned.push_back(PlannedJob{std::move(name), bind(fn)});
  };
  // The schedule is copied into the job, which may run long after this call's references are gone.
  add("backup_scheduler_loop", jobs.backup_scheduler_loop, [&](auto fn) -> Job {
    return [fn, schedule = daemon.backup_schedule](const JobContext& ctx) { fn(ctx, schedule); };
  });
  if (config.telemetry_enabled && daemon.telemetry_interval_minutes != 0) {
    add("status_reporter_loop", jobs.status_reporter_loop, [&](auto fn) -> Job {
      return [fn, minutes = daemon.telemetry_interval_minutes, port = daemon.port](const JobContext& ctx) {
        fn(ctx, minutes, port);
      };
    });
  }
  add("command_listener_loop", jobs.command_listener_loop, [](auto fn) -> Job { return fn; });
  add("message_poller_loop", jobs.message_poller_loop, [](auto fn) -> Job { return fn; });
  add("watchdog_task", jobs.watchdog_task, [](auto fn) -> Job { return fn; });
  add("lan_binlog_shipping_loop", jobs.lan_binlog_shipping_loop, [&](auto fn) -> Job {
    // An interval of 0 hours becomes 1, while 6 stays 6.
    return [fn, hours = std::max<std::uint32_t>(1, daemon.backup_schedule.interval_hours)](const JobContext& ctx) {
      fn(ctx, hours);
    };
  });
  return planned;
}

// Gives one job at most; a mode whose own entry is empty gets none, never the other mode's job.
std::vector<PlannedJob> plan_boot_start(const DaemonJobs& jobs, const config::ZentrixConfig& config) {
  if (config.deployment_mode == config::DeploymentMode::Docker && jobs.docker_boot_start) {
    return {PlannedJob{"docker_boot_start", jobs.docker_boot_start}};
  }
  if (config.deployment_mode == config::DeploymentMode::Native && jobs.native_boot_start) {
    return {PlannedJob{"native_boot_start", jobs.native_boot_start}};
  }
  return {};
}

}  // namespace zentrix::daemon
