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

// How long health waits for the local Docker Engine's ping ($DOCKER_HOST, else the
// default socket): the tray polls health, and a hung engine must not hold a request (and
// a blocking thread) for the client's usual two minutes.
inline constexpr std::chrono::seconds kHealthPingTimeout{3};

// How long health answers from the engine's last ping verdict instead of pinging again.
// Pollers come many at a time while the engine is busiest (listings, pulls, restores),
// and a ping then waits behind that work: one ping per period serves them all. A reply's
// `docker_connected` is at most this old plus one ping (kHealthPingTimeout at worst);
// a removed engine socket shows at once.
inline constexpr std::chrono::seconds kEngineVerdictLife{1};

}  // namespace zentrix::daemon
