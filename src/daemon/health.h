#pragma once

// GET /api/health: the daemon's liveness, polled by the GUI's tray and daemon panel.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/json_fwd.h"

namespace zentrix::daemon {

struct HealthResponse {
  std::string status = "ok";
  std::string version;
  std::uint64_t uptime_seconds = 0;
  bool docker_connected = false;
};

[[nodiscard]] base::Json health_to_json(const HealthResponse& health);

// Whether the local Docker Engine answers its ping ($DOCKER_HOST, else the default
// socket) within kHealthPingTimeout: the tray polls health, and a hung engine must not
// hold a request (and a blocking thread) for the client's usual two minutes.
inline constexpr std::chrono::seconds kHealthPingTimeout{3};
[[nodiscard]] bool docker_ping();
// True when no engine can answer: $DOCKER_HOST is unusable, or the engine's socket
// does not exist.
[[nodiscard]] bool docker_engine_absent();

}  // namespace zentrix::daemon
