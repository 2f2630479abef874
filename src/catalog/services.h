#pragma once

// The hospital's services, one row each: the only place that says which services exist,
// on which ports they listen, which database they use, how much memory they get, which
// flag of the hospital's cloud record enables them and which paths the web application
// proxies to them. Every other service table (the native table, the memory plan, the
// cloud flags, nginx's locations, the emergency sweep, Docker's matching table) is built
// from this one, most of them at compile time.

#include <array>
#include <chrono>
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

// The OAuth scope of the Google access tokens a service asks the daemon for.
enum class TokenScope : std::uint8_t {
  None,           // it asks for none
  CloudPlatform,  // Google Cloud APIs (storage, messaging)
  UserinfoEmail,  // the service account's identity only
};

// The share of the JVM memory budget a JAR service gets; None for everything else.
enum class MemoryTier : std::uint8_t { None, Heavy, Standard, Small };

struct Service {
  std::string_view name;  // names its PID, log, manifest and JAR files
  std::uint16_t http_port;
  ManagementPort management;
  Runtime runtime;
  std::optional<std::string_view> database;
  MemoryTier tier = MemoryTier::None;
  // The place in the memory plan's order (heaviest first); only for a tier.
  std::uint8_t plan_rank = 0;
  // Netty's direct buffers carry the images: this service's JVM gets a direct-memory limit.
  bool direct_memory = false;
  std::string_view cloud_module;  // the flag under "modules" of the hospital record; empty: none
  // The place of the flag in the record's module list, which also orders the compose file's
  // services and the images setup pulls; only with a cloud_module.
  std::uint8_t module_rank = 0;
  std::span<const std::string_view> proxy_paths;   // proxied by the web application on port 80
  std::optional<std::string_view> websocket_path;  // proxied with the connection upgrade

  // Docker mode. A container is this service when its image contains one of the patterns
  // (first row first), else when its name is one of the names.
  std::string_view label;  // the container listing's name
  std::span<const std::string_view> image_patterns;
  std::span<const std::string_view> container_names;
  std::optional<std::string_view> container_health;  // the health path; none: no HTTP check
  std::string_view compose_key;       // its service (and container) in the compose file; empty: none
  std::string_view compose_fragment;  // the fragment file that adds it to the compose file
  std::string_view image;             // its image under the hospital's registry
  std::string_view image_tag;         // the tag setup pulls and the templates name; empty: not pulled
  bool image_updates = false;         // its image is updated (and rolled back) on its own
  TokenScope token_scope = TokenScope::None;  // of the tokens it asks the daemon for
  // The key of the services' shared configuration that tells the others its port
  // ("port.auth"); empty: none.
  std::string_view seed_port_key;

  // It asks the daemon for Google access tokens (and is told where in its environment).
  [[nodiscard]] constexpr bool cloud_token() const { return token_scope != TokenScope::None; }
};

// How long a native service may take to start: from its spawn until its health answers.
// One that has not answered by then is down (its start failed; the listing shows it as an
// error rather than as starting).
inline constexpr std::chrono::seconds kNativeStartTime{150};
// How long a started native service must then stay up (its process alive, its health still
// answered) after its first healthy answer before its start counts: a JVM that fails a
// late step of its start-up (a scheduled migration, a second listener) dies within a few
// seconds of answering. Longer than the few seconds of silence a busy service is allowed,
// so that one that stops answering while it keeps running fails its start too.
inline constexpr std::chrono::seconds kNativeStartSettle{10};

// How long the host's database may take, once its service manager took a start or a
// restart, to answer on its configured address (or, after a stop, to stop answering); the
// command line, the page and the cloud's commands say what it did by then.
inline constexpr std::chrono::seconds kDatabaseStartTime{60};

inline constexpr std::string_view kAuth = "zelv-auth";
inline constexpr std::string_view kPacs = "zelv-pacs";
inline constexpr std::string_view kWebApp = "zelv-ostrel";
inline constexpr std::string_view kViewer = "brindle";
inline constexpr std::string_view kDatabase = "mysql";
// The local account a database server of this machine runs as (the MySQL and MariaDB
// packages' own): besides root, the only owner whose listener or socket is taken for the
// database server.
inline constexpr std::array<std::string_view, 1> kDatabaseAccounts{"mysql"};
inline constexpr std::string_view kFileServer = "file-server";

namespace detail {
using sv = std::string_view;
inline constexpr std::array<sv, 5> kAuthPaths{"/authenticate", "/logout/", "/config/", "/allemployees", "/api/msg/"};
inline constexpr std::array<sv, 1> kPelvanPaths{"/pelvan/"};
inline constexpr std::array<sv, 1> kOrvPaths{"/orv/"};
inline constexpr std::array<sv, 1> kPacsPaths{"/pacs/"};
inline constexpr std::array<sv, 1> kJomblePaths{"/jomble/"};
inline constexpr std::array<sv, 1> kCommPaths{"/comm/"};
inline constexpr std::array<sv, 1> kRealtimePaths{"/realtime/"};
inline constexpr std::array<sv, 1> kTarvikPaths{"/tarvik/"};
inline constexpr std::array<sv, 1> kIntegrationPaths{"/integration/"};
inline constexpr std::array<sv, 1> kVendralPaths{"/vendral/"};
inline constexpr std::array<sv, 1> kBridgePaths{"/bridge/"};

// "gcp-zelv-auth" is an older name of Pelvan's image: its row comes before Auth's, whose
// pattern it contains.
inline constexpr std::array<sv, 2> kPelvanImages{"zelv-pelvan", "gcp-zelv-auth"};
inline constexpr std::array<sv, 3> kPelvanNames{"backend", "zelvboot", "im"};
inline constexpr std::array<sv, 1> kOrvImages{"zelv-orv"};
inline constexpr std::array<sv, 1> kOrvNames{"orv"};
inline constexpr std::array<sv, 2> kPacsImages{"zelv-pacs", "gcp-zelv-pacs"};
inline constexpr std::array<sv, 2> kPacsNames{"pacs", "zelvpacs"};
inline constexpr std::array<sv, 1> kAuthImages{"zelv-auth"};
inline constexpr std::array<sv, 1> kAuthNames{"auth"};
inline constexpr std::array<sv, 1> kTarvikImages{"zelv-tarvik"};
inline constexpr std::array<sv, 1> kTarvikNames{"medical"};
inline constexpr std::array<sv, 1> kJombleImages{"zelv-jomble"};
inline constexpr std::array<sv, 1> kJombleNames{"pathology"};
inline constexpr std::array<sv, 2> kCommImages{"zelv-comm", "gcp-zelv-comm"};
inline constexpr std::array<sv, 2> kCommNames{"comm_server", "zelvcomm"};
inline constexpr std::array<sv, 2> kRealtimeImages{"zelv-realtime", "gcp-zelv-realtime"};
inline constexpr std::array<sv, 2> kRealtimeNames{"realtime", "zelvrt"};
inline constexpr std::array<sv, 1> kBridgeImages{"zelv-bridge"};
inline constexpr std::array<sv, 1> kBridgeNames{"bridge"};
inline constexpr std::array<sv, 1> kVendralImages{"zelv-vendral"};
inline constexpr std::array<sv, 2> kVendralNames{"vendral", "hrms"};
inline constexpr std::array<sv, 1> kCounterImages{"zelv-counter"};
inline constexpr std::array<sv, 1> kCounterNames{"counter"};
inline constexpr std::array<sv, 1> kIntegrationImages{"zelv-integration"};
inline constexpr std::array<sv, 1> kIntegrationNames{"integration"};
inline constexpr std::array<sv, 1> kOstrelImages{"zelv-ostrel"};
inline constexpr std::array<sv, 3> kOstrelNames{"frontend", "ui", "zelvui"};
inline constexpr std::array<sv, 1> kBrindleImages{"/brindle:"};
inline constexpr std::array<sv, 1> kBrindleNames{"brindle"};
inline constexpr std::array<sv, 1> kMorrikImages{"zelv-morrik"};
inline constexpr std::array<sv, 1> kMorrikNames{"gh"};
inline constexpr std::array<sv, 1> kMySqlImages{"mysql:"};
inline constexpr std::array<sv, 2> kMySqlNames{"database", "zelvsql"};
inline constexpr std::array<sv, 1> kMetabaseImages{"metabase/metabase"};
inline constexpr std::array<sv, 1> kMetabaseNames{"metabase"};
inline constexpr std::array<sv, 1> kFileServerImages{"nginx:"};
inline constexpr std::array<sv, 1> kFileServerNames{"file-server"};

inline constexpr sv kActuatorHealth = "/actuator/health";

using enum Runtime;
using enum MemoryTier;
using M = ManagementPort;

// The native services come first, in the order the native listing shows them: the
// twelve JAR services, then the two sites of the web tier.
inline constexpr std::array<Service, 18> kRows{{
    {.name = "zelv-pelvan", .http_port = 8081, .management = M::Actuator, .runtime = Jar, .database = "zelv_im",
     .tier = Standard, .plan_rank = 2, .cloud_module = "pelvan", .module_rank = 1, .proxy_paths = kPelvanPaths,
     .label = "Pelvan (Backend)", .image_patterns = kPelvanImages, .container_names = kPelvanNames,
     .container_health = kActuatorHealth, .compose_key = "backend", .compose_fragment = "backend.yml",
     .image = "zelv-pelvan", .image_tag = "latest", .image_updates = true, .seed_port_key = "port.pelvan"},
    {.name = "zelv-orv", .http_port = 8082, .management = M::Actuator, .runtime = Jar, .database = "zelv_orv",
     .tier = Heavy, .plan_rank = 1, .cloud_module = "orv", .module_rank = 2, .proxy_paths = kOrvPaths,
     .label = "ORV", .image_patterns = kOrvImages, .container_names = kOrvNames,
     .container_health = kActuatorHealth, .compose_key = "orv", .compose_fragment = "orv.yml",
     .image = "zelv-orv", .image_tag = "latest", .image_updates = true, .seed_port_key = "port.orv"},
    {.name = kPacs, .http_port = 8083, .management = M::Actuator, .runtime = Jar, .database = "zelv_dicom",
     .tier = Heavy, .plan_rank = 0, .direct_memory = true, .cloud_module = "pacs", .module_rank = 3,
     .proxy_paths = kPacsPaths, .label = "PACS", .image_patterns = kPacsImages, .container_names = kPacsNames,
     .container_health = kActuatorHealth, .compose_key = "pacs", .compose_fragment = "pacs.yml",
     .image = "gcp-zelv-pacs", .image_tag = "latest", .image_updates = true, .token_scope = TokenScope::CloudPlatform,
     .seed_port_key = "port.pacs"},
    {.name = kAuth, .http_port = 8080, .management = M::Actuator, .runtime = Jar, .database = "zelv_auth",
     .tier = Small, .plan_rank = 7, .cloud_module = "auth", .module_rank = 0, .proxy_paths = kAuthPaths,
     .websocket_path = "/ws", .label = "Auth", .image_patterns = kAuthImages, .container_names = kAuthNames,
     .container_health = kActuatorHealth, .compose_key = "auth", .compose_fragment = "auth.yml",
     .image = "zelv-auth", .image_tag = "latest", .seed_port_key = "port.auth"},
    {.name = "zelv-tarvik", .http_port = 8087, .management = M::Actuator, .runtime = Jar, .database = "zelv_med",
     .tier = Standard, .plan_rank = 3, .cloud_module = "tarvik", .module_rank = 7, .proxy_paths = kTarvikPaths,
     .label = "Tarvik (Medical)", .image_patterns = kTarvikImages, .container_names = kTarvikNames,
     .container_health = kActuatorHealth, .compose_key = "medical", .compose_fragment = "medical.yml",
     .image = "zelv-tarvik", .image_tag = "latest", .image_updates = true, .seed_port_key = "port.tarvik"},
    {.name = "zelv-jomble", .http_port = 8084, .management = M::Actuator, .runtime = Jar, .database = "zelv_path",
     .tier = Standard, .plan_rank = 4, .cloud_module = "jomble", .module_rank = 4, .proxy_paths = kJomblePaths,
     .label = "Jomble (Pathology)", .image_patterns = kJombleImages, .container_names = kJombleNames,
     .container_health = kActuatorHealth, .compose_key = "pathology", .compose_fragment = "pathology.yml",
     .image = "zelv-jomble", .image_tag = "latest", .image_updates = true, .seed_port_key = "port.path"},
    {.name = "zelv-comm", .http_port = 8085, .management = M::Actuator, .runtime = Jar, .database = "zelv_im",
     .tier = Standard, .plan_rank = 5, .cloud_module = "comm", .module_rank = 5, .proxy_paths = kCommPaths,
     .label = "Comm", .image_patterns = kCommImages, .container_names = kCommNames,
     .container_health = kActuatorHealth, .compose_key = "comm_server", .compose_fragment = "comm_server.yml",
     .image = "gcp-zelv-comm", .image_tag = "latest", .image_updates = true, .token_scope = TokenScope::UserinfoEmail},
    {.name = "zelv-realtime", .http_port = 8086, .management = M::Actuator, .runtime = Jar, .database = "zelv_im",
     .tier = Standard, .plan_rank = 6, .cloud_module = "realtime", .module_rank = 6, .proxy_paths = kRealtimePaths,
     .label = "Realtime", .image_patterns = kRealtimeImages, .container_names = kRealtimeNames,
     .container_health = kActuatorHealth, .compose_key = "realtime", .compose_fragment = "realtime.yml",
     .image = "gcp-zelv-realtime", .image_tag = "latest", .image_updates = true, .token_scope = TokenScope::CloudPlatform},
    {.name = "zelv-bridge", .http_port = 8094, .management = M::Actuator, .runtime = Jar, .database = "zelv_bridge",
     .tier = Small, .plan_rank = 11, .cloud_module = "bridge", .module_rank = 10, .proxy_paths = kBridgePaths,
     .label = "Bridge", .image_patterns = kBridgeImages, .container_names = kBridgeNames,
     .container_health = kActuatorHealth, .compose_key = "bridge", .compose_fragment = "bridge.yml",
     .image = "zelv-bridge", .image_tag = "latest", .image_updates = true},
    {.name = "zelv-vendral", .http_port = 8089, .management = M::Actuator, .runtime = Jar, .database = "zelv_im",
     .tier = Small, .plan_rank = 9, .cloud_module = "vendral", .module_rank = 8, .proxy_paths = kVendralPaths,
     .label = "Vendral (HRMS)", .image_patterns = kVendralImages, .container_names = kVendralNames,
     .container_health = kActuatorHealth, .compose_key = "hrms", .compose_fragment = "vendral.yml",
     .image = "zelv-vendral", .seed_port_key = "port.hr"},
    {.name = "zelv-counter", .http_port = 8095, .management = M::Actuator, .runtime = Jar, .database = "zelv_im",
     .tier = Small, .plan_rank = 10, .cloud_module = "counter", .module_rank = 9, .label = "Counter",
     .image_patterns = kCounterImages, .container_names = kCounterNames, .container_health = kActuatorHealth,
     .compose_key = "counter", .compose_fragment = "counter.yml", .image = "zelv-counter"},
    {.name = "zelv-integration", .http_port = 8088, .management = M::Actuator, .runtime = Jar,
     .database = "zelv_integration", .tier = Small, .plan_rank = 8, .cloud_module = "integration", .module_rank = 11,
     .proxy_paths = kIntegrationPaths, .label = "Integration", .image_patterns = kIntegrationImages,
     .container_names = kIntegrationNames, .container_health = kActuatorHealth, .compose_key = "integration",
     .compose_fragment = "integration.yml", .image = "zelv-integration", .image_tag = "latest",
     .image_updates = true},
    {.name = kWebApp, .http_port = 80, .management = M::None, .runtime = WebSite, .cloud_module = "ostrel",
     .module_rank = 12, .label = "Ostrel (Frontend)", .image_patterns = kOstrelImages,
     .container_names = kOstrelNames, .container_health = "/", .compose_key = "frontend",
     .compose_fragment = "frontend.yml", .image = "zelv-ostrel", .image_tag = "production", .image_updates = true},
    {.name = kViewer, .http_port = 3000, .management = M::HttpPort, .runtime = WebSite, .cloud_module = "brindle",
     .module_rank = 13, .label = "Brindle", .image_patterns = kBrindleImages, .container_names = kBrindleNames,
     .container_health = "/"},
    {.name = "zelv-morrik", .http_port = 8096, .management = M::Actuator, .runtime = DockerOnly, .label = "Morrik",
     .image_patterns = kMorrikImages, .container_names = kMorrikNames, .container_health = kActuatorHealth},
    {.name = kDatabase, .http_port = 3306, .management = M::None, .runtime = Infra, .label = "MySQL",
     .image_patterns = kMySqlImages, .container_names = kMySqlNames},
    {.name = "metabase", .http_port = 3000, .management = M::HttpPort, .runtime = DockerOnly, .label = "Metabase",
     .image_patterns = kMetabaseImages, .container_names = kMetabaseNames, .container_health = "/api/health"},
    {.name = kFileServer, .http_port = 81, .management = M::None, .runtime = Infra, .label = "File Server",
     .image_patterns = kFileServerImages, .container_names = kFileServerNames, .container_health = "/"},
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

// The port of the service whose shared configuration key is `key`; at compile time an
// unknown key does not compile.
[[nodiscard]] constexpr std::uint16_t port_of_seed_key(std::string_view key) {
  for (const auto& service : kServices) {
    if (service.seed_port_key == key) return service.http_port;
  }
  throw "no service has this port key in the catalogue";
}

// How many rows pass `keep`, for sizing a derived table.
template <class Pred>
[[nodiscard]] constexpr std::size_t count_if(Pred keep) {
  std::size_t n = 0;
  for (const auto& service : kServices) n += keep(service) ? 1 : 0;
  return n;
}

[[nodiscard]] constexpr bool has_cloud_module(const Service& service) { return !service.cloud_module.empty(); }

// The rows with a flag of the hospital record, as catalogue positions in the record's module
// order. Two rows at one rank, or a gap, do not compile.
inline constexpr auto kModuleOrder = [] {
  std::array<std::uint8_t, count_if(has_cloud_module)> order{};
  std::array<bool, order.size()> taken{};
  for (std::size_t i = 0; i < kServices.size(); ++i) {
    if (!has_cloud_module(kServices[i])) continue;
    const std::size_t rank = kServices[i].module_rank;
    if (rank >= order.size() || taken[rank]) throw "module ranks must be 0, 1, 2, … once each";
    taken[rank] = true;
    order[rank] = static_cast<std::uint8_t>(i);
  }
  return order;
}();

// The row whose compose service is `key`; null for none.
[[nodiscard]] constexpr const Service* find_by_compose_key(std::string_view key) {
  if (key.empty()) return nullptr;
  for (const auto& service : kServices) {
    if (service.compose_key == key) return &service;
  }
  return nullptr;
}

// The names of the native services in catalogue order.
[[nodiscard]] std::span<const std::string_view> native_service_names();

}  // namespace zentrix::catalog
