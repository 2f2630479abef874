#pragma once

// Start and stop of the native services' processes: a module service is a JVM started
// from its active JAR under the supervisor, with its log file and PID file; the two web
// services are the managed nginx.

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

// True when nothing accepts connections on 127.0.0.1 at `port` before `timeout_secs`
// pass; with 0 exactly one attempt is made.
[[nodiscard]] bool wait_port_free(std::uint16_t port, std::uint64_t timeout_secs);

}  // namespace zentrix::services
