#pragma once

// The local certificate authority and the server certificate, made with mkcert. The CA
// lives in <base>/tls/ca (owner-only) and is never added to this machine's trust stores:
// the server does not need to trust itself, only the staff PCs do, and they get the
// public root certificate. Its private key never leaves that folder.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "os/file.h"
#include "error/app_error.h"

namespace zentrix::tls {

// Where the step reads and writes, for one configuration.
struct TlsPlaces {
  std::filesystem::path ca_root;    // mkcert's CAROOT
  std::filesystem::path certs_dir;  // server.pem and server-key.pem, beside the managed nginx's configuration
  std::filesystem::path https_conf;
  // zelv-root-ca.crt and the staff-PC script, in the data tree beside the compose file:
  // download_root / "zelv-data" / "uploaded-document".
  std::filesystem::path download_dir;
  std::filesystem::path download_root;
  // The root served by the file server on port 81, from which the script fetches the
  // certificate; none when no data tree is configured.
  std::optional<std::filesystem::path> file_server_root;
};
[[nodiscard]] TlsPlaces tls_places(const config::ZentrixConfig& config);
// download_dir opened (made where missing): download_root as the trust rule takes it, the
// data tree below it without following a link. A download_root of another user's (the
// zelv account's home, where no compose file names a folder) is reached from its parent
// in the same way: what is written there is public, and no link leads the write elsewhere.
[[nodiscard]] Result<os::OpenFolder> open_download_dir(const TlsPlaces& places);

// The commands tried for mkcert, in order.
[[nodiscard]] std::vector<std::string> default_mkcert_candidates();

// The first candidate that starts at all when asked for "-version", whatever it answers.
// Internal "mkcert not found. Install it: ... " when none does.
[[nodiscard]] Result<std::string> find_mkcert(const std::vector<std::string>& candidates);

struct TlsFiles {
  std::string summary;
  std::string ca_sha256;  // of the published root certificate, lower-case hex
};

// Makes (or keeps) the CA, issues the server certificate for `server_ip`, "localhost",
// 127.0.0.1 and `local_names` (the host names this server is reached by), publishes the
// root certificate, then installs key and certificate into the certificate folder.
// `server_ip` must have passed check_server_address. Failures are Internal errors; a
// step that fails installs nothing (a published root certificate, which is public, stays).
[[nodiscard]] Result<TlsFiles> generate_tls_files(const std::string& server_ip, const TlsPlaces& places,
                                                  const std::vector<std::string>& mkcert_candidates,
                                                  const std::vector<std::string>& local_names = {});

}  // namespace zentrix::tls
