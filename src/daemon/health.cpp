#include "daemon/health.h"

#include <filesystem>
#include <mutex>
#include <optional>

#include "clients/docker_client.h"
#include "daemon/routes.h"

namespace zentrix::daemon {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

base::Json health_to_json(const HealthResponse& health) {
  return base::Json{{"status", health.status},
                    {"version", health.version},
                    {"uptime_seconds", health.uptime_seconds},
                    {"docker_connected", health.docker_connected}};
}

namespace {

// The engine's socket when one exists to ask: none when $DOCKER_HOST is unusable or the
// socket is gone (a stopped engine removes it), so that no ping is needed to say no.
std::optional<fs::path> engine_socket() {
  auto socket = clients::DockerClient::socket_from_environment();
  std::error_code ec;
  if (!socket || !fs::is_socket(*socket, ec)) return std::nullopt;
  return std::move(*socket);
}

// The last ping's verdict, for the socket it asked; one engine per process, so one
// verdict serves every health request of the daemon.
class EngineVerdicts {
 public:
  std::optional<bool> recent(const fs::path& socket, SteadyClock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!learned_ || socket_ != socket || now - *learned_ >= kEngineVerdictLife) return std::nullopt;
    return connected_;
  }

  void remember(const fs::path& socket, bool connected, SteadyClock::time_point learned) {
    std::lock_guard lock(mutex_);
    socket_ = socket;
    connected_ = connected;
    learned_ = learned;
  }

 private:
  std::mutex mutex_;
  fs::path socket_;
  bool connected_ = false;
  std::optional<SteadyClock::time_point> learned_;
};

EngineVerdicts& engine_verdicts() {
  static EngineVerdicts verdicts;
  return verdicts;
}

ApiResponse health_reply(const DaemonApiState& state, bool docker_connected) {
  HealthResponse health;
  health.version = ZENTRIX_VERSION;
  health.uptime_seconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - state.started).count());
  health.docker_connected = docker_connected;
  return json_reply(health_to_json(health));
}

}  // namespace

ApiResponse api_health(const ApiRequest&, const DaemonApiState& state) {
  auto socket = engine_socket();
  if (!socket) return health_reply(state, false);
  const bool connected = clients::DockerClient::connect(*socket, kHealthPingTimeout).has_value();
  // Stamped when the answer came: a ping that waited on a busy engine still spares the
  // requests after it a period's worth of pings.
  engine_verdicts().remember(*socket, connected, SteadyClock::now());
  return health_reply(state, connected);
}

std::optional<ApiResponse> api_health_quick(const ApiRequest&, const DaemonApiState& state) {
  auto socket = engine_socket();
  if (!socket) return health_reply(state, false);
  if (auto known = engine_verdicts().recent(*socket, SteadyClock::now())) return health_reply(state, *known);
  return std::nullopt;
}

}  // namespace zentrix::daemon
