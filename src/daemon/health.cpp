/*
 * Answers the health route in two steps: the quick handler replies at once when no engine socket
 * exists, and otherwise leaves the request to the blocking handler, which pings Docker. Both build
 * the same reply, differing only in docker_connected.
 */
#include "daemon/health.h"

#include <filesystem>

#include "clients/docker_client.h"
#include "daemon/routes.h"

namespace zentrix::daemon {

base::Json health_to_json(const HealthResponse& health) {
  return base::Json{{"status", health.status},
                    {"version", health.version},
                    {"uptime_seconds", health.uptime_seconds},
                    {"docker_connected", health.docker_connected}};
}

bool docker_ping() { return clients::DockerClient::connect(kHealthPingTimeout).has_value(); }

bool docker_engine_absent() {
  auto socket = clients::DockerClient::socket_from_environment();
  std::error_code ec;
  // The error_code form returns false for a missing or unreadable path instead of throwing.
  return !socket || !std::filesystem::is_socket(*socket, ec);
}

namespace {

ApiResponse health_reply(const DaemonApiState& state, bool docker_connected) {
  HealthResponse health;
  health.version = ZENTRIX_VERSION;
  // Taken from the steady clock, so a change of the system time cannot bend the uptime.
  health.uptime_seconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state.started).count());
  health.docker_connected = docker_connected;
  return json_reply(health_to_json(health));
}

}  // namespace

ApiResponse api_health(const ApiRequest&, const DaemonApiState& state) { return health_reply(state, docker_ping()); }

std::optional<ApiResponse> api_health_quick(const ApiRequest&, const DaemonApiState& state) {
  if (docker_engine_absent()) return health_reply(state, false);
  return std::nullopt;
}

}  // namespace zentrix::daemon
