#pragma once

// Whether something listens on a local TCP port, the way the service listing and the
// health probes check it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zentrix::os {

// Connects to `host` (an IPv4 or IPv6 address) at `port`, waiting at most `timeout`,
// and closes the connection again. The time the connect took, or nullopt when it failed.
[[nodiscard]] std::optional<std::chrono::milliseconds> tcp_connect_time(const std::string& host, std::uint16_t port,
                                                                        std::chrono::milliseconds timeout);

}  // namespace zentrix::os
