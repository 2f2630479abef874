#pragma once

// The work the daemon starts besides its HTTP API: the start-up steps of other modules,
// the six scheduled jobs and the one-shot boot start of the services. The daemon is the
// frame and links none of those modules: the program's composition (app/) fills each
// entry of DaemonJobs; an entry that is still empty is simply not started.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "daemon/runtime.h"

namespace zentrix::daemon {

struct DaemonJobs {
  // Start-up steps whose outcome the daemon does not examine.
  std::function<void()> install_gui_logon_task;
  std::function<void(const config::ZentrixConfig&)> write_emergency_stop_script;
  // The notice of a restore that did not complete, when one did not: logged at start.
  std::function<std::optional<std::string>()> interrupted_restore;

  // The scheduled jobs, with the inputs fixed when the daemon starts.
  std::function<void(const JobContext&, const config::BackupSchedule&)> backup_scheduler_loop;
  std::function<void(const JobContext&, std::uint32_t interval_minutes, std::uint16_t port)> status_reporter_loop;
  std::function<void(const JobContext&)> command_listener_loop;
  std::function<void(const JobContext&)> message_poller_loop;
  std::function<void(const JobContext&)> watchdog_task;
  std::function<void(const JobContext&, std::uint32_t interval_hours)> lan_binlog_shipping_loop;

  // The one-shot boot start, one per deployment mode.
  std::function<void(const JobContext&)> docker_boot_start;
  std::function<void(const JobContext&)> native_boot_start;
};

struct PlannedJob {
  std::string name;
  Job run;
};

// The scheduled jobs to spawn, in spawn order, with their inputs bound: the status
// reporter only when telemetry is on with a non-zero interval; LAN shipping with the
// backup interval raised to at least one hour. Jobs that are not built are left out.
[[nodiscard]] std::vector<PlannedJob> plan_scheduled_jobs(const DaemonJobs& jobs, const config::ZentrixConfig& config,
                                                          const config::DaemonConfig& daemon);

// The boot start for the configured deployment mode, when it is built.
[[nodiscard]] std::vector<PlannedJob> plan_boot_start(const DaemonJobs& jobs, const config::ZentrixConfig& config);

}  // namespace zentrix::daemon
