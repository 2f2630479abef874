#pragma once

// The hospital services that docker mode recognises, by image and then by container name;
// their ports come from the service catalogue.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zentrix::services {

struct KnownService {
  std::string_view name;  // display name
  std::span<const std::string_view> image_patterns;
  std::span<const std::string_view> container_names;
  std::optional<std::string_view> health_path;
  std::uint16_t port;  // the port the service listens on inside its container
};

// The whole table, in match order.
[[nodiscard]] std::span<const KnownService> known_services();

// Pass one: the first entry one of whose image patterns occurs in the lower-cased image.
// Pass two (only when pass one finds nothing): the first entry one of whose container
// names equals the lower-cased container name.
[[nodiscard]] const KnownService* match_known_service(std::string_view image, std::string_view container_name);

// The actuator port: the service port + 1000, held at 65535 rather than wrapping.
[[nodiscard]] std::uint16_t management_port(const KnownService& service);

}  // namespace zentrix::services
