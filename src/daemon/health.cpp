#include "daemon/health.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "base/http_client.h"
#include "daemon/routes.h"

namespace zentrix::daemon {

namespace {

constexpr std::string_view kDefaultDockerSocket = "/var/run/docker.sock";

// The ping request for the engine that $DOCKER_HOST names (unix:// or tcp://), or for
// the engine's default socket; nothing for an address of another kind.
std::optional<base::HttpRequest> docker_ping_request() {
  base::HttpRequest request;
  std::string_view host;
  if (const char* v = std::getenv("DOCKER_HOST"); v != nullptr && *v != '\0') host = v;
  if (host.empty()) {
    request.unix_socket = std::string(kDefaultDockerSocket);
    request.url = "http://localhost/_ping";
  } else if (host.starts_with("unix://")) {
    request.unix_socket = std::string(host.substr(7));
    request.url = "http://localhost/_ping";
  } else if (host.starts_with("tcp://")) {
    std::string_view authority = host.substr(6);
    authority = authority.substr(0, authority.find('/'));
    request.url = "http://" + std::string(authority) + "/_ping";
  } else {
    return std::nullopt;
  }
  return request;
}

}  // namespace

base::Json health_to_json(const HealthResponse& health) {
  return base::Json{{"status", health.status},
                    {"version", health.version},
                    {"uptime_seconds", health.uptime_seconds},
                    {"docker_connected", health.docker_connected}};
}

bool docker_ping() {
  auto request = docker_ping_request();
  if (!request) return false;
  auto response = base::http_request(*request);
  return response && response->status == 200;
}

bool docker_engine_absent() {
  auto request = docker_ping_request();
  if (!request) return true;
  std::error_code ec;
  return request->unix_socket && !std::filesystem::is_socket(*request->unix_socket, ec);
}

namespace {

ApiResponse health_reply(const DaemonApiState& state, bool docker_connected) {
  HealthResponse health;
  health.version = ZENTRIX_VERSION;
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
