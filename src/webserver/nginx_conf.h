#pragma once

// The text of zelv.conf, the one configuration file of the managed nginx: the web
// application on port 80 (its single-page app plus the services' API paths proxied to
// their local ports), the viewer on 3000 and, when a data tree is configured, the file
// server on 81. Every value written into the text is checked first, so a setting can
// never add or change a directive.

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/services.h"
#include "config/config.h"
#include "error/app_error.h"

namespace zentrix::webserver {

inline constexpr std::uint16_t kWebAppPort = catalog::http_port(catalog::kWebApp);
inline constexpr std::uint16_t kViewerPort = catalog::http_port(catalog::kViewer);
inline constexpr std::uint16_t kFileServerPort = catalog::http_port(catalog::kFileServer);

// The TLS step's files beside zelv.conf: the HTTPS server block and, in the certificate
// folder, the server's certificate and key.
inline constexpr std::string_view kHttpsConfName = "zelv-https.conf";
inline constexpr std::string_view kCertsDirName = "certs";
inline constexpr std::string_view kServerCertName = "server.pem";
inline constexpr std::string_view kServerKeyName = "server-key.pem";
// A new key and certificate together, owner-only, while they are being put in place.
inline constexpr std::string_view kPendingPairName = "server-pair.pending";

struct ProxiedLocation {
  std::string_view path;
  std::uint16_t port;
};

// The web application server's backend locations, in the order they are written: the
// catalogue's proxy paths by port, each service's paths in its own order.
inline constexpr auto kProxiedLocations = [] {
  constexpr std::size_t count = [] {
    std::size_t n = 0;
    for (const auto& service : catalog::kServices) n += service.proxy_paths.size();
    return n;
  }();
  std::array<ProxiedLocation, count> locations{};
  std::size_t i = 0;
  for (const auto& service : catalog::kServices) {
    for (auto path : service.proxy_paths) locations[i++] = {path, service.http_port};
  }
  // Each service has a port of its own, so ordering the blocks of paths by port keeps each
  // service's paths together in their order.
  std::array<std::size_t, count> rank{};
  for (std::size_t k = 0; k < count; ++k) rank[k] = k;
  std::sort(rank.begin(), rank.end(), [&](std::size_t a, std::size_t b) {
    return locations[a].port != locations[b].port ? locations[a].port < locations[b].port : a < b;
  });
  std::array<ProxiedLocation, count> sorted{};
  for (std::size_t k = 0; k < count; ++k) sorted[k] = locations[rank[k]];
  return sorted;
}();

// The WebSocket endpoint, proxied with the connection upgrade.
inline constexpr ProxiedLocation kWebSocketLocation = [] {
  for (const auto& service : catalog::kServices) {
    if (service.websocket_path) return ProxiedLocation{*service.websocket_path, service.http_port};
  }
  throw "the catalogue names no WebSocket endpoint";
}();

// The path text with every backslash replaced by "/".
[[nodiscard]] std::string forward_slash_path(const std::filesystem::path& path);

// What zelv.conf is made of. Paths are written with forward slashes inside double quotes.
struct SiteValues {
  std::filesystem::path mime_types;
  std::string server_ip;  // empty: "localhost"
  std::filesystem::path web_root;
  std::filesystem::path viewer_root;
  std::optional<std::string> data_root;  // unset or empty: no file server
  // The HTTPS server block the TLS step wrote, included at the end of the http block. Its
  // plain-HTTP redirect answers the server address, so the web application's own server
  // then answers the other names only (it stays the default of port 80).
  std::optional<std::filesystem::path> https_conf;
};

// The values of a configuration: its server address, viewer folder and data tree, with
// the web root and mime.types file given by the caller.
[[nodiscard]] SiteValues site_values(const config::ZentrixConfig& config, const std::filesystem::path& mime_types,
                                     const std::filesystem::path& web_root);

// A value nginx would read as something else fails with a Validation error naming it:
// a server address must be an IP address or a host name; a path may not hold '"', ';',
// '{', '}', '$' or a line break.
[[nodiscard]] Status check_server_ip(std::string_view server_ip);
[[nodiscard]] Status check_conf_path(std::string_view what, std::string_view path_text);

// The whole file, or the Validation error of the first bad value.
[[nodiscard]] Result<std::string> build_zelv_conf(const SiteValues& values);

// A small mime.types for an nginx that brings none of its own (the distribution's binary
// run with our own prefix).
[[nodiscard]] std::string_view default_mime_types();

}  // namespace zentrix::webserver
