#pragma once

// The managed nginx: one instance with its own prefix under the base directory, its own
// zelv.conf and pid file, started under the supervisor (so it ends with this program),
// reloaded and stopped through its own "-p" and "-c". The distribution's nginx and its
// /etc/nginx are never used or signalled.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "os/subprocess.h"
#include "config/config.h"
#include "error/app_error.h"
#include "os/file.h"
#include "os/process.h"

namespace zentrix::webserver {

// The parent of the web root: <base>/nginx.
[[nodiscard]] std::filesystem::path nginx_root_dir();
// The first "nginx-*" folder of the nginx root (by name) that holds an nginx binary.
[[nodiscard]] std::optional<std::filesystem::path> find_nginx_dir();
// That folder, or "nginx-1.26.3" in the nginx root: the instance's prefix either way.
[[nodiscard]] std::filesystem::path nginx_dir();
[[nodiscard]] std::filesystem::path nginx_conf_dir();
// logs/error.log under the prefix: the instance's own error log and its start-up output.
[[nodiscard]] std::filesystem::path nginx_error_log_path();
[[nodiscard]] std::filesystem::path nginx_site_conf_path();
// The TLS step's HTTPS server block, and the folder of the certificate and key it names.
[[nodiscard]] std::filesystem::path nginx_https_conf_path();
[[nodiscard]] std::filesystem::path nginx_certs_dir();
// The HTTPS server block when the TLS step has left it with its certificate and key: the
// managed configuration includes it at every start. None before the step has run.
[[nodiscard]] std::optional<std::filesystem::path> served_https_conf();

// A new certificate and its key go in as a pair: both first into one owner-only file
// (kPendingPairName), then each to its own name, then that file goes. A step interrupted
// between them is finished from that file by the next install or nginx start, so nginx
// never reads a key beside the other pair's certificate.
[[nodiscard]] Status install_certificate_pair(const os::OpenFolder& certs, std::string_view key, std::string_view cert);
// Finishes an interrupted install_certificate_pair; nothing to do when none was.
[[nodiscard]] Status finish_certificate_pair(const os::OpenFolder& certs);
// The same in the managed nginx's certificate folder (when it can be opened), failures
// logged: before nginx reads the pair, and before the status looks at it.
void finish_interrupted_pair();

// The binary: the installed folder's, else "nginx" from PATH; NotFound when neither exists.
[[nodiscard]] Result<std::filesystem::path> nginx_program();

// The instance's own arguments followed by `extra`: "-p", "-c" and "-e" pointing into the prefix.
[[nodiscard]] os::Command nginx_command(const std::filesystem::path& program, std::vector<std::string> extra,
                                          std::string description);

// The master process of our instance: the pid in its pid file, when that process is an
// nginx started with our prefix.
[[nodiscard]] std::optional<os::Pid> running_nginx_pid();
[[nodiscard]] bool nginx_running();

// Writes zelv.conf for the configuration and makes our nginx serve it: reloads a running
// instance, else tests the configuration and starts one (ending what an earlier, killed
// instance left behind in our prefix first). Without an nginx-* folder it first installs
// the release bucket's nginx build for this platform (downloaded, checked and unpacked
// into the nginx root); when the bucket offers none or cannot be reached, nginx on PATH
// serves instead, and without that the bucket's error is returned.
[[nodiscard]] Status ensure_nginx(const config::ZentrixConfig& config);

// Makes our running instance read its files again ("-s reload"); nothing when ours is
// not running. No other nginx on the machine is ever signalled.
[[nodiscard]] Status reload_nginx();

// Stops our instance ("-s quit", then a kill of what is left after 2 s) and ends the
// processes that an earlier, killed instance left in our prefix. Fails when one of the web
// tier's ports (80, 81, 3000) still answers afterwards.
[[nodiscard]] Status stop_nginx();

}  // namespace zentrix::webserver
