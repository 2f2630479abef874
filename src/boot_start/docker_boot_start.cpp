#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "boot_start/boot_start.h"
#include "catalog/services.h"
#include "boot_start/logger.h"
#include "compose_template/templates.h"
#include "config/daemon_in_use.h"
#include "daemon/health.h"
#include "config/store.h"
#include "services/compose_run.h"
#include "services/control.h"
#include "services/known_services.h"

namespace zentrix::boot_start {

std::optional<clients::DockerClient> wait_for_engine(const daemon::JobContext& ctx) {
  const auto deadline = ctx.clock().now() + kEngineWait;
  std::string last_error;
  for (;;) {
    // A hung engine must not hold one attempt for the long request time-out: the ping
    // gets the health route's short one, so attempts stay about 3 s apart.
    auto docker = clients::DockerClient::connect(daemon::kHealthPingTimeout);
    if (docker) return std::move(*docker);
    last_error = docker.error().to_string();
    const auto now = ctx.clock().now();
    if (now >= deadline) {
      services_logger()->error(
          "Daemon (docker): Docker daemon not reachable after 180s ({}). Aborting boot start — the watchdog will "
          "retry.",
          last_error);
      return std::nullopt;
    }
    if (!ctx.sleep_until(now + kEngineRetry)) return std::nullopt;
  }
}

namespace {

bool is_database_container(const clients::DockerContainer& container) {
  const auto* service = services::match_known_service(container.image, container.name());
  if (service == nullptr) return false;
  const auto index = static_cast<std::size_t>(service - services::known_services().data());
  return catalog::kServices[index].name == catalog::kDatabase;
}

// The configured compose file's containers, held (services::hold_compose_containers) once
// free: an image update recreating them now is waited for, as its compose runs start them
// themselves and a start in between would race them. None when there is no compose file,
// its lock cannot be taken (the starts go on without it) or the daemon stops meanwhile.
std::optional<os::InterProcessLock> hold_compose_containers(const daemon::JobContext& ctx) {
  const auto config = config::load_config();
  const auto compose = config ? services::compose_file_in_use(*config) : std::nullopt;
  if (!compose) return std::nullopt;
  for (bool said = false;; said = true) {
    auto lock = services::try_hold_compose_containers(*compose);
    if (!lock) {
      services_logger()->warn("Daemon (docker): {}", lock.error().to_string());
      return std::nullopt;
    }
    if (*lock) return std::move(*lock);
    if (!said) services_logger()->info("Daemon (docker): waiting for the image update that is recreating containers");
    if (!ctx.sleep_until(ctx.clock().now() + kEngineRetry)) return std::nullopt;
  }
}

}  // namespace

bool follow_daemon_token_route(const clients::DockerClient& docker,
                               const std::vector<clients::DockerContainer>& containers) {
  const auto config = config::load_config();
  if (!config || !services::point_compose_file_at_daemon(*config)) return false;
  const config::DaemonConfig daemon = config::daemon_in_use(*config);
  const auto compose = services::compose_file_in_use(*config);
  const auto on_old_route = [&](const clients::DockerContainer& container) {
    // One that is not running is made again at its start (services::start_container).
    const std::string name = container.name();
    if (container.state != "running" || services::match_known_service(container.image, name) == nullptr) return false;
    const auto record = docker.inspect_container(name);
    return record && services::on_another_token_route(*record, daemon);
  };
  std::vector<std::string> seen;
  for (const auto& container : containers) {
    if (on_old_route(container)) seen.push_back(container.name());
  }
  if (seen.empty()) return false;
  // Looked at again in the turn every start and stop takes, with the compose file's
  // containers held: one stopped by hand since the listing stays stopped.
  auto turn = services::service_action_turn(fmt::format("The remake of {}", fmt::join(seen, ", ")));
  if (!turn) {
    services_logger()->error("Daemon (docker): {}", turn.error());
    return false;
  }
  std::optional<os::InterProcessLock> held;
  if (compose) {
    if (auto lock = services::hold_compose_containers(*compose)) held = std::move(*lock);
    else services_logger()->warn("Daemon (docker): {}", lock.error().to_string());
  }
  const auto now = docker.list_containers(true);
  if (!now) {
    services_logger()->error("Daemon (docker): could not list containers: {}", now.error().to_string());
    return false;
  }
  std::vector<std::string> keys;
  for (const auto& container : *now) {
    const std::string name = container.name();
    if (std::ranges::find(seen, name) == seen.end() || services::is_manually_stopped(name) || !on_old_route(container)) {
      continue;
    }
    const auto key = container.label("com.docker.compose.service");
    if (!compose || !key) {
      services_logger()->error(
          "Daemon (docker): {} runs with another token route or key than the daemon serves with, and no compose file "
          "makes it: make it again with the token route {}",
          name, config::token_endpoint_url(daemon.port));
      continue;
    }
    keys.push_back(*key);
  }
  if (keys.empty()) return false;
  std::vector<std::string> arguments{"up", "-d", "--no-deps", "--force-recreate"};
  arguments.insert(arguments.end(), keys.begin(), keys.end());
  if (auto made = services::run_docker_compose(*compose, arguments); !made) {
    services_logger()->error("Daemon (docker): could not make {} again with the daemon's token route: {}",
                             fmt::join(keys, ", "), made.error().to_string());
  } else {
    services_logger()->info("Daemon (docker): made {} again with the daemon's token route (port {})",
                            fmt::join(keys, ", "), daemon.port);
  }
  return true;
}

DockerBootTally start_known_containers(const std::vector<clients::DockerContainer>& listed,
                                       const std::stop_token& stop) {
  // The database first, whatever order the engine lists them in: the services that use it
  // come up to a server that answers.
  std::vector<clients::DockerContainer> containers = listed;
  std::stable_partition(containers.begin(), containers.end(), is_database_container);
  const auto config = config::load_config();
  const auto compose = config ? services::compose_file_in_use(*config) : std::nullopt;
  DockerBootTally tally;
  for (const auto& container : containers) {
    if (stop.stop_requested()) break;
    const std::string name = container.name();
    if (services::match_known_service(container.image, name) == nullptr) continue;
    if (container.state == "running") {
      ++tally.already_running;
      continue;
    }
    // The mark read and the start made in the turn every start and stop takes: a stop by
    // hand just before is seen, one just after comes after this start. Then the compose
    // file's containers are held, as an image update's compose runs hold them.
    auto turn = services::service_action_turn(name);
    if (!turn) {
      services_logger()->warn("Daemon (docker): {} not started: {}", name, turn.error());
      ++tally.failed;
      continue;
    }
    if (services::is_manually_stopped(name)) {
      ++tally.skipped;
      continue;
    }
    std::optional<os::InterProcessLock> held;
    if (compose) {
      if (auto lock = services::hold_compose_containers(*compose)) held = std::move(*lock);
    }
    if (auto started = services::start_container(name); started) {
      services_logger()->info("Daemon (docker): started container {} (was '{}')", name, container.state);
      ++tally.started;
    } else {
      services_logger()->warn("Daemon (docker): failed to start {}: {}", name, started.error().to_string());
      ++tally.failed;
    }
  }
  return tally;
}

void docker_boot_start(const daemon::JobContext& ctx, const std::function<void()>& settle) {
  daemon_logger()->info("Daemon (docker): running proactive boot start");
  // Before the engine answers: whatever makes a container from the file meanwhile makes it
  // for the daemon that runs.
  if (const auto config = config::load_config()) (void)services::point_compose_file_at_daemon(*config);
  auto docker = wait_for_engine(ctx);
  if (!docker) return;
  services_logger()->info("Daemon (docker): Docker daemon reachable");
  if (settle) settle();
  // An image update recreating containers now is waited for; each start below then takes
  // the containers in its own turn.
  if (auto waited = hold_compose_containers(ctx); ctx.stop_requested()) return;
  auto containers = docker->list_containers(true);
  if (containers && follow_daemon_token_route(*docker, *containers)) containers = docker->list_containers(true);
  if (!containers) {
    services_logger()->error("Daemon (docker): could not list containers: {}", containers.error().to_string());
    return;
  }
  const auto tally = start_known_containers(*containers, ctx.stop_token());
  if (ctx.stop_requested()) {
    services_logger()->info("Daemon (docker): boot start ended by the daemon's stop");
    return;
  }
  services_logger()->info(
      "Daemon (docker): boot start complete — {} started, {} already running, {} skipped (manual stop), {} failed",
      tally.started, tally.already_running, tally.skipped, tally.failed);
}

}  // namespace zentrix::boot_start
