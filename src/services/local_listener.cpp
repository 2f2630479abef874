#include "services/local_listener.h"

#include <fmt/format.h>

#include "config/store.h"
#include "infra/database_log.h"
#include "os/listening_ports.h"

namespace zentrix::services {

std::optional<std::string> foreign_service_listener(std::string_view host, std::uint16_t port,
                                                    std::string_view service) {
  if (!infra::is_local_database_host(host)) return std::nullopt;
  const auto owner = os::untrusted_port_listener(port, config::base_dir());
  if (!owner) return std::nullopt;
  return fmt::format("Another program holds port {} (a program of user {}, uid {}): it is not {}, and was sent nothing",
                     port, owner->user, owner->uid, service);
}

}  // namespace zentrix::services
