#include "services/control.h"

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "clients/docker_client.h"
#include "base/log.h"
#include "config/config.h"
#include "config/store.h"
#include "catalog/services.h"
#include "infra/infra.h"
#include "os/file.h"
#include "services/compose_run.h"
#include "services/listing.h"
#include "services/native_process.h"
#include "services/native_table.h"
#include "services/update_trial.h"
#include "services/logger.h"

namespace zentrix::services {

namespace {

constexpr std::chrono::seconds kStopTimeout{30};
constexpr std::chrono::seconds kRestartPause{1};

using NameSet = std::set<std::string>;

NameSet load_set(const std::filesystem::path& path) {
  auto text = os::read_file(path);
  if (!text) return {};
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_array()) return {};
  NameSet names;
  for (const auto& el : parsed) {
    if (!el.is_string()) return {};
    names.insert(el.get<std::string>());
  }
  return names;
}

Status save_set(const std::filesystem::path& path, const NameSet& names) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::string text;
  try {
    text = nlohmann::json(names).dump();
  } catch (const nlohmann::json::exception& e) {
    logger()->warn("Failed to serialize manual-stop set: {}", e.what());
    return fail(AppError::internal(fmt::format("the manual-stop set does not serialize: {}", e.what())));
  }
  if (auto written = os::write_file_atomic(path, text); !written) {
    logger()->warn("Failed to persist manual-stop set: {}", written.error().to_string());
    return fail(AppError::io(fmt::format("{} could not be written: {}", path.string(), written.error().message)));
  }
  return {};
}

// One read-change-write of the set under its file lock, so that the GUI, the daemon and
// the command line changing it at once do not lose each other's changes.
template <class Change>
Status update_set(Change&& change) {
  const auto path = manual_stop_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  auto lock = os::InterProcessLock::acquire(path);
  if (!lock) logger()->warn("Failed to lock manual-stop set: {}", lock.error().to_string());
  NameSet names = load_set(path);
  if (change(names)) return save_set(path, names);
  return {};
}

Result<clients::DockerClient> docker_for(std::string_view name) {
  if (!clients::valid_container_name(name)) {
    return fail(AppError::validation("invalid container name '" + std::string(name) + "'"));
  }
  return connect_docker();
}

// A native name also names the service's PID and log files: only the services of the
// native table pass.
Status check_native_name(std::string_view name) {
  const auto jars = jar_service_names();
  if (is_web_service(name) || std::find(jars.begin(), jars.end(), name) != jars.end()) return {};
  return fail(AppError::validation(fmt::format("Unknown service: {}", name)));
}

}  // namespace

std::filesystem::path manual_stop_path() { return config::base_dir() / "stopped-services.json"; }

bool is_manually_stopped(std::string_view name) { return load_set(manual_stop_path()).contains(std::string(name)); }

Status mark_manually_stopped(std::string_view name) {
  return update_set([&](NameSet& names) { return names.insert(std::string(name)).second; });
}

Status clear_manual_stop(std::string_view name) {
  return update_set([&](NameSet& names) { return names.erase(std::string(name)) > 0; });
}

AppError mark_not_written(std::string_view name, bool stopped, const AppError& why) {
  if (stopped) {
    return AppError::io(fmt::format(
        "{} was stopped, but the mark that keeps it stopped was not saved ({}): the watchdog will start it again",
        name, why.message));
  }
  return AppError::io(fmt::format(
      "{} was started, but it is still marked as stopped by hand ({}): the watchdog will not restart it if it fails, "
      "nor will the next boot start it",
      name, why.message));
}

std::chrono::milliseconds database_action_time() {
  // Never none: a zero wait would give the service manager's word alone.
  return std::max(seconds_from_env(kDatabaseWaitEnv).value_or(catalog::kDatabaseStartTime),
                  std::chrono::milliseconds(1));
}

namespace {

// The turn of one start, stop or restart of the host's services, whichever face asks: two
// at once (a stop from the page, a start or a refused stop from the command line) would
// leave the mark saying what the service manager did not do last. Waited for as long as
// one action may take, then refused.
std::expected<os::InterProcessLock, std::string> infra_action_turn(std::string_view name) {
  const auto deadline = std::chrono::steady_clock::now() + database_action_time() + std::chrono::seconds(30);
  for (;;) {
    auto lock = os::InterProcessLock::try_acquire_path(config::base_dir() / "infra-action.lock");
    if (!lock) return std::unexpected(lock.error().to_string());
    if (*lock) return std::move(**lock);
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(fmt::format(
          "{} was not asked for: another start, stop or restart of the host's services is still in progress. Try "
          "again once it has finished.",
          name));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace

std::expected<std::string, std::string> request_infra_action(std::string_view name, std::string_view action) {
  auto turn = infra_action_turn(name);
  if (!turn) return std::unexpected(std::move(turn.error()));
  const bool stop = action == "stop";
  std::optional<AppError> unmarked;
  const auto follow_request = [&] {
    auto marked = stop ? mark_manually_stopped(name) : clear_manual_stop(name);
    if (!marked) unmarked = mark_not_written(name, stop, marked.error());
  };
  // A stop is marked before it is asked for: one that the service manager carries out
  // while this process dies is still the user's, not undone by the watchdog. It is taken
  // back when the request was not taken (refused, or no such service here).
  const bool known = name == infra::kDatabase || name == infra::kFileServer;
  const bool pre_marked = stop && known && !is_manually_stopped(name);
  if (pre_marked) follow_request();
  bool taken = false;
  auto done = infra::apply_infra_action(name, action, database_action_time(), [&] {
    // The user's request, as its service manager took it: the watchdog leaves a database
    // stopped by hand alone even when it was slow to go down.
    taken = true;
    if (!stop) follow_request();
  });
  if (pre_marked && !taken) (void)clear_manual_stop(name);
  if (!unmarked || !taken) return done;
  if (done) return std::unexpected(unmarked->to_string());
  return std::unexpected(fmt::format("{} {}", done.error(), unmarked->to_string()));
}

namespace {

// The compose service whose container is `name`, when the engine has no container of that
// name: its key and the compose file. None when the container exists or the compose file
// has no such service.
std::optional<std::pair<std::string, std::filesystem::path>> compose_service_to_create(
    const clients::DockerClient& docker, std::string_view name) {
  auto answer = docker.request("GET", fmt::format("/containers/{}/json", name));
  if (!answer || answer->status != 404) return std::nullopt;
  auto config = config::load_config();
  if (!config || config->docker_compose_path.empty()) return std::nullopt;
  auto text = os::read_file(config->docker_compose_path);
  if (!text) return std::nullopt;
  for (const auto& service : compose_services(*text)) {
    if (service.container_name == name) return std::pair{service.key, std::filesystem::path(config->docker_compose_path)};
  }
  return std::nullopt;
}

}  // namespace

Status start_container(std::string_view name) {
  auto docker = docker_for(name);
  if (!docker) return fail(docker.error());
  logger()->info("Starting container: {}", name);
  auto started = docker->start_container(name);
  if (started) return started;
  // A service of the compose file whose container is gone is created from it again.
  const auto service = compose_service_to_create(*docker, name);
  if (!service) return started;
  logger()->info("The container {} does not exist: creating it from the compose file ({} up -d --no-deps {})", name,
                 service->second.string(), service->first);
  // Only this service: one it depends on may be stopped on purpose.
  return run_docker_compose(service->second, {"up", "-d", "--no-deps", service->first});
}

Status start_managed_service(const config::ZentrixConfig& config, std::string_view name) {
  // Cleared first, so that a start that fails later still ends the manual stop.
  const auto cleared = clear_manual_stop(name);
  Status started;
  if (config.deployment_mode == config::DeploymentMode::Native) {
    if (auto known = check_native_name(name); !known) return known;
    started = start_native_service(config, name);
  } else {
    started = start_container(name);
  }
  if (started && !cleared) return fail(mark_not_written(name, false, cleared.error()));
  return started;
}

Status stop_managed_service(const config::ZentrixConfig& config, std::string_view name) {
  if (config.deployment_mode == config::DeploymentMode::Native) {
    if (auto known = check_native_name(name); !known) return known;
    if (auto stopped = stop_native_service(config, name); !stopped) return stopped;
  } else {
    auto docker = docker_for(name);
    if (!docker) return fail(docker.error());
    logger()->info("Stopping container: {}", name);
    if (auto stopped = docker->stop_container(name, kStopTimeout); !stopped) return stopped;
  }
  // A stop the watchdog does not know of is undone within a minute: said, not hidden.
  if (auto marked = mark_manually_stopped(name); !marked) return fail(mark_not_written(name, true, marked.error()));
  return {};
}

Status restart_managed_service(const config::ZentrixConfig& config, std::string_view name) {
  const auto cleared = clear_manual_stop(name);
  Status restarted;
  if (config.deployment_mode == config::DeploymentMode::Native) {
    if (auto known = check_native_name(name); !known) return known;
    // A stop that fails (the service was not running, say) must not prevent the start.
    if (auto stopped = stop_native_service(config, name); !stopped) {
      logger()->info("restart {}: stop failed, starting anyway: {}", name, stopped.error().to_string());
    }
    std::this_thread::sleep_for(kRestartPause);
    restarted = start_native_service(config, name);
  } else {
    auto docker = docker_for(name);
    if (!docker) return fail(docker.error());
    logger()->info("Restarting container: {}", name);
    restarted = docker->restart_container(name, kStopTimeout);
  }
  if (restarted && !cleared) return fail(mark_not_written(name, false, cleared.error()));
  return restarted;
}

std::string_view infra_catalog_name(const ServiceInfo& row) {
  if (!row.infra) return {};
  if (row.name == infra::kDatabase) return catalog::kDatabase;
  if (row.name == infra::kFileServer) return catalog::kFileServer;
  return {};
}

const std::string& control_name(config::DeploymentMode mode, const ServiceInfo& row) {
  if (row.infra || mode == config::DeploymentMode::Native) return row.name;
  return row.container_name;
}

}  // namespace zentrix::services
