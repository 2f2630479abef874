#pragma once

// Whether the program on a service's port of this machine may be sent a secret, or have
// its answer believed. While a service is down (a restart, an update, a crash) any user
// of the machine may listen on its port. The services run as root (the engine's proxy,
// docker-proxy, publishes a container's port as root too), as this program's user, or as
// the owner of the base folder, which starts them: a listener of any other user is not
// the service.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zentrix::services {

// The refusal when `host` is this machine and another user's program listens on `port`:
// "Another program holds port N (a program of user U, uid N): it is not {service}, and
// was sent nothing". None for a host elsewhere, a port nobody listens on (the request
// then finds nothing), or a listener the service's own.
[[nodiscard]] std::optional<std::string> foreign_service_listener(std::string_view host, std::uint16_t port,
                                                                  std::string_view service);

}  // namespace zentrix::services
