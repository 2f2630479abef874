#include "services/control.h"

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "clients/docker_client.h"
#include "base/log.h"
#include "config/change_outcome.h"
#include "compose_template/templates.h"
#include "config/config.h"
#include "config/daemon_in_use.h"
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

constexpr std::string_view kActionTurnFile = "infra-action.lock";

// The longest one start, stop or restart may hold the turn: a database's wait, or a native
// start's wait and settle, with a container's stop time and some slack on top.
std::chrono::milliseconds longest_action() {
  return std::max(database_action_time(), native_start_time() + native_start_settle_time()) + kStopTimeout +
         std::chrono::seconds(30);
}

}  // namespace

std::expected<os::InterProcessLock, std::string> service_action_turn(std::string_view name) {
  const auto deadline = std::chrono::steady_clock::now() + longest_action();
  for (;;) {
    auto lock = try_service_action_turn();
    if (!lock) return std::unexpected(lock.error().to_string());
    if (*lock) return std::move(**lock);
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(fmt::format(
          "{} was not asked for: another start, stop or restart of the services is still in progress. Try again once "
          "it has finished.",
          name));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

Result<std::optional<os::InterProcessLock>> try_service_action_turn() {
  return os::InterProcessLock::try_acquire_path(config::base_dir() / kActionTurnFile);
}

namespace {

// request_infra_action once it holds the turn.
std::expected<std::string, std::string> infra_action_in_turn(std::string_view name, std::string_view action, bool stop,
                                                             bool known) {
  std::optional<AppError> unmarked;
  const auto follow_request = [&] {
    auto marked = stop ? mark_manually_stopped(name) : clear_manual_stop(name);
    if (!marked) unmarked = mark_not_written(name, stop, marked.error());
  };
  // A stop is marked before it is asked for: one that the service manager carries out
  // while this process dies is still the user's, not undone by the watchdog. It is taken
  // back when the request was not taken (refused, or no such service here).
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

}  // namespace

StartRecord::StartRecord(std::string_view name, bool restart)
    : config::ChangeRecord("start"), done_(restart ? "restarted" : "started") {
  begin(restart ? fmt::format("{} (restart)", name) : std::string(name));
}

std::expected<std::string, std::string> request_infra_action(std::string_view name, std::string_view action) {
  auto turn = service_action_turn(name);
  if (!turn) return std::unexpected(std::move(turn.error()));
  const bool stop = action == "stop";
  const bool known = name == infra::kDatabase || name == infra::kFileServer;
  std::optional<StartRecord> change;
  if (known && (action == "start" || action == "restart")) change.emplace(name, action == "restart");
  auto done = infra_action_in_turn(name, action, stop, known);
  if (change) change->settle(done ? nullptr : &done.error());
  return done;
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

std::optional<std::string_view> env_value(const std::vector<std::string>& environment, std::string_view name) {
  for (const auto& entry : environment) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string_view(entry).substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// The record's Config.<field> when it is of that JSON type.
const nlohmann::json* config_field(const nlohmann::json& record, std::string_view field) {
  const auto config = record.find("Config");
  if (config == record.end() || !config->is_object()) return nullptr;
  const auto value = config->find(field);
  return value == config->end() ? nullptr : &*value;
}

// The container made again from the compose file, pointed at the daemon that runs, when
// it was made for another token route or key: the outcome of that; none when it was not.
std::optional<Status> remake_for_daemon_route(const clients::DockerClient& docker, std::string_view name) {
  const auto record = docker.inspect_container(name);
  if (!record) return std::nullopt;
  auto config = config::load_config();
  if (!config) return std::nullopt;
  const config::DaemonConfig daemon = config::daemon_in_use(*config);
  if (!on_another_token_route(*record, daemon)) return std::nullopt;
  const auto* labels = config_field(*record, "Labels");
  std::optional<std::string> service;
  if (labels != nullptr && labels->is_object()) {
    if (const auto key = labels->find("com.docker.compose.service"); key != labels->end() && key->is_string()) {
      service = key->get<std::string>();
    }
  }
  const auto compose = compose_file_in_use(*config);
  if (!service || !compose) {
    return fail(AppError::docker(fmt::format(
        "{} was made to ask for tokens at another port or with another key than the daemon serves with, and no "
        "compose file makes it: it is not started. Make it again with the token route {}",
        name, config::token_endpoint_url(daemon.port))));
  }
  if (!point_compose_file_at_daemon(*config)) {
    return fail(AppError::docker(fmt::format(
        "{} was made for another token route than the daemon's and the compose file could not be pointed at the "
        "daemon: it is not started",
        name)));
  }
  logger()->info("The container {} was made for another token route or key: making it again from {} ({})", name,
                 compose->string(), *service);
  return run_docker_compose(*compose, {"up", "-d", "--no-deps", "--force-recreate", *service});
}

}  // namespace

bool on_another_token_route(const std::vector<std::string>& environment, const config::DaemonConfig& daemon) {
  const auto endpoint = env_value(environment, config::kTokenEndpointVariable);
  if (!endpoint) return false;
  return *endpoint != config::token_endpoint_url(daemon.port) ||
         env_value(environment, config::kTokenKeyVariable).value_or("") != daemon.api_key;
}

bool on_another_token_route(const nlohmann::json& record, const config::DaemonConfig& daemon) {
  std::vector<std::string> environment;
  if (const auto* env = config_field(record, "Env"); env != nullptr && env->is_array()) {
    for (const auto& entry : *env) {
      if (entry.is_string()) environment.push_back(entry.get<std::string>());
    }
  }
  return on_another_token_route(environment, daemon);
}

bool point_compose_file_at_daemon(const config::ZentrixConfig& config) {
  if (!compose_file_in_use(config)) return true;
  const auto aligned = compose_template::align_compose_file(config);
  if (!aligned) {
    logger()->error("The compose file could not be pointed at the daemon that runs: {}", aligned.error().to_string());
    return false;
  }
  if (*aligned) logger()->info("The compose file now points the services at the daemon that runs");
  return true;
}

namespace {

// A start or a restart through the engine; either way a container made for another token
// route or key is made again instead, so that it never comes up on the old route.
Status bring_up_container(std::string_view name, bool restart) {
  auto docker = docker_for(name);
  if (!docker) return fail(docker.error());
  if (auto remade = remake_for_daemon_route(*docker, name)) return *remade;
  if (restart) {
    logger()->info("Restarting container: {}", name);
    return docker->restart_container(name, kStopTimeout);
  }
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

}  // namespace

Status start_container(std::string_view name) { return bring_up_container(name, false); }

namespace {

// The services' own start and restart, without the turn and without the mark: what the
// operator's actions and the watchdog's have in common.
Status start_service_now(const config::ZentrixConfig& config, std::string_view name) {
  if (config.deployment_mode == config::DeploymentMode::Native) {
    if (auto known = check_native_name(name); !known) return known;
    return start_native_service(config, name);
  }
  return start_container(name);
}

Status restart_service_now(const config::ZentrixConfig& config, std::string_view name) {
  if (config.deployment_mode == config::DeploymentMode::Native) {
    if (auto known = check_native_name(name); !known) return known;
    // A stop that fails (the service was not running, say) must not prevent the start.
    if (auto stopped = stop_native_service(config, name); !stopped) {
      logger()->info("restart {}: stop failed, starting anyway: {}", name, stopped.error().to_string());
    }
    std::this_thread::sleep_for(kRestartPause);
    return start_native_service(config, name);
  }
  return bring_up_container(name, true);
}

Status busy(std::string why) { return fail(AppError::internal_sentence(std::move(why))); }

// An operator's start or restart: in its turn, and the end of the manual stop, cleared
// first so that a start that fails later still ends it.
// Its outcome is kept as the last start (config/change_outcome.h) from the turn on, so a
// start cut off by a crash reads as interrupted.
Status operator_start(const config::ZentrixConfig& config, std::string_view name, bool restart,
                      Status (*act)(const config::ZentrixConfig&, std::string_view)) {
  auto turn = service_action_turn(name);
  if (!turn) return busy(std::move(turn.error()));
  StartRecord change(name, restart);
  const auto cleared = clear_manual_stop(name);
  Status started = act(config, name);
  if (started && !cleared) started = fail(mark_not_written(name, false, cleared.error()));
  change.settle(started ? nullptr : &started.error());
  return started;
}

}  // namespace

Status start_managed_service(const config::ZentrixConfig& config, std::string_view name) {
  return operator_start(config, name, false, start_service_now);
}

Status restart_managed_service(const config::ZentrixConfig& config, std::string_view name) {
  return operator_start(config, name, true, restart_service_now);
}

Status revive_managed_service(const config::ZentrixConfig& config, std::string_view name, bool restart) {
  return restart ? restart_service_now(config, name) : start_service_now(config, name);
}

Status stop_managed_service(const config::ZentrixConfig& config, std::string_view name) {
  const bool native = config.deployment_mode == config::DeploymentMode::Native;
  if (native) {
    if (auto known = check_native_name(name); !known) return known;
  }
  std::optional<clients::DockerClient> docker;
  if (!native) {
    auto connected = docker_for(name);
    if (!connected) return fail(connected.error());
    docker.emplace(std::move(*connected));
  }
  auto turn = service_action_turn(name);
  if (!turn) return busy(std::move(turn.error()));
  // Marked before it is asked for: a stop that goes through while this process dies (a
  // container's stop takes up to 30 s) is still the operator's, not undone by the watchdog.
  // Taken back when the stop was refused.
  const bool pre_marked = !is_manually_stopped(name);
  const auto marked = pre_marked ? mark_manually_stopped(name) : Status{};
  Status stopped;
  if (native) {
    stopped = stop_native_service(config, name);
  } else {
    logger()->info("Stopping container: {}", name);
    stopped = docker->stop_container(name, kStopTimeout);
  }
  if (!stopped) {
    if (pre_marked && marked) (void)clear_manual_stop(name);
    return stopped;
  }
  // A stop the watchdog does not know of is undone within a minute: said, not hidden.
  if (!marked) return fail(mark_not_written(name, true, marked.error()));
  return {};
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
