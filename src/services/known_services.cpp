/*
 * Builds a compile-time table of recognised services from the catalogue and looks containers up in
 * it. A match is a pointer into that static table, so it stays valid for the whole run and must
 * not be freed.
 */
#include "services/known_services.h"
#include "base/text.h"

#include <algorithm>
#include <array>
#include <string>

#include "catalog/services.h"

namespace zentrix::services {

namespace {

using sv = std::string_view;

// The port a service listens on inside its container is the catalogue's HTTP port.
constexpr auto kKnownServices = [] {
  std::array<KnownService, catalog::kServices.size()> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& s = catalog::kServices[i];
    // Positional: the order must follow KnownService's fields.
    table[i] = {s.label, s.image_patterns, s.container_names, s.container_health, s.http_port};
  }
  return table;
}();

}  // namespace

std::span<const KnownService> known_services() { return kKnownServices; }

const KnownService* match_known_service(std::string_view image, std::string_view container_name) {
  const std::string img = base::lower(image);
  for (const auto& service : kKnownServices) {
    for (sv pattern : service.image_patterns) {
      // Only the image is lower-cased, so a pattern with a capital letter could never match, while
      // an empty one would match every image.
      if (img.find(pattern) != std::string::npos) return &service;
    }
  }
  const std::string name = base::lower(container_name);
  for (const auto& service : kKnownServices) {
    for (sv candidate : service.container_names) {
      if (name == candidate) return &service;
    }
  }
  return nullptr;
}

std::uint16_t management_port(const KnownService& service) { return catalog::management_port_for(service.port); }

}  // namespace zentrix::services
