/*
 * Turns a check of who listens on a local port into a ready refusal text. The host is tested
 * first, so a remote one causes no look at this machine's sockets, and of several foreign
 * listeners only the first is described.
 */
#include "services/local_listener.h"

#include <fmt/format.h>

#include "config/store.h"
#include "infra/database_log.h"
#include "os/listening_ports.h"

namespace zentrix::services {

std::optional<std::string> foreign_service_listener(std::string_view host, std::uint16_t port,
                                                    std::string_view service) {
  if (!infra::is_local_database_host(host)) return std::nullopt;
  const auto check = os::check_port_listeners(port, os::TrustedOwners{config::base_dir(), {}});
  if (check.foreign.empty()) return std::nullopt;
  return fmt::format("Another program holds port {} ({}): it is not {}, and was sent nothing", port,
                     os::describe_listener(check.foreign.front()), service);
}

}  // namespace zentrix::services
