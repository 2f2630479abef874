#pragma once

// The watchdog: once a minute a heartbeat into the hospital record, a check that the
// boot task is still there, a start or restart of services that are down, and alerts
// about the fullest disk and low memory, with a summary of what is open. What it must
// know across a restart of the daemon (the alerts it raised, recent restarts and
// back-off) is kept in "watchdog_state.json" in the base directory, so each problem is
// raised once and resolved when it goes away.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "daemon/runtime.h"
#include "error/app_error.h"
#include "os/file.h"
#include "os/system_info.h"
#include "services/native_process.h"
#include "services/service_info.h"
#include "services/update_trial.h"
#include "telemetry/telemetry.h"
#include "watchdog/alerts.h"

namespace zentrix::watchdog {

// Failed starts of one service in a row, and the cycles still to sit out before the next
// attempt: after each failure a service that does not come up sits out 1, 3, 7 and 15
// cycles, then 30 each time, rather than being started every minute.
struct ReviveBackoff {
  std::uint32_t failures = 0;
  std::uint32_t wait_cycles = 0;
};
inline constexpr std::uint32_t kLongestReviveWait = 30;

// A service restarted kCrashLoopRestarts times within the window (by the watchdog, or by
// the container engine's restart policy), each time coming up and going down again, is
// in a crash loop: it is down, not revived, and is backed off as a service that does not
// come up. The loop is over once the service has stayed up for a window since its last
// restart.
using services::kCrashLoopRestarts;
using services::kCrashLoopWindow;
// An update's check (health wait and settle time) that has run longer than this was cut
// off: the watchdog no longer leaves the service to it.
inline constexpr std::chrono::minutes kLongestTrialCheck{10};

// Cycles in a row whose service listing failed before that is raised: one failed look
// may be the engine restarting; two are not.
inline constexpr std::uint32_t kListingFailuresRaised = 2;

struct WatchdogState {
  std::optional<WatchdogAlertState> boot_alert;
  std::optional<WatchdogAlertState> memory_alert;
  std::optional<WatchdogAlertState> disk_alert;
  // The services could not be listed (the container engine does not answer, ...): nothing
  // can be told of them, nor restarted.
  std::optional<WatchdogAlertState> listing_alert;
  std::uint32_t listing_failures = 0;  // cycles in a row whose listing failed
  std::map<std::string, WatchdogAlertState> service_alerts;
  std::optional<AlertSummary> last_summary;
  std::map<std::string, ReviveBackoff> revive_backoff;  // by service name
  // The watchdog's restarts that went through, within the crash-loop window, by service name.
  std::map<std::string, std::vector<std::chrono::system_clock::time_point>> restarts;
  std::set<std::string> crash_loops;  // services in a crash loop, by name
  // The engine's restart count of each service's container at the last look.
  struct EngineSeen {
    std::string container_id;
    std::uint32_t count = 0;
  };
  std::map<std::string, EngineSeen> engine_seen;
  std::string kept;  // the record as last written (not part of it)
};

// The record of the state in the base directory ("watchdog_state.json"). One that does
// not read is an empty state (and a warning in the log).
inline constexpr std::string_view kWatchdogStateFile = "watchdog_state.json";
[[nodiscard]] std::string watchdog_state_text(const WatchdogState& state);
[[nodiscard]] WatchdogState load_watchdog_state(const std::filesystem::path& file);

enum class Revive { Start, Restart };

// What the watchdog reads of the machine and does to the services. The live set is the
// program's own; tests give their own facts.
struct WatchdogSources {
  std::function<Result<config::ZentrixConfig>()> load_config;
  std::function<bool()> boot_task_exists;
  std::function<std::optional<std::string>()> check_quarantine;
  // Why a boot task that is recorded will not start this installation's daemon (another
  // base folder, its program gone); none when no task is recorded or it is fine.
  std::function<std::optional<std::string>()> boot_task_problem;
  std::function<Result<std::vector<services::ServiceInfo>>()> list_services;
  // The rows that need no container engine (the host's database): looked at when the
  // listing fails.
  std::function<std::vector<services::ServiceInfo>(const config::ZentrixConfig&)> host_services;
  // The manual-stop mark, read only: the watchdog never clears it (an operator's start does).
  std::function<bool(std::string_view identifier)> is_manually_stopped;
  // The turn that the operators' starts and stops take (services::try_service_action_turn):
  // a service that is not up is judged and revived only in it; none when another holds it
  // (the service is looked at again at the next cycle). Without it no turn is taken.
  std::function<Result<std::optional<os::InterProcessLock>>()> try_turn;
  // The service's row as it is now (a look taken in the turn, just before the decision);
  // none when it can no longer be looked at. Without it the cycle's listing is used.
  std::function<std::optional<services::ServiceInfo>(const config::ZentrixConfig&, const services::ServiceInfo&)> look;
  // Starts or restarts one service; the error is the text an alert shows.
  std::function<std::expected<void, std::string>(const config::ZentrixConfig&, const services::ServiceInfo&,
                                                 std::string_view identifier, Revive)>
      revive;
  // True while an image update stops and recreates containers of the configured compose
  // file (services::hold_compose_containers): the watchdog then starts none of them and
  // looks again at its next cycle. Without it nothing is waited for.
  std::function<bool(const config::ZentrixConfig&)> containers_busy;
  // After a start or restart that went through: waits (a bounded time, ending early on a
  // stop) until the service is up; the error says why it is not.
  std::function<std::expected<void, std::string>(const config::ZentrixConfig&, const services::ServiceInfo&,
                                                 const std::stop_token&)>
      confirm_up;
  std::function<std::vector<os::DiskInfo>()> disks;
  std::function<std::optional<os::MemoryInfo>()> memory;
  // Updates on trial (services/update_trial.h). `open_trial`: the service's trial that has
  // not ended. `revert_trial`: the new build or image died on trial (`why` says how): go
  // back to the previous one, as the trial's mode does it. `keep_trial`: it stayed up
  // through its trial. Without them no trial is looked at.
  std::function<std::optional<services::UpdateTrial>(std::string_view service)> open_trial;
  std::function<services::TrialRevert(const config::ZentrixConfig&, const services::UpdateTrial&, std::string_view why)>
      revert_trial;
  std::function<void(const config::ZentrixConfig&, const services::UpdateTrial&)> keep_trial;
  // The service's latest trial, ended or not: a start of the watchdog's that failed may
  // have brought in a staged build and rolled it back.
  std::function<std::optional<services::UpdateTrial>(std::string_view service)> last_trial;
  // Trials ended by the daemon's start (a rollback cut off and finished then) whose alert
  // is still to be raised, and the note that it was.
  std::function<std::vector<services::UpdateTrial>()> unannounced_trials;
  std::function<void(const services::UpdateTrial&)> announced;
  // Where the state is kept across restarts of the daemon (empty: nowhere).
  std::filesystem::path state_file;
  // The time the trials and the crash-loop window are measured in (none: the system clock).
  std::function<std::chrono::system_clock::time_point()> now;
};
// How long a started service has to come up.
inline constexpr std::chrono::seconds kComeUpWait{30};
[[nodiscard]] WatchdogSources live_watchdog_sources(std::chrono::seconds come_up_wait = kComeUpWait);

// The fullest disk with a size; the later one wins a tie.
[[nodiscard]] std::optional<telemetry::DiskUsage> fullest_disk(const std::vector<os::DiskInfo>& disks);
// "critical" from 90 %, "warning" from 80 %, else none.
[[nodiscard]] std::optional<std::string> disk_severity(double used_percent);
[[nodiscard]] AlertSummary summarize(const WatchdogState& state);

// One cycle. Nothing in it throws or fails the job. Once `stop` is requested it starts
// and restarts nothing more.
void watchdog_cycle(WatchdogState& state, const WatchdogSources& sources, const std::stop_token& stop = {});

void watchdog_loop(const daemon::JobContext& ctx, const WatchdogSources& sources = live_watchdog_sources());
// What the daemon spawns.
void watchdog_task(const daemon::JobContext& ctx);

}  // namespace zentrix::watchdog
