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
#include "os/file.h"
#include "services/listing.h"
#include "services/native_process.h"
#include "services/native_table.h"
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

void save_set(const std::filesystem::path& path, const NameSet& names) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::string text;
  try {
    text = nlohmann::json(names).dump();
  } catch (const nlohmann::json::exception& e) {
    logger()->warn("Failed to serialize manual-stop set: {}", e.what());
    return;
  }
  if (auto written = os::write_file_atomic(path, text); !written) {
    logger()->warn("Failed to persist manual-stop set: {}", written.error().to_string());
  }
}

// One read-change-write of the set under its file lock, so that the GUI, the daemon and
// the command line changing it at once do not lose each other's changes.
template <class Change>
void update_set(Change&& change) {
  const auto path = manual_stop_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  auto lock = os::InterProcessLock::acquire(path);
  if (!lock) logger()->warn("Failed to lock manual-stop set: {}", lock.error().to_string());
  NameSet names = load_set(path);
  if (change(names)) save_set(path, names);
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

void mark_manually_stopped(std::string_view name) {
  update_set([&](NameSet& names) { return names.insert(std::string(name)).second; });
}

void clear_manual_stop(std::string_view name) {
  update_set([&](NameSet& names) { return names.erase(std::string(name)) > 0; });
}

Status start_container(std::string_view name) {
  auto docker = docker_for(name);
  if (!docker) return fail(docker.error());
  logger()->info("Starting container: {}", name);
  return docker->start_container(name);
}

Status start_managed_service(const config::ZentrixConfig& config, std::string_view name) {
  // Cleared first, so that a start that fails later still ends the manual stop.
  clear_manual_stop(name);
  if (config.deployment_mode == config::DeploymentMode::Native) {
    if (auto known = check_native_name(name); !known) return known;
    return start_native_service(config, name);
  }
  return start_container(name);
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
  mark_manually_stopped(name);
  return {};
}

Status restart_managed_service(const config::ZentrixConfig& config, std::string_view name) {
  clear_manual_stop(name);
  if (config.deployment_mode == config::DeploymentMode::Native) {
    if (auto known = check_native_name(name); !known) return known;
    // A stop that fails (the service was not running, say) must not prevent the start.
    if (auto stopped = stop_native_service(config, name); !stopped) {
      logger()->info("restart {}: stop failed, starting anyway: {}", name, stopped.error().to_string());
    }
    std::this_thread::sleep_for(kRestartPause);
    return start_native_service(config, name);
  }
  auto docker = docker_for(name);
  if (!docker) return fail(docker.error());
  logger()->info("Restarting container: {}", name);
  return docker->restart_container(name, kStopTimeout);
}

const std::string& control_name(config::DeploymentMode mode, const ServiceInfo& row) {
  if (row.infra || mode == config::DeploymentMode::Native) return row.name;
  return row.container_name;
}

}  // namespace zentrix::services
