#include "watchdog/watchdog.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "config/store.h"
#include "infra/infra.h"
#include "platform/boot_task.h"
#include "platform/task_xml.h"
#include "services/control.h"
#include "services/listing.h"
#include "updates/docker_update.h"
#include "updates/update_trials.h"
#include "watchdog/logger.h"

namespace zentrix::watchdog {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr std::string_view kBootTaskMissing =
    "The ZelvZentrix boot task is no longer registered. The daemon will not start after the next reboot. "
    "Re-run `zelv-zentrix service install` as root.";

using services::ServiceHealth;
using services::ServiceInfo;
using services::ServiceStatus;

struct Cycle {
  WatchdogState& state;
  const WatchdogSources& sources;
  const config::ZentrixConfig& config;
  const std::stop_token& stop;

  std::optional<std::string> push(std::string severity, std::string category, std::string title,
                                  std::string message) const {
    return push_watchdog_alert(config, {config.hospital_code, std::move(severity), std::move(category),
                                        std::move(title), std::move(message)});
  }
  void resolve(WatchdogAlertState closed, std::optional<std::string> category, std::string title,
               std::string message) const {
    resolve_watchdog_alert(config, {std::move(closed), config.hospital_code, std::move(category), std::move(title),
                                    std::move(message)});
  }
  void raise_service(const std::string& name, std::string severity, std::string category, std::string title,
                     std::string message) const {
    if (state.service_alerts.contains(name)) return;
    auto id = push(severity, category, std::move(title), std::move(message));
    state.service_alerts.emplace(name, WatchdogAlertState{std::move(id), std::move(severity), std::move(category)});
  }

  void check_boot_task() const {
    if (sources.boot_task_exists()) {
      if (!state.boot_alert) return;
      auto closed = *std::exchange(state.boot_alert, std::nullopt);
      logger()->info("Watchdog: boot task is registered again");
      resolve(std::move(closed), "boot_task_missing", "Resolved: daemon boot task is back",
              "The ZelvZentrix boot task is registered again — the daemon will start after the next reboot.");
      return;
    }
    if (state.boot_alert) return;
    const std::string message = sources.check_quarantine().value_or(std::string(kBootTaskMissing));
    auto id = push("critical", "boot_task_missing", "Daemon boot task disappeared", message);
    logger()->error("Watchdog: boot task missing — {}", message);
    state.boot_alert = WatchdogAlertState{std::move(id), "critical", "boot_task_missing"};
  }

  std::chrono::system_clock::time_point now() const {
    return sources.now ? sources.now() : std::chrono::system_clock::now();
  }

  // Drops the service's restarts that are out of the window; how many are left.
  std::size_t recent_restarts(const std::string& name) const {
    auto& times = state.restarts[name];
    const auto cut = now() - kCrashLoopWindow;
    std::erase_if(times, [&](const auto t) { return t <= cut; });
    return times.size();
  }

  // A service whose update is on trial: a death of the new build goes back to the previous
  // one instead of restarting it. True when that handled the service for this cycle.
  bool check_trial(const ServiceInfo& s, const std::string& identifier) const {
    if (!sources.open_trial || !sources.revert_trial) return false;
    const auto trial = sources.open_trial(s.name);
    if (!trial) return false;
    const auto at = [](base::SysTime t) {
      return std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(t.time_since_epoch()));
    };
    // Its update (or the start that brings it in) is still checking it. A check that has
    // gone on for much longer than its waits was cut off: the service is watched again.
    if (trial->state == services::TrialState::Checking) return now() - at(trial->started) < kLongestTrialCheck;
    const bool down = s.status == ServiceStatus::Stopped || s.status == ServiceStatus::Error ||
                      (s.status == ServiceStatus::Running && s.health == ServiceHealth::Unhealthy);
    if (now() >= at(trial->until)) {
      if (!down && s.status == ServiceStatus::Running) {
        logger()->info("Watchdog: {} stayed up through the trial of {}: kept", s.name, trial->fresh);
        if (sources.keep_trial) sources.keep_trial(*trial);
      }
      return false;
    }
    if (!down) return false;
    if (s.status == ServiceStatus::Stopped && sources.is_manually_stopped(identifier)) return true;
    if (stop.stop_requested()) return true;
    const std::string why =
        fmt::format("was {} during its trial", s.status == ServiceStatus::Stopped ? "found stopped" : "found down");
    logger()->error("Watchdog: the new build {} of {} {}; going back to {}", trial->fresh, s.name, why, trial->previous);
    const auto outcome = sources.revert_trial(config, *trial, why);
    logger()->warn("Watchdog: {}", outcome.message);
    if (!outcome.attempted) return true;
    if (auto open = state.service_alerts.find(s.name); open != state.service_alerts.end()) {
      auto closed = std::move(open->second);
      state.service_alerts.erase(open);
      resolve(std::move(closed), std::nullopt, {}, {});
    }
    raise_service(s.name, "critical", "update_rolled_back", fmt::format("Update rolled back: {}", s.name),
                  fmt::format("The new build {} of {} {}; the watchdog went back to the previous build {}. {}",
                              trial->fresh, s.name, why, trial->previous, outcome.message));
    return true;
  }

  void check_service(const ServiceInfo& s) const {
    // What the service is started by and looked up in the manual-stop set by.
    const std::string& identifier = services::control_name(config.deployment_mode, s);
    if (check_trial(s, identifier)) return;
    const bool unhealthy = s.health == ServiceHealth::Unhealthy;
    switch (s.status) {
      case ServiceStatus::NotInstalled:
        raise_service(s.name, "warning", "service_not_installed", fmt::format("Service enabled but not installed: {}", s.name),
                      fmt::format("{} is enabled for this hospital but its build is not installed. Re-run setup (Pull "
                                  "JARs) to deploy it.",
                                  s.name));
        return;
      case ServiceStatus::Starting:
        return;
      case ServiceStatus::Running:
        if (!unhealthy) {
          // A crash loop is over only once the service has stayed up since its last restart.
          if (state.crash_loops.contains(s.name)) {
            if (recent_restarts(s.name) > 0) return;
            state.crash_loops.erase(s.name);
          }
          if (auto open = state.service_alerts.find(s.name); open != state.service_alerts.end()) {
            auto closed = std::move(open->second);
            state.service_alerts.erase(open);
            logger()->info("Watchdog: {} recovered, clearing alert state", s.name);
            resolve(std::move(closed), "service_recovered", fmt::format("Resolved: {} is running again", s.name),
                    fmt::format("Service {} is back up and reporting healthy.", s.name));
          }
          state.revive_backoff.erase(s.name);
          sources.clear_manual_stop(identifier);
          return;
        }
        [[fallthrough]];
      case ServiceStatus::Error:
        if (state.service_alerts.contains(s.name)) return;
        revive(s, identifier, fmt::format("{} is unhealthy", s.name), Revive::Restart);
        return;
      case ServiceStatus::Stopped:
        if (sources.is_manually_stopped(identifier)) return;
        revive(s, identifier, fmt::format("{} is {}", s.name, services::status_diagnostic_name(s.status)),
               Revive::Start);
        return;
    }
  }

  void revive(const ServiceInfo& s, const std::string& identifier, const std::string& reason, Revive how) const {
    if (stop.stop_requested()) return;
    if (auto waiting = state.revive_backoff.find(s.name);
        waiting != state.revive_backoff.end() && waiting->second.wait_cycles > 0) {
      --waiting->second.wait_cycles;
      return;
    }
    logger()->warn("Watchdog: {} — attempting restart", reason);
    if (identifier.empty()) {
      logger()->warn("Watchdog: no restart identifier for {} — skipping", s.name);
      return;
    }
    const std::string_view state_word = s.status == ServiceStatus::Stopped ? "stopped" : "unhealthy";
    auto done = sources.revive(config, s, identifier, how);
    // A start that the service manager took is not yet a service that runs.
    if (done) done = sources.confirm_up(config, s, stop);
    if (stop.stop_requested()) return;  // the daemon is stopping: no verdict, no alert
    if (done) {
      const std::size_t restarts = recent_restarts(s.name) + 1;
      state.restarts[s.name].push_back(now());
      if (restarts >= kCrashLoopRestarts) {
        state.crash_loops.insert(s.name);
        back_off(s, fmt::format("it keeps dying: restarted {} times within {} min", restarts, kCrashLoopWindow.count()),
                 fmt::format("Service {} is in a crash loop: it went down {} times within {} min, each time after the "
                             "watchdog had restarted it. It is now restarted with growing pauses; this alert is "
                             "resolved once it stays up.",
                             s.name, restarts, kCrashLoopWindow.count()));
        return;
      }
      state.revive_backoff.erase(s.name);
      logger()->info("Watchdog: auto-restarted {}", s.name);
      raise_service(s.name, "warning", "service_restart", fmt::format("Auto-restarted: {}", s.name),
                    fmt::format("Service {} was {} and was automatically restarted by the watchdog.", s.name,
                                state_word));
      return;
    }
    logger()->error("Watchdog: failed to restart {}: {}", s.name, done.error());
    back_off(s, done.error(),
             fmt::format("Service {} is {} and auto-restart failed: {}", s.name, state_word, done.error()));
  }

  // The service did not come back (or keeps going down): the next attempt waits longer, and
  // the alert is the critical "Service down".
  void back_off(const ServiceInfo& s, const std::string& why, std::string message) const {
    ReviveBackoff& backoff = state.revive_backoff[s.name];
    ++backoff.failures;
    backoff.wait_cycles = backoff.failures >= 5 ? kLongestReviveWait : (1u << backoff.failures) - 1;
    logger()->warn("Watchdog: {} did not come back after {} attempt(s) in a row; next attempt in {} min ({})", s.name,
                   backoff.failures, backoff.wait_cycles + 1, why);
    // A warning that it was restarted no longer holds: it gives way to the critical one.
    if (auto open = state.service_alerts.find(s.name);
        open != state.service_alerts.end() && open->second.category == "service_restart") {
      auto closed = std::move(open->second);
      state.service_alerts.erase(open);
      resolve(std::move(closed), std::nullopt, {}, {});
    }
    raise_service(s.name, "critical", "service_down", fmt::format("Service down: {}", s.name), std::move(message));
  }

  void check_services() const {
    const auto list = sources.list_services();
    if (!list) {
      logger()->warn("Watchdog: failed to get services: {}", list.error().to_string());
      return;
    }
    for (const auto& s : *list) {
      if (stop.stop_requested()) return;
      check_service(s);
    }
  }

  void check_disk() const {
    const auto disk = fullest_disk(sources.disks());
    if (!disk) return;
    const auto severity = disk_severity(disk->used_percent);
    if (!severity) {
      if (!state.disk_alert) return;
      auto closed = *std::exchange(state.disk_alert, std::nullopt);
      logger()->info("Watchdog: disk usage back to normal ({:.1f}% on {})", disk->used_percent, disk->name);
      resolve(std::move(closed), "disk_space", "Resolved: hard disk space recovered",
              fmt::format("Hard disk {} is back to {:.1f}% full — {:.1f} GB free of {:.1f} GB.", disk->name,
                          disk->used_percent, disk->available_gb, disk->total_gb));
      return;
    }
    if (state.disk_alert && state.disk_alert->severity == *severity) return;
    if (state.disk_alert) resolve(*std::exchange(state.disk_alert, std::nullopt), std::nullopt, {}, {});
    const bool critical = *severity == "critical";
    const std::string message = fmt::format(
        "Hard disk {} is {:.1f}% full — {:.1f} GB free of {:.1f} GB. {}", disk->name, disk->used_percent,
        disk->available_gb, disk->total_gb,
        critical ? "Free up space immediately — backups and database writes will start failing."
                 : "Consider freeing up space or expanding storage.");
    if (critical) {
      logger()->error("Watchdog: {}", message);
    } else {
      logger()->warn("Watchdog: {}", message);
    }
    auto id = push(*severity, "disk_space",
                   critical ? "Critical: hard disk almost full" : "Warning: hard disk space getting low", message);
    state.disk_alert = WatchdogAlertState{std::move(id), *severity, "disk_space"};
  }

  void check_memory() const {
    const auto memory = sources.memory();
    if (!memory) return;
    const double total_gb = static_cast<double>(memory->total_bytes) / kGiB;
    const double available_gb = static_cast<double>(memory->available_bytes) / kGiB;
    const double used_percent = total_gb == 0 ? 0.0 : (total_gb - available_gb) / total_gb * 100.0;
    const bool low = total_gb > 0 && available_gb < 0.5;
    if (low && !state.memory_alert) {
      const std::string message = fmt::format(
          "Only {:.2f} GB of RAM is available out of {:.1f} GB installed ({:.0f}% in use). This is system memory, not "
          "hard disk space — services may slow down or be killed by the OS.",
          available_gb, total_gb, used_percent);
      logger()->warn("Watchdog: {}", message);
      auto id = push("warning", "memory", "Warning: low RAM (system memory)", message);
      state.memory_alert = WatchdogAlertState{std::move(id), "warning", "memory"};
    } else if (!low && state.memory_alert) {
      auto closed = *std::exchange(state.memory_alert, std::nullopt);
      logger()->info("Watchdog: RAM recovered ({:.2f} GB available)", available_gb);
      resolve(std::move(closed), "memory", "Resolved: RAM is available again",
              fmt::format("{:.2f} GB of RAM is available again out of {:.1f} GB installed.", available_gb, total_gb));
    }
  }

  void write_summary() const {
    auto summary = summarize(state);
    if (state.last_summary == summary) return;
    if (write_alert_summary(config, summary)) state.last_summary = std::move(summary);
  }
};

std::expected<void, std::string> live_revive(const config::ZentrixConfig& config, const ServiceInfo& service,
                                             std::string_view identifier, Revive how) {
  const std::string_view action = how == Revive::Start ? "start" : "restart";
  if (service.infra) {
    auto done = infra::apply_infra_action(service.name, action);
    if (!done) return std::unexpected(done.error());
    return {};
  }
  const Status done = how == Revive::Start ? services::start_managed_service(config, identifier)
                                           : services::restart_managed_service(config, identifier);
  if (!done) return std::unexpected(done.error().to_string());
  return {};
}

// Up: the service's row of the listing says it runs (the infra rows: their port answers)
// and is not unhealthy, or says it is still starting, which the next cycles follow.
std::expected<void, std::string> live_confirm_up(std::chrono::seconds wait, const ServiceInfo& service,
                                                 const std::stop_token& stop) {
  const auto& clock = daemon::system_job_clock();
  const auto deadline = clock.now() + wait;
  std::string last = "it is not in the service list";
  for (;;) {
    if (auto rows = services::list_services()) {
      const auto row = std::ranges::find(*rows, service.name, &ServiceInfo::name);
      if (row != rows->end()) {
        const bool up = (row->status == ServiceStatus::Running && row->health != ServiceHealth::Unhealthy) ||
                        row->status == ServiceStatus::Starting;
        if (up) return {};
        last = row->detail.value_or(std::string("it is ") + std::string(services::status_text(row->status)));
      }
    } else {
      last = rows.error().to_string();
    }
    const auto now = clock.now();
    if (now >= deadline || !clock.sleep_until(std::min(deadline, now + std::chrono::seconds(1)), stop)) break;
  }
  return std::unexpected(fmt::format("it was started but is not up {} s later: {}", wait.count(), last));
}

}  // namespace

WatchdogSources live_watchdog_sources(std::chrono::seconds come_up_wait) {
  return {
      .load_config = config::load_config,
      .boot_task_exists = [] { return platform::boot_task_exists(); },
      // A task that is recorded but runs a program that is gone says so.
      .check_quarantine =
          [] {
            if (auto quarantined = platform::check_defender_quarantine()) return quarantined;
            return platform::boot_task_program_problem();
          },
      .list_services = services::list_services,
      .is_manually_stopped = services::is_manually_stopped,
      .clear_manual_stop = services::clear_manual_stop,
      .revive = live_revive,
      .confirm_up = [come_up_wait](const config::ZentrixConfig&, const ServiceInfo& service,
                                   const std::stop_token& stop) { return live_confirm_up(come_up_wait, service, stop); },
      .disks = os::list_disks,
      .memory = os::read_memory_info,
      .open_trial = services::open_trial,
      .revert_trial = updates::revert_failed_trial,
      .keep_trial =
          [](const services::UpdateTrial& trial) {
            if (auto ended = services::end_trial(trial.service, trial.fresh, services::TrialState::Kept,
                                                 "stayed up through its trial");
                !ended) {
              logger()->warn("Watchdog: the end of the trial of {} could not be recorded: {}", trial.service,
                             ended.error().to_string());
            }
          },
      .now = {},
  };
}

std::optional<telemetry::DiskUsage> fullest_disk(const std::vector<os::DiskInfo>& disks) {
  std::optional<telemetry::DiskUsage> fullest;
  for (const auto& d : disks) {
    if (d.total_bytes == 0) continue;
    auto usage = telemetry::disk_usage(d);
    if (!fullest || usage.used_percent >= fullest->used_percent) fullest = std::move(usage);
  }
  return fullest;
}

std::optional<std::string> disk_severity(double used_percent) {
  if (used_percent >= 90.0) return "critical";
  if (used_percent >= 80.0) return "warning";
  return std::nullopt;
}

AlertSummary summarize(const WatchdogState& state) {
  AlertSummary summary;
  const auto count = [&](const WatchdogAlertState& s) {
    ++(s.severity == "critical" ? summary.critical : summary.warning);
    summary.categories.push_back(s.category);
  };
  for (const auto* slot : {&state.boot_alert, &state.memory_alert, &state.disk_alert}) {
    if (*slot) count(**slot);
  }
  for (const auto& [name, s] : state.service_alerts) count(s);
  std::ranges::sort(summary.categories);
  const auto dup = std::ranges::unique(summary.categories);
  summary.categories.erase(dup.begin(), dup.end());
  return summary;
}

void watchdog_cycle(WatchdogState& state, const WatchdogSources& sources, const std::stop_token& stop) {
  if (stop.stop_requested()) return;
  const auto config = sources.load_config();
  if (!config || config->hospital_code.empty()) return;
  if (config->telemetry_enabled) write_heartbeat(*config);
  const Cycle cycle{state, sources, *config, stop};
  cycle.check_boot_task();
  // An image update whose containers fail their trial goes back before they are revived.
  for (const auto& t : updates::check_docker_trials(*config)) {
    cycle.push(t.rolled_back ? "warning" : "critical", "update_trial_failed", t.title, t.message);
  }
  cycle.check_services();
  cycle.check_disk();
  cycle.check_memory();
  cycle.write_summary();
}

void watchdog_loop(const daemon::JobContext& ctx, const WatchdogSources& sources) {
  logger()->info("Watchdog started: checking every 60s");
  WatchdogState state;
  daemon::PeriodicTimer timer(ctx, std::chrono::seconds(60));
  while (timer.tick()) watchdog_cycle(state, sources, ctx.stop_token());
}

void watchdog_task(const daemon::JobContext& ctx) { watchdog_loop(ctx); }

}  // namespace zentrix::watchdog
