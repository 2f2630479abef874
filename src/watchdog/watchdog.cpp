#include "watchdog/watchdog.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/store.h"
#include "infra/infra.h"
#include "os/file.h"
#include "platform/boot_task.h"
#include "platform/task_xml.h"
#include "services/compose_run.h"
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
    keep();
  }
  void resolve_service(const std::string& name) const {
    auto open = state.service_alerts.find(name);
    if (open == state.service_alerts.end()) return;
    auto closed = std::move(open->second);
    state.service_alerts.erase(open);
    keep();
    resolve(std::move(closed), std::nullopt, {}, {});
  }

  // Writes the record when it changed: an alert raised or closed is in it before the next
  // step, so that a daemon killed then neither forgets nor raises it again.
  void keep() const {
    if (sources.state_file.empty()) return;
    std::string text = watchdog_state_text(state);
    if (text == state.kept) return;
    if (auto written = os::write_file_atomic(sources.state_file, text, os::kOwnerOnly); !written) {
      logger()->warn("Watchdog: its state could not be kept in {}: {}", sources.state_file.string(),
                     written.error().to_string());
      return;
    }
    state.kept = std::move(text);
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
    // A task that is there but starts another installation's daemon has not disappeared.
    const auto problem = sources.boot_task_problem ? sources.boot_task_problem() : std::nullopt;
    const std::string message =
        problem ? *problem : sources.check_quarantine().value_or(std::string(kBootTaskMissing));
    auto id = push("critical", "boot_task_missing",
                   problem ? "Daemon boot task does not start this daemon" : "Daemon boot task disappeared", message);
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
    // A time after now (the clock was set back, or a record from elsewhere) is no restart
    // that ever ends the window.
    std::erase_if(times, [&](const auto t) { return t <= cut || t > now(); });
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
    const bool down =
        s.status == ServiceStatus::Stopped || s.status == ServiceStatus::Error || services::runs_unhealthy(s);
    if (now() >= at(trial->until)) {
      if (!down && s.status == ServiceStatus::Running) {
        logger()->info("Watchdog: {} stayed up through the trial of {}", s.name, trial->fresh);
        if (sources.keep_trial) sources.keep_trial(config, *trial);
      }
      return false;
    }
    if (!down) return false;
    if (s.status != ServiceStatus::Running && sources.is_manually_stopped(identifier)) return true;
    if (stop.stop_requested()) return true;
    const std::string why =
        fmt::format("was {} during its trial", s.status == ServiceStatus::Stopped ? "found stopped" : "found down");
    logger()->error("Watchdog: the new build {} of {} {}; going back to {}", trial->fresh, s.name, why, trial->previous);
    const auto outcome = sources.revert_trial(config, *trial, why);
    logger()->warn("Watchdog: {}", outcome.message);
    if (outcome.no_target) {
      // Nothing to go back to: the new build stays and is treated as any service that dies.
      resolve_service(s.name);
      raise_service(s.name, "critical", "update_rollback_failed",
                    fmt::format("Update could not be rolled back: {}", s.name),
                    fmt::format("The new build {} of {} {}; the watchdog could not go back to the previous build {}. "
                                "{} The new build is restarted as any service that goes down.",
                                trial->fresh, s.name, why, trial->previous, outcome.message));
      if (sources.announced) sources.announced(*trial);
      return false;
    }
    if (!outcome.attempted) return true;
    resolve_service(s.name);
    raise_service(s.name, "critical", "update_rolled_back", fmt::format("Update rolled back: {}", s.name),
                  fmt::format("The new build {} of {} {}; the watchdog went back to the previous build {}. {}",
                              trial->fresh, s.name, why, trial->previous, outcome.message));
    if (sources.announced) sources.announced(*trial);
    return true;
  }

  // Rollbacks whose alert is still to be raised: those the daemon's start finished (one cut
  // off by its stop), and the watchdog's own when the daemon was stopped before it raised
  // it. One raised already (kept in the record before the daemon stopped) is not raised
  // again.
  void announce_rollbacks() const {
    if (!sources.unannounced_trials) return;
    for (const auto& t : sources.unannounced_trials()) {
      const bool rolled_back = t.state == services::TrialState::RolledBack;
      const std::string_view category = rolled_back ? "update_rolled_back" : "update_rollback_failed";
      const auto open = state.service_alerts.find(t.service);
      if (open == state.service_alerts.end() || open->second.category != category) {
        resolve_service(t.service);
        if (rolled_back) {
          raise_service(t.service, "critical", std::string(category), fmt::format("Update rolled back: {}", t.service),
                        fmt::format("The new build {} of {} did not stay up during its trial; the daemon went back to "
                                    "the previous build {}. {}",
                                    t.fresh, t.service, t.previous, t.message));
        } else {
          raise_service(t.service, "critical", std::string(category),
                        fmt::format("Update could not be rolled back: {}", t.service),
                        fmt::format("The new build {} of {} did not stay up during its trial; the daemon could not go "
                                    "back to the previous build {}. {}",
                                    t.fresh, t.service, t.previous, t.message));
        }
      }
      if (sources.announced) sources.announced(t);
    }
  }

  // Restarts the container engine made by the container's restart policy count as the
  // watchdog's own: kCrashLoopRestarts of them within the window are a crash loop, raised
  // as one. True when the engine is restarting the container, which is then left to it.
  bool check_engine_restarts(const ServiceInfo& s) const {
    if (!s.engine) return false;
    const auto& e = *s.engine;
    auto [seen, first] = state.engine_seen.try_emplace(s.name);
    std::uint32_t made = 0;
    if (first) {
      // Unknown before (a new install, a record that did not read): only its last start is
      // known to be a restart within the window, unless the engine's count says it keeps
      // restarting, which is a crash loop met at once (never restarted in the engine's place).
      if (e.count >= kCrashLoopRestarts && services::keeps_restarting(e, now())) {
        made = kCrashLoopRestarts;
      } else if (e.count > 0 && e.started_at && now() - *e.started_at < kCrashLoopWindow) {
        made = 1;
      }
    } else if (seen->second.container_id == e.container_id && e.count > seen->second.count) {
      made = e.count - seen->second.count;
    }
    seen->second = {e.container_id, e.count};
    if (made > 0) {
      auto& times = state.restarts[s.name];
      for (std::uint32_t i = 0; i < std::min<std::uint32_t>(made, kCrashLoopRestarts); ++i) times.push_back(now());
      const std::size_t restarts = recent_restarts(s.name);
      logger()->warn("Watchdog: the container engine restarted {} {} time(s) since the last look (exit code {})",
                     s.name, made, e.exit_code);
      if (restarts >= kCrashLoopRestarts && !state.crash_loops.contains(s.name)) {
        state.crash_loops.insert(s.name);
        logger()->error("Watchdog: {} keeps dying: the container engine restarted it {} times within {} min", s.name,
                        restarts, kCrashLoopWindow.count());
        raise_down(s, fmt::format("Service {} is in a crash loop: it went down {} times within {} min, each time "
                                  "restarted by the container engine (its restart policy){}{}. This alert is resolved "
                                  "once it stays up.",
                                  s.name, restarts, kCrashLoopWindow.count(),
                                  e.oom_killed ? "; the last time it was killed for lack of memory" : "",
                                  e.gave_up ? "; the engine has now given up on it, and the watchdog starts it again "
                                              "with growing pauses"
                                            : ""));
      }
    }
    keep();
    return e.restarting || (state.crash_loops.contains(s.name) && s.status == ServiceStatus::Error);
  }

  void check_service(const ServiceInfo& s) const {
    // What the service is started by and looked up in the manual-stop set by.
    const std::string& identifier = services::control_name(config.deployment_mode, s);
    if (check_trial(s, identifier)) return;
    if (check_engine_restarts(s)) return;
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
          // The manual-stop mark stays: a look is no operator's start, and one taken just
          // before a stop completes would otherwise undo it.
          state.revive_backoff.erase(s.name);
          keep();
          return;
        }
        [[fallthrough]];
      case ServiceStatus::Error:
        // Stopped by hand and since gone wrong (or never started): still the operator's.
        if (s.status == ServiceStatus::Error && sources.is_manually_stopped(identifier)) return;
        if (alerted_down(s.name)) return;
        // Restarted once already and still not well: that restart did not help, and it is
        // down until it recovers.
        if (restarted_once(s.name)) {
          logger()->error("Watchdog: {} is still unhealthy after its restart", s.name);
          raise_down(s, fmt::format("Service {} is still {} after the watchdog restarted it{}. This alert is resolved "
                                    "once it is running and healthy again.",
                                    s.name, s.status == ServiceStatus::Error ? "in error" : "unhealthy",
                                    s.detail ? ": " + *s.detail : std::string()));
          return;
        }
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
      keep();
      return;
    }
    if (!s.infra && sources.containers_busy && sources.containers_busy(config)) {
      logger()->info("Watchdog: {} is left to the image update that is recreating containers now ({})", s.name,
                     reason);
      return;
    }
    logger()->warn("Watchdog: {} — attempting restart", reason);
    if (identifier.empty()) {
      logger()->warn("Watchdog: no restart identifier for {} — skipping", s.name);
      return;
    }
    std::string state_word = s.status == ServiceStatus::Stopped ? "stopped" : "unhealthy";
    if (s.status == ServiceStatus::Stopped && s.engine && s.engine->oom_killed) {
      state_word = "stopped (killed for lack of memory)";
    }
    if (s.no_container) state_word = "without a container";
    const auto began = now();
    auto done = sources.revive(config, s, identifier, how);
    if (!done && rolled_back_by_start(s, began)) return;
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

  // The start brought in a staged build that did not come up, and went back to the build
  // before it: that is said as the rollback it is, not as a service that is down.
  bool rolled_back_by_start(const ServiceInfo& s, std::chrono::system_clock::time_point began) const {
    if (!sources.last_trial) return false;
    const auto t = sources.last_trial(s.name);
    if (!t || t->state != services::TrialState::RolledBack ||
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(t->started) < began) {
      return false;
    }
    logger()->error("Watchdog: starting {} brought in {}, which was rolled back: {}", s.name, t->fresh, t->message);
    resolve_service(s.name);
    raise_service(s.name, "critical", "update_rolled_back", fmt::format("Update rolled back: {}", s.name),
                  fmt::format("The watchdog's start of {} brought in its staged build {}, which did not come up; it "
                              "went back to the previous build {}. {}",
                              s.name, t->fresh, t->previous, t->message));
    return true;
  }

  // The service did not come back (or keeps going down): the next attempt waits longer, and
  // the alert is the critical "Service down".
  void back_off(const ServiceInfo& s, const std::string& why, std::string message) const {
    ReviveBackoff& backoff = state.revive_backoff[s.name];
    ++backoff.failures;
    backoff.wait_cycles = backoff.failures >= 5 ? kLongestReviveWait : (1u << backoff.failures) - 1;
    logger()->warn("Watchdog: {} did not come back after {} attempt(s) in a row; next attempt in {} min ({})", s.name,
                   backoff.failures, backoff.wait_cycles + 1, why);
    raise_down(s, std::move(message));
  }
  // The watchdog's own alert that the service is down is open: it is waited on to recover.
  bool alerted_down(const std::string& name) const { return open_category(name) == "service_down"; }
  // The warning that the watchdog restarted it is open: it has not been well since.
  bool restarted_once(const std::string& name) const { return open_category(name) == "service_restart"; }
  std::string_view open_category(const std::string& name) const {
    const auto open = state.service_alerts.find(name);
    return open == state.service_alerts.end() ? std::string_view() : std::string_view(open->second.category);
  }
  void raise_down(const ServiceInfo& s, std::string message) const {
    // What else is open for it (that it was restarted, or that an update was rolled back
    // and the previous build runs) no longer holds: it gives way to the critical one.
    if (auto open = state.service_alerts.find(s.name);
        open != state.service_alerts.end() && open->second.category != "service_down") {
      resolve_service(s.name);
    }
    raise_service(s.name, "critical", "service_down", fmt::format("Service down: {}", s.name), std::move(message));
    keep();
  }

  void check_services() const {
    const auto list = sources.list_services();
    if (!list) {
      logger()->warn("Watchdog: failed to get services: {}", list.error().to_string());
      listing_failed(list.error());
      return;
    }
    listing_works();
    for (const auto& s : *list) {
      if (stop.stop_requested()) return;
      judge(s);
    }
  }

  // A row that is up is judged on the listing: nothing is started, stopped or marked from
  // it. Any other is judged in the turn that operators' starts and stops take, on a look
  // taken then: the listing may be minutes old by now (earlier rows' starts and settles),
  // and an operator may have stopped or started the service since.
  void judge(const ServiceInfo& listed) const {
    const bool up = (listed.status == ServiceStatus::Running && !services::runs_unhealthy(listed)) ||
                    listed.status == ServiceStatus::Starting;
    if (up || !sources.try_turn) {
      check_service(listed);
      return;
    }
    auto turn = sources.try_turn();
    if (!turn) {
      logger()->warn("Watchdog: {} is not judged this cycle: {}", listed.name, turn.error().to_string());
      return;
    }
    if (!*turn) {
      logger()->info("Watchdog: {} is left to the start, stop or restart in progress; looked at again next cycle",
                     listed.name);
      return;
    }
    if (!sources.look) {
      check_service(listed);
      return;
    }
    const auto now = sources.look(config, listed);
    if (!now) {
      logger()->info("Watchdog: {} could not be looked at again; looked at next cycle", listed.name);
      return;
    }
    check_service(*now);
  }

  // A listing that failed is no all-clear: from the second cycle in a row it is raised,
  // naming the cause; the rows that need no container engine are still looked at.
  void listing_failed(const AppError& error) const {
    ++state.listing_failures;
    if (!state.listing_alert && state.listing_failures >= kListingFailuresRaised) {
      const bool docker = config.deployment_mode == config::DeploymentMode::Docker;
      const std::string message = fmt::format(
          "The watchdog could not list the services {} times in a row: {}. Until it can, it cannot tell whether the "
          "hospital services run and cannot restart them{}. This alert is resolved once the services can be listed "
          "again.",
          state.listing_failures, error.to_string(),
          !docker ? ""
          : error.kind == ErrorKind::DockerNotRunning
              ? "; they all run in the Docker Engine, which is not running, so they are likely all down"
              : "; they run in the Docker Engine, which is there but does not answer as it should: they may still "
                "run, but cannot be watched or restarted");
      logger()->error("Watchdog: {}", message);
      auto id = push("critical", "service_down",
                     docker ? "Services unknown: the Docker Engine cannot be asked"
                            : "Services unknown: the service list failed",
                     message);
      state.listing_alert = WatchdogAlertState{std::move(id), "critical", "service_down"};
    }
    keep();
    // A database that runs in a container is the engine's; the host's server is not it.
    if (!sources.host_services || state.engine_seen.contains(std::string(services::kMySqlContainerRow))) return;
    for (const auto& s : sources.host_services(config)) {
      if (stop.stop_requested()) return;
      judge(s);
    }
  }
  void listing_works() const {
    state.listing_failures = 0;
    if (state.listing_alert) {
      auto closed = *std::exchange(state.listing_alert, std::nullopt);
      logger()->info("Watchdog: the services can be listed again");
      resolve(std::move(closed), "service_recovered", "Resolved: the services can be listed again",
              "The watchdog lists the services again; each one is checked, and restarted when it is down, as before.");
    }
    keep();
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
    // Whether it came up is judged by confirm_up, within the watchdog's own wait.
    auto done = infra::apply_infra_action(service.name, action, std::chrono::milliseconds::zero());
    if (!done) return std::unexpected(done.error());
    return {};
  }
  // An image update that begins its compose runs meanwhile waits for this start.
  std::optional<os::InterProcessLock> held;
  if (const auto compose = services::compose_file_in_use(config)) {
    if (auto lock = services::hold_compose_containers(*compose)) held = std::move(*lock);
  }
  const Status done = services::revive_managed_service(config, identifier, how == Revive::Restart);
  if (!done) return std::unexpected(done.error().to_string());
  return {};
}

// The rows that need no container engine: the host's database.
std::vector<ServiceInfo> host_rows(const config::ZentrixConfig& config) {
  return {services::database_service_row(config)};
}

// The rows as they are now; without the container engine the host's rows are still known.
Result<std::vector<ServiceInfo>> rows_now(const config::ZentrixConfig& config, const ServiceInfo& service) {
  auto rows = services::list_services();
  if (!rows && service.infra) rows = host_rows(config);
  return rows;
}

// The service's row now: the row of the same container (docker) or service.
std::optional<ServiceInfo> live_look(const config::ZentrixConfig& config, const ServiceInfo& service) {
  const auto rows = rows_now(config, service);
  if (!rows) return std::nullopt;
  const auto& identifier = services::control_name(config.deployment_mode, service);
  const auto row = std::ranges::find_if(
      *rows, [&](const ServiceInfo& r) { return services::control_name(config.deployment_mode, r) == identifier; });
  if (row == rows->end()) return std::nullopt;
  return *row;
}

// Up: the service's row of the listing says it runs (the infra rows: their port answers)
// and is not unhealthy, or still says it is starting at the end of the wait, which the
// next cycles follow.
std::expected<void, std::string> live_confirm_up(std::chrono::seconds wait, const config::ZentrixConfig& config,
                                                 const ServiceInfo& service, const std::stop_token& stop) {
  const auto& clock = daemon::system_job_clock();
  const auto deadline = clock.now() + wait;
  std::string last = "it is not in the service list";
  bool starting = false;
  for (;;) {
    const auto rows = rows_now(config, service);
    if (rows) {
      const auto row = std::ranges::find(*rows, service.name, &ServiceInfo::name);
      if (row != rows->end()) {
        if (row->status == ServiceStatus::Running && !services::runs_unhealthy(*row)) return {};
        // Still starting is watched on: one that dies at once is seen stopped within the
        // wait. One still starting at its end is left to the next cycles.
        starting = row->status == ServiceStatus::Starting;
        last = row->detail.value_or(std::string("it is ") + std::string(services::status_text(row->status)));
      }
    } else {
      last = rows.error().to_string();
    }
    const auto now = clock.now();
    if (now >= deadline || !clock.sleep_until(std::min(deadline, now + std::chrono::seconds(1)), stop)) break;
  }
  if (starting) return {};
  return std::unexpected(fmt::format("it was started but is not up {} s later: {}", wait.count(), last));
}

}  // namespace

WatchdogSources live_watchdog_sources(std::chrono::seconds come_up_wait) {
  return {
      .load_config = config::load_config,
      .boot_task_exists = [] { return platform::boot_task_exists(); },
      .check_quarantine = [] { return platform::check_defender_quarantine(); },
      // A task that is recorded but will not start this installation's daemon says why.
      .boot_task_problem = [] { return platform::boot_task_problem(); },
      .list_services = services::list_services,
      .host_services = host_rows,
      .is_manually_stopped = services::is_manually_stopped,
      .try_turn = services::try_service_action_turn,
      .look = live_look,
      .revive = live_revive,
      .containers_busy =
          [](const config::ZentrixConfig& config) {
            const auto compose = services::compose_file_in_use(config);
            if (!compose) return false;
            auto lock = services::try_hold_compose_containers(*compose);
            return lock && !*lock;
          },
      .confirm_up = [come_up_wait](const config::ZentrixConfig& config, const ServiceInfo& service,
                                   const std::stop_token& stop) {
        return live_confirm_up(come_up_wait, config, service, stop);
      },
      .disks = os::list_disks,
      .memory = os::read_memory_info,
      .open_trial = services::open_trial,
      .revert_trial = updates::revert_failed_trial,
      .keep_trial = updates::keep_passed_trial,
      .last_trial = services::last_trial,
      .unannounced_trials = services::unannounced_trials,
      .announced =
          [](const services::UpdateTrial& trial) {
            if (auto noted = services::mark_trial_announced(trial.service, trial.fresh); !noted) {
              logger()->warn("Watchdog: the alert of the trial of {} could not be noted: {}", trial.service,
                             noted.error().to_string());
            }
          },
      .state_file = config::base_dir() / kWatchdogStateFile,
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
  for (const auto* slot : {&state.boot_alert, &state.memory_alert, &state.disk_alert, &state.listing_alert}) {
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
  // Each rollback is announced once, also one cut off and finished after a restart.
  (void)updates::check_docker_trials(*config);
  for (const auto& t : updates::unannounced_docker_trials()) {
    cycle.push(t.rolled_back ? "warning" : "critical", "update_trial_failed", t.title, t.message);
    if (auto noted = updates::mark_docker_trial_announced(t); !noted) {
      logger()->warn("Watchdog: the alert of the trial of {} could not be noted: {}", t.service,
                     noted.error().to_string());
    }
  }
  cycle.keep();
  cycle.announce_rollbacks();
  cycle.check_services();
  cycle.keep();
  cycle.check_disk();
  cycle.check_memory();
  cycle.keep();
  cycle.write_summary();
}

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kLargestStateFile = 1024 * 1024;
constexpr std::int64_t kLatestMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::duration::max()).count();

std::int64_t epoch_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Json alert_json(const WatchdogAlertState& a) {
  return {{"alert_id", a.alert_id ? Json(*a.alert_id) : Json()}, {"severity", a.severity}, {"category", a.category}};
}

std::optional<WatchdogAlertState> alert_from(const Json& j) {
  if (!j.is_object() || !j.contains("severity") || !j["severity"].is_string() || !j.contains("category") ||
      !j["category"].is_string()) {
    return std::nullopt;
  }
  WatchdogAlertState a{std::nullopt, j["severity"].get<std::string>(), j["category"].get<std::string>()};
  if (j.contains("alert_id") && j["alert_id"].is_string()) a.alert_id = j["alert_id"].get<std::string>();
  return a;
}

}  // namespace

std::string watchdog_state_text(const WatchdogState& state) {
  Json alerts = Json::object();
  if (state.boot_alert) alerts["boot"] = alert_json(*state.boot_alert);
  if (state.memory_alert) alerts["memory"] = alert_json(*state.memory_alert);
  if (state.disk_alert) alerts["disk"] = alert_json(*state.disk_alert);
  if (state.listing_alert) alerts["listing"] = alert_json(*state.listing_alert);
  Json services = Json::object();
  for (const auto& [name, a] : state.service_alerts) services[name] = alert_json(a);
  Json backoff = Json::object();
  for (const auto& [name, b] : state.revive_backoff) backoff[name] = {{"failures", b.failures}, {"wait_cycles", b.wait_cycles}};
  Json restarts = Json::object();
  for (const auto& [name, times] : state.restarts) {
    if (times.empty()) continue;
    Json list = Json::array();
    for (const auto t : times) list.push_back(epoch_ms(t));
    restarts[name] = std::move(list);
  }
  Json engine = Json::object();
  for (const auto& [name, e] : state.engine_seen) engine[name] = {{"container_id", e.container_id}, {"count", e.count}};
  const Json j{{"alerts", std::move(alerts)},    {"service_alerts", std::move(services)},
               {"revive_backoff", std::move(backoff)}, {"restarts", std::move(restarts)},
               {"crash_loops", state.crash_loops}, {"engine_restarts", std::move(engine)},
               {"listing_failures", state.listing_failures}};
  return j.dump(2);
}

WatchdogState load_watchdog_state(const std::filesystem::path& file) {
  WatchdogState state;
  if (file.empty()) return state;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return state;
  // Only a small regular file is read: a link, a pipe or a file grown huge there leaves
  // the watchdog to start afresh, never waiting on it.
  auto text = os::read_regular_file_itself(file, kLargestStateFile);
  const Json j = text ? Json::parse(*text, nullptr, false) : Json();
  if (!j.is_object()) {
    logger()->warn("Watchdog: {} does not read; starting without what it held", file.string());
    return state;
  }
  const auto object = [&](const char* key) { return j.contains(key) && j[key].is_object() ? j[key] : Json::object(); };
  const Json alerts = object("alerts");
  for (const auto& [key, slot] : {std::pair{"boot", &state.boot_alert}, std::pair{"memory", &state.memory_alert},
                                  std::pair{"disk", &state.disk_alert}, std::pair{"listing", &state.listing_alert}}) {
    if (alerts.contains(key)) *slot = alert_from(alerts[key]);
  }
  const Json service_alerts = object("service_alerts"), backoff = object("revive_backoff"),
             restarts = object("restarts"), engine = object("engine_restarts");
  for (const auto& [name, a] : service_alerts.items()) {
    if (auto alert = alert_from(a)) state.service_alerts.emplace(name, std::move(*alert));
  }
  const auto count = [](const Json& v, const char* key) -> std::uint32_t {
    return v.contains(key) && v[key].is_number_unsigned() ? v[key].get<std::uint32_t>() : 0u;
  };
  for (const auto& [name, b] : backoff.items()) {
    if (b.is_object()) state.revive_backoff[name] = {count(b, "failures"), std::min(count(b, "wait_cycles"), kLongestReviveWait)};
  }
  for (const auto& [name, list] : restarts.items()) {
    if (!list.is_array()) continue;
    for (const auto& ms : list) {
      // A time the clock cannot hold is no time.
      if (ms.is_number_integer() && ms.get<std::int64_t>() >= 0 && ms.get<std::int64_t>() <= kLatestMs) {
        state.restarts[name].push_back(std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::milliseconds(ms.get<std::int64_t>()))));
      }
    }
  }
  if (j.contains("crash_loops") && j["crash_loops"].is_array()) {
    for (const auto& name : j["crash_loops"]) {
      if (name.is_string()) state.crash_loops.insert(name.get<std::string>());
    }
  }
  for (const auto& [name, e] : engine.items()) {
    if (e.is_object() && e.contains("container_id") && e["container_id"].is_string()) {
      state.engine_seen[name] = {e["container_id"].get<std::string>(), count(e, "count")};
    }
  }
  state.listing_failures = count(j, "listing_failures");
  state.kept = watchdog_state_text(state);
  return state;
}

void watchdog_loop(const daemon::JobContext& ctx, const WatchdogSources& sources) {
  logger()->info("Watchdog started: checking every 60s");
  // What the watchdog knew before the daemon's restart: its open alerts stay the ones it
  // resolves, and restarts and back-off go on where they were.
  WatchdogState state = load_watchdog_state(sources.state_file);
  daemon::PeriodicTimer timer(ctx, std::chrono::seconds(60));
  while (timer.tick()) watchdog_cycle(state, sources, ctx.stop_token());
}

void watchdog_task(const daemon::JobContext& ctx) { watchdog_loop(ctx); }

}  // namespace zentrix::watchdog
