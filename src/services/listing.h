#pragma once

// The one list of managed services for the current deployment mode: the GUI's service
// view, GET /api/services, the command line's status, the watchdog and the cloud report
// all read these rows instead of working out status or health themselves.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "clients/docker_client.h"
#include "error/app_error.h"
#include "services/actuator.h"
#include "services/known_services.h"
#include "services/service_info.h"

namespace zentrix::config {
struct ZentrixConfig;
}
namespace zentrix::catalog {
struct Service;
}

namespace zentrix::services {

// Loads zentrix.toml and lists the services of its deployment mode.
[[nodiscard]] Result<std::vector<ServiceInfo>> list_services();

// The native-mode listing for an already loaded configuration. `run_time` gives a
// process's run time in whole seconds (replaced in tests to move the clock).
using RunTimeFn = std::function<std::optional<std::uint64_t>(std::uint32_t pid)>;
[[nodiscard]] std::optional<std::uint64_t> process_run_time(std::uint32_t pid);
[[nodiscard]] Result<std::vector<ServiceInfo>> list_native_services(const config::ZentrixConfig& config,
                                                                    const RunTimeFn& run_time = process_run_time);
// A native service's readiness on its management port (127.0.0.1), else its plain health
// when readiness answered without a verdict (not exposed, secured); readiness that did
// not answer is no verdict.
[[nodiscard]] ActuatorProbe probe_native_health(std::uint16_t management_port);
// The native listing keeps the list of service names for 20 seconds; tests that change
// the installed set start from an empty cache.
void clear_native_name_cache();
// "59s", "1m", "1h 0m", "1d 0h": how long a native service has run.
[[nodiscard]] std::string native_uptime_text(std::uint64_t seconds);

// The row of a MySQL container (docker mode): when there is one it is the database, and
// the host's server is not listed.
inline constexpr std::string_view kMySqlContainerRow = "MySQL";
// The "Database" infra row: the host's MySQL-protocol server on the configured port.
[[nodiscard]] ServiceInfo database_service_row(const config::ZentrixConfig& config);

// The local Docker Engine, pinged: Docker when the client cannot be made,
// DockerNotRunning when the engine does not answer.
[[nodiscard]] Result<clients::DockerClient> connect_docker();

// The docker-mode listing for an already loaded configuration.
[[nodiscard]] Result<std::vector<ServiceInfo>> list_docker_services(const config::ZentrixConfig& config);

// The service keys of a compose file's top-level "services:" section, read line by line
// (no YAML parser: the file is ours and only its keys matter here).
[[nodiscard]] std::vector<std::string> compose_service_names(std::string_view compose_text);

// A service of the compose file: its key and the name of its container (its
// `container_name:`, else the key).
struct ComposeService {
  std::string key;
  std::string container_name;
  friend bool operator==(const ComposeService&, const ComposeService&) = default;
};
[[nodiscard]] std::vector<ComposeService> compose_services(std::string_view compose_text);

// How the row of a service whose container is gone begins its detail.
inline constexpr std::string_view kNotCreated = "Not created";
// Whether the row is such a row.
[[nodiscard]] inline bool without_container(const ServiceInfo& row) {
  return row.detail && row.detail->starts_with(kNotCreated);
}
// The row of a hospital service that the compose file has and the engine has no container
// of: stopped, saying so, and started (created) from the compose file like any stopped one.
[[nodiscard]] ServiceInfo missing_container_row(const catalog::Service& service, std::string_view container_name);
// The rows of the services that should run (the compose file's hospital services, less
// those whose flag the hospital's cloud record has off) and that `listed` has no row of.
[[nodiscard]] std::vector<ServiceInfo> expected_without_container(const config::ZentrixConfig& config,
                                                                  const std::vector<ComposeService>& compose,
                                                                  const std::vector<ServiceInfo>& listed);
// All the services that should run, each as the row of one without a container: what is
// known of them when the engine cannot be asked.
[[nodiscard]] std::vector<ServiceInfo> expected_docker_rows(const config::ZentrixConfig& config);

// A health probe to run for one running container.
struct ProbeJob {
  std::string container_name;
  std::string health_path;
  std::optional<std::uint16_t> probe_port;
  std::uint16_t service_host_port = 0;
};

struct ProbeResult {
  std::string container_name;
  std::optional<std::string> detail;
  std::uint64_t elapsed_ms = 0;
  std::optional<ServiceHealth> health;
  // The service's own actuator said UP or DOWN: a verdict as strong as the engine's.
  bool reported = false;
};

// The row of one container matched to `known`, and the probe job it needs, if any.
struct DockerRow {
  ServiceInfo row;
  std::optional<ProbeJob> probe;
};
[[nodiscard]] DockerRow docker_row(const clients::DockerContainer& container, const KnownService& known);

// The engine's restarts of a container from its record (GET /containers/{id}/json);
// nothing when the record does not have them.
[[nodiscard]] std::optional<EngineRestarts> engine_restarts_from_record(const nlohmann::json& record);
// A container in the state "created" that was made kNeverStartedAfter or longer ago (from
// its record) is stopped, saying so: the start that should have followed was cut off.
inline constexpr std::chrono::seconds kNeverStartedAfter{60};
void mark_never_started(ServiceInfo& row, const nlohmann::json& record, std::chrono::system_clock::time_point now);
// A row of a container that keeps restarting (keeps_restarting) is an error that says so.
void mark_restarting(ServiceInfo& row, const EngineRestarts& restarts, std::chrono::system_clock::time_point now);

// Runs one probe against 127.0.0.1: HTTP on the probe port, and for actuator paths a
// TCP check of the service port when HTTP does not answer. No result leaves the row as built.
[[nodiscard]] std::optional<ProbeResult> run_container_probe(const ProbeJob& job);

// The verdict an HTTP answer of a container's health endpoint gives (step one of the probe).
[[nodiscard]] ProbeResult container_probe_verdict(const ProbeJob& job, long http_status, std::string_view body,
                                                  std::uint64_t elapsed_ms);

// A probe's answer put on the container's row, next to the engine's own healthcheck (the
// row's health from the engine's status text): the engine's "unhealthy" is never replaced
// by a weaker answer (a probe that could not tell, or any answer of a plain endpoint); only
// the service's own actuator saying UP is. The probe's words are added to it.
void apply_probe(ServiceInfo& row, const ProbeResult& probe);

}  // namespace zentrix::services
