#pragma once

// The two texts that make the web client reachable over HTTPS: the nginx server block
// for port 443 (with the redirect from port 80), and the batch script a staff PC runs
// to trust this server's root certificate and to configure its browser. Both are
// filled from checked values only: an address that is not an IP address would change
// what the nginx directives or the script's commands mean.

#include <filesystem>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "webserver/nginx_conf.h"

namespace zentrix::tls {

inline constexpr std::string_view kHttpsConfName = webserver::kHttpsConfName;
inline constexpr std::string_view kClientScriptName = "zelv-secure-setup.bat";
inline constexpr std::string_view kPublishedCaName = "zelv-root-ca.crt";
inline constexpr std::string_view kServerCertName = webserver::kServerCertName;
inline constexpr std::string_view kServerKeyName = webserver::kServerKeyName;
// The web tier's file server, from which the script fetches the root certificate.
inline constexpr int kCaDownloadPort = 81;

// An IPv4 address in dotted form or an IPv6 address (no zone), exactly as given: a
// Validation error "server_ip is not an IP address: '{}'" otherwise.
[[nodiscard]] Status check_server_address(std::string_view server_ip);

// The address as a URL writes it: IPv6 in brackets.
[[nodiscard]] std::string url_host(std::string_view server_ip);

// The server block for `server_ip`, whose certificate and key are "server.pem" and
// "server-key.pem" in `certs_dir`, serving the web application from `web_root` (the
// folder the managed nginx serves it from on port 80).
[[nodiscard]] Result<std::string> render_nginx_https_config(std::string_view server_ip,
                                                            const std::filesystem::path& certs_dir,
                                                            const std::filesystem::path& web_root);

// The staff-PC script for `server_ip`. It refuses a downloaded root certificate whose
// SHA-256 is not `ca_sha256_hex` before it adds anything to the PC's trust store.
[[nodiscard]] Result<std::string> render_client_setup_script(std::string_view server_ip,
                                                             std::string_view ca_sha256_hex);

}  // namespace zentrix::tls
