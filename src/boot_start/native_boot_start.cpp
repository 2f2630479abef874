/*
 * Brings up a native-mode host in two stages: the database first, then the services, which are not
 * started until MySQL accepts a TCP connection. host_native_boot_steps supplies the host actions
 * as callables and native_boot_start runs them in order, probing the configured address with
 * mysql_port_reachable before and after any start. A stop request, a database stopped by hand or a
 * wait that runs out ends the run early; the outcome is only logged, since nothing is returned.
 */
#include <fmt/format.h>

#include "boot_start/boot_start.h"
#include "boot_start/logger.h"
#include "config/store.h"
#include "infra/database_log.h"
#include "infra/infra.h"
#include "os/net.h"
#include "os/service_manager.h"
#include "os/subprocess.h"
#include "services/control.h"

namespace zentrix::boot_start {

// Tries only the first address the host resolves to: a name that does not resolve, or whose first
// address stays silent, counts as unreachable.
bool mysql_port_reachable(const std::string& host, std::uint16_t port) {
  const auto address = os::resolve_first_address(host);
  return address && os::tcp_connect_time(*address, port, kMySqlProbeTimeout).has_value();
}

// An empty callable is accepted: native_boot_start then ends once the database answers.
NativeBootSteps host_native_boot_steps(std::function<NativeStartResult()> start_native_services) {
  NativeBootSteps steps;
  steps.find_mysql_service_name = infra::find_mysql_service_name;
  steps.start_host_service = [](const std::string& name) {
    // An already running or missing service changes nothing here: the wait decides.
    (void)os::run_command(os::host_service_command(name, "start"));
  };
  steps.start_native_services = std::move(start_native_services);
  return steps;
}

void native_boot_start(const daemon::JobContext& ctx, const NativeBootSteps& steps) {
  daemon_logger()->info("Daemon (native): running proactive boot start");
  std::string host = "127.0.0.1";
  std::uint16_t port = 3306;
  if (auto config = config::load_config()) {
    host = config->mysql_host;
    port = config->mysql_port;
  }

  if (!mysql_port_reachable(host, port)) {
    // A database on another machine is that machine's to start: it is only waited for.
    const bool local = infra::is_local_database_host(host);
    std::string service = kFallbackMySqlUnit;
    {
      // The mark read and the start made in the turn every start and stop takes: a stop by
      // hand under way now is waited for and seen.
      auto turn = services::service_action_turn(infra::kDatabase);
      if (!turn) {
        daemon_logger()->error("Daemon (native): {} Aborting boot start — the watchdog will retry.", turn.error());
        return;
      }
      // Stopped on purpose (maintenance): left stopped, as a container stopped by hand is.
      if (services::is_manually_stopped(infra::kDatabase)) {
        daemon_logger()->warn(
            "Daemon (native): the Database was stopped by hand — not starting it. Boot start skipped until it is "
            "started.");
        return;
      }
      if (local && steps.find_mysql_service_name) {
        if (auto found = steps.find_mysql_service_name()) service = *found;
      }
      // Taking the turn may have blocked for a while, so a stop request is looked for again before
      // the host is touched.
      if (ctx.stop_requested()) return;
      if (!local) {
        daemon_logger()->info(
            "Daemon (native): the database is on {}, not this machine — waiting for it, not starting it", host);
      } else if (steps.start_host_service) {
        steps.start_host_service(service);
      }
    }
    // The wait lies outside the turn's scope, so it does not hold up other starts and stops of the
    // database.
    const auto deadline = ctx.clock().now() + kMySqlWait;
    for (;;) {
      // Probing before the deadline check gives one last try after the final sleep, even if that
      // sleep ran past the deadline.
      if (mysql_port_reachable(host, port)) break;
      const auto now = ctx.clock().now();
      if (now >= deadline) {
        daemon_logger()->error(
            "Daemon (native): MySQL not reachable ({}). Aborting boot start — the watchdog will retry once MySQL is "
            "up.",
            local ? fmt::format("MySQL did not accept connections on {}:{} within 60s (service '{}')", host, port, service)
                  : fmt::format("MySQL did not accept connections on {}:{} within 60s (a remote server)", host, port));
        return;
      }
      if (!ctx.sleep_until(now + kMySqlRetry)) return;
    }
  }
  daemon_logger()->info("Daemon (native): MySQL reachable");

  if (!steps.start_native_services || ctx.stop_requested()) return;
  const auto actions = steps.start_native_services();
  if (!actions) {
    daemon_logger()->error("Daemon (native): boot start failed: {}", actions.error());
    return;
  }
  unsigned started = 0;
  unsigned running = 0;
  unsigned failed = 0;
  unsigned skipped = 0;
  // An action with another name enters none of the four counts, so their sum can be below the
  // list's size.
  for (const auto& action : *actions) {
    if (action.action == "started") ++started;
    if (action.action == "already-running") ++running;
    if (action.action == "failed") ++failed;
    if (action.action == "skipped") ++skipped;
  }
  daemon_logger()->info(
      "Daemon (native): boot start complete — {} started, {} already running, {} skipped (manual stop), {} failed",
      started, running, skipped, failed);
}

}  // namespace zentrix::boot_start
