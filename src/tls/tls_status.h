#pragma once

// Whether the server certificate and its key are in place, and where staff PCs fetch the
// root certificate and the setup script from the file server on port 81.

#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "base/time_text.h"
#include "config/config.h"

namespace zentrix::tls {

struct TlsStatus {
  // Certificate, key and the web server's HTTPS block are all in place: the next start of
  // the web server serves HTTPS.
  bool configured = false;
  std::string server_ip;
  std::optional<std::string> cert_path;
  std::optional<std::string> key_path;
  std::optional<std::string> ca_download_url;
  std::optional<std::string> client_setup_script_url;
  // Why HTTPS is not served as it is (a part missing, a certificate that no longer fits);
  // empty when it is.
  std::vector<std::string> problems;
  base::SysTime checked_at{};
};

// The addresses are filled only when the certificate is in place, `server_ip` is empty or
// an IP address (any other text would change what the URL points at) and the file server
// on port 81 serves the file.
[[nodiscard]] TlsStatus tls_status(const config::ZentrixConfig& config, base::SysTime now);

[[nodiscard]] base::Json tls_status_to_json(const TlsStatus& status);

}  // namespace zentrix::tls
