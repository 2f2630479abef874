#pragma once

// The hospital's services, one row each: the only place that says which services exist,
// on which ports they listen, which database they use, how much memory they get, which
// flag of the hospital's cloud record enables them and which paths the web application
// proxies to them. Every other service table (the native table, the memory plan, the
// cloud flags, nginx's locations, the emergency sweep, Docker's matching table) is built
// from this one, most of them at compile time.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zentrix::catalog {

// How a service runs.
enum class Runtime : std::uint8_t {
  Jar,         // a JVM started from the jars directory (native mode) or a container
  WebSite,     // a site of the managed nginx (native mode) or a container
  Infra,       // shown as an infra row, never started or stopped as a service
  DockerOnly,  // only ever seen as a container
};

// Where a service's health endpoint listens.
enum class ManagementPort : std::uint8_t {
  Actuator,  // the HTTP port + 1000 (the actuator's own port)
  HttpPort,  // the HTTP port itself
  None,      // no health port of its own: the shared nginx answers for it
};

// The share of the JVM memory budget a JAR service gets; None for everything else.
enum class MemoryTier : std::uint8_t { None, Heavy, Standard, Small };

struct Service {
  std::string_view name;  // names its PID, log, manifest and JAR files
  std::uint16_t http_port;
  ManagementPort management;
  Runtime runtime;
  std::optional<std::string_view> database;
  MemoryTier tier;
  // The place in the memory plan's order (heaviest first); only for a tier.
  std::uint8_t plan_rank;
  // Netty's direct buffers carry the images: this service's JVM gets a direct-memory limit.
  bool direct_memory;
  std::string_view cloud_module;  // the flag under "modules" of the hospital record; empty: none
  std::span<const std::string_view> proxy_paths;  // proxied by the web application on port 80
  std::optional<std::string_view> websocket_path;  // proxied with the connection upgrade
};

inline constexpr std::string_view kWebApp = "zelv-ostrel";
inline constexpr std::string_view kViewer = "brindle";
inline constexpr std::string_view kFileServer = "file-server";

namespace detail {
inline constexpr std::array<std::string_view, 5> kAuthPaths{"/authenticate", "/logout/", "/config/", "/allemployees",
                                                            "/api/msg/"};
inline constexpr std::array<std::string_view, 1> kPelvanPaths{"/pelvan/"};
inline constexpr std::array<std::string_view, 1> kOrvPaths{"/orv/"};
inline constexpr std::array<std::string_view, 1> kPacsPaths{"/pacs/"};
inline constexpr std::array<std::string_view, 1> kJomblePaths{"/jomble/"};
inline constexpr std::array<std::string_view, 1> kCommPaths{"/comm/"};
inline constexpr std::array<std::string_view, 1> kRealtimePaths{"/realtime/"};
inline constexpr std::array<std::string_view, 1> kTarvikPaths{"/tarvik/"};
inline constexpr std::array<std::string_view, 1> kIntegrationPaths{"/integration/"};
inline constexpr std::array<std::string_view, 1> kVendralPaths{"/vendral/"};
inline constexpr std::array<std::string_view, 1> kBridgePaths{"/bridge/"};

using enum Runtime;
using enum MemoryTier;
using M = ManagementPort;

// The native services come first, in the order the native listing shows them: the
// twelve JAR services, then the two sites of the web tier. {} is "none".
inline constexpr std::array<Service, 18> kRows{{
    // name              port  management   runtime     database            tier     plan direct cloud         proxy paths        websocket
    {"zelv-pelvan",      8081, M::Actuator, Jar,        "zelv_im",          Standard,  2, false, "pelvan",      kPelvanPaths,      {}},
    {"zelv-orv",         8082, M::Actuator, Jar,        "zelv_orv",         Heavy,     1, false, "orv",         kOrvPaths,         {}},
    {"zelv-pacs",        8083, M::Actuator, Jar,        "zelv_dicom",       Heavy,     0, true,  "pacs",        kPacsPaths,        {}},
    {"zelv-auth",        8080, M::Actuator, Jar,        "zelv_auth",        Small,     7, false, "auth",        kAuthPaths,        "/ws"},
    {"zelv-tarvik",      8087, M::Actuator, Jar,        "zelv_med",         Standard,  3, false, "tarvik",      kTarvikPaths,      {}},
    {"zelv-jomble",      8084, M::Actuator, Jar,        "zelv_path",        Standard,  4, false, "jomble",      kJomblePaths,      {}},
    {"zelv-comm",        8085, M::Actuator, Jar,        "zelv_im",          Standard,  5, false, "comm",        kCommPaths,        {}},
    {"zelv-realtime",    8086, M::Actuator, Jar,        "zelv_im",          Standard,  6, false, "realtime",    kRealtimePaths,    {}},
    {"zelv-bridge",      8094, M::Actuator, Jar,        "zelv_bridge",      Small,    11, false, "bridge",      kBridgePaths,      {}},
    {"zelv-vendral",     8089, M::Actuator, Jar,        "zelv_im",          Small,     9, false, "vendral",     kVendralPaths,     {}},
    {"zelv-counter",     8095, M::Actuator, Jar,        "zelv_im",          Small,    10, false, "counter",     {},                {}},
    {"zelv-integration", 8088, M::Actuator, Jar,        "zelv_integration", Small,     8, false, "integration", kIntegrationPaths, {}},
    {kWebApp,              80, M::None,     WebSite,    {},                 None,      0, false, "ostrel",      {},                {}},
    {kViewer,            3000, M::HttpPort, WebSite,    {},                 None,      0, false, "brindle",     {},                {}},
    {"zelv-morrik",      8096, M::Actuator, DockerOnly, {},                 None,      0, false, "",            {},                {}},
    {"mysql",            3306, M::None,     Infra,      {},                 None,      0, false, "",            {},                {}},
    {"metabase",         3000, M::HttpPort, DockerOnly, {},                 None,      0, false, "",            {},                {}},
    {kFileServer,          81, M::None,     Infra,      {},                 None,      0, false, "",            {},                {}},
}};
}  // namespace detail

inline constexpr const std::array<Service, 18>& kServices = detail::kRows;

// The actuator port of an HTTP port: + 1000, held at 65535 rather than wrapping.
[[nodiscard]] constexpr std::uint16_t management_port_for(std::uint16_t http_port) {
  const unsigned sum = static_cast<unsigned>(http_port) + 1000u;
  return sum > 65535u ? std::uint16_t{65535} : static_cast<std::uint16_t>(sum);
}

// The port the service's health endpoint listens on; none under ManagementPort::None.
[[nodiscard]] constexpr std::optional<std::uint16_t> management_port(const Service& service) {
  switch (service.management) {
    case ManagementPort::Actuator: return management_port_for(service.http_port);
    case ManagementPort::HttpPort: return service.http_port;
    case ManagementPort::None: break;
  }
  return std::nullopt;
}

// The native services: what the native mode starts, stops and lists.
[[nodiscard]] constexpr bool is_native(const Service& service) {
  return service.runtime == Runtime::Jar || service.runtime == Runtime::WebSite;
}

// Lookups by position: a null-pointer test is not a constant expression under the
// sanitizers, so the compile-time users never compare pointers.
[[nodiscard]] constexpr std::optional<std::size_t> index_of(std::string_view name) {
  for (std::size_t i = 0; i < kServices.size(); ++i) {
    if (kServices[i].name == name) return i;
  }
  return std::nullopt;
}

// The service that a flag of the hospital record enables; empty for none.
[[nodiscard]] constexpr std::string_view service_of_cloud_module(std::string_view module) {
  if (module.empty()) return {};
  for (const auto& service : kServices) {
    if (service.cloud_module == module) return service.name;
  }
  return {};
}

[[nodiscard]] constexpr const Service* find(std::string_view name) {
  const auto i = index_of(name);
  return i ? &kServices[*i] : nullptr;
}

// A row that must exist; at compile time a missing name does not compile.
[[nodiscard]] constexpr const Service& row(std::string_view name) {
  const auto i = index_of(name);
  if (!i) throw "no such service in the catalogue";
  return kServices[*i];
}

[[nodiscard]] constexpr std::uint16_t http_port(std::string_view name) { return row(name).http_port; }

// How many rows pass `keep`, for sizing a derived table.
template <class Pred>
[[nodiscard]] constexpr std::size_t count_if(Pred keep) {
  std::size_t n = 0;
  for (const auto& service : kServices) n += keep(service) ? 1 : 0;
  return n;
}

// The names of the native services in catalogue order.
[[nodiscard]] std::span<const std::string_view> native_service_names();

}  // namespace zentrix::catalog
