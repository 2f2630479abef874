#pragma once

// Start and stop of the native services' processes: a module service is a JVM started
// from its active JAR under the supervisor, with its log file and PID file; the two web
// services are the managed nginx.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "error/app_error.h"

namespace zentrix::services {

// Starts one native service; does not wait for it to become healthy.
[[nodiscard]] Status start_native_service(const config::ZentrixConfig& config, std::string_view service);

// Stops one native service. Fails only when its process survives the kill (its PID file
// then stays).
[[nodiscard]] Status stop_native_service(const config::ZentrixConfig& config, std::string_view service);

// How long a started service gets to answer its health, and how often it is asked.
struct HealthWait {
  std::chrono::milliseconds limit{std::chrono::seconds(150)};
  std::chrono::milliseconds poll{std::chrono::milliseconds(500)};
};

// Waits until the service's process answers its health: its actuator on the management
// port says UP, or, where no actuator answers for it (secured, switched off, not on its
// own port), its HTTP port takes connections. Fails as soon as the process is gone, and when `wait.limit`
// passes, saying which.
[[nodiscard]] Status wait_until_healthy(const config::ZentrixConfig& config, std::string_view service,
                                        const HealthWait& wait = {});

// True when nothing accepts connections on 127.0.0.1 at `port` before `timeout_secs`
// pass; with 0 exactly one attempt is made.
[[nodiscard]] bool wait_port_free(std::uint16_t port, std::uint64_t timeout_secs);

}  // namespace zentrix::services
