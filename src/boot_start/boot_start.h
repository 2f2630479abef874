#pragma once

// When the daemon starts (usually at boot) it brings the hospital services up once,
// without waiting for the watchdog's first pass: in docker mode every known container
// that is not running and not stopped on purpose, in native mode the database server and
// then the native services. Whatever stays down is left to the watchdog.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "clients/docker_client.h"
#include "config/config.h"
#include "daemon/runtime.h"
#include "services/native_action.h"

namespace zentrix::boot_start {

inline constexpr std::chrono::seconds kEngineWait{180};
inline constexpr std::chrono::seconds kEngineRetry{3};
inline constexpr std::chrono::seconds kMySqlWait{60};
inline constexpr std::chrono::seconds kMySqlRetry{2};
inline constexpr std::chrono::milliseconds kMySqlProbeTimeout{600};
// The database's unit when the service manager names none: Debian's MySQL and MariaDB
// servers both answer to it.
inline constexpr const char* kFallbackMySqlUnit = "mysql";

struct DockerBootTally {
  unsigned started = 0;
  unsigned already_running = 0;
  unsigned skipped = 0;
  unsigned failed = 0;

  friend bool operator==(const DockerBootTally&, const DockerBootTally&) = default;
};

// Waits (up to 180 s on the job's clock) for the Docker Engine, runs `settle` (what an
// update cut off half way left is finished) once it answers, then starts the known
// containers it lists.
void docker_boot_start(const daemon::JobContext& ctx, const std::function<void()>& settle = {});

// The engine, once it answers its ping; nullopt after 180 s (logged) or a stop.
[[nodiscard]] std::optional<clients::DockerClient> wait_for_engine(const daemon::JobContext& ctx);

// Starts, one after another, the listed containers that belong to a known service, are
// not running and are not in the manual-stop set; unrelated containers are left alone.
// Once `stop` is requested no further container is started.
[[nodiscard]] DockerBootTally start_known_containers(const std::vector<clients::DockerContainer>& containers,
                                                     const std::stop_token& stop = {});

// Brings the compose file in line with the daemon that runs (a port or key saved since the
// daemon's last start takes effect now), then makes again from it each of `containers` that
// runs, belongs to a known service and was made with another token route or key: it would
// post its token requests, with the key, to a port any local user may hold by now. (One
// that does not run is made again when it is started.) The containers are looked at again
// in the turn every start and stop takes: one stopped by hand since `containers` was
// listed, or marked so, is left as it is. Whether any was made again.
bool follow_daemon_token_route(const clients::DockerClient& docker,
                               const std::vector<clients::DockerContainer>& containers);

using NativeStartResult = std::expected<std::vector<services::NativeServiceAction>, std::string>;

struct NativeBootSteps {
  // The host's database service, if the service manager has one.
  std::function<std::optional<std::string>()> find_mysql_service_name;
  // Runs the service manager's start of that service and waits for it to end.
  std::function<void(const std::string&)> start_host_service;
  // The native services' start step of the setup, without progress events.
  std::function<NativeStartResult()> start_native_services;
};

// The host's service manager: the database service found among its units, and its start.
[[nodiscard]] NativeBootSteps host_native_boot_steps(std::function<NativeStartResult()> start_native_services);

void native_boot_start(const daemon::JobContext& ctx, const NativeBootSteps& steps);

// True when a TCP connection to the first address `host` resolves to opens within 600 ms.
[[nodiscard]] bool mysql_port_reachable(const std::string& host, std::uint16_t port);

}  // namespace zentrix::boot_start
