#pragma once

// The port and API key the running daemon serves with. The daemon reads zentrix.toml once,
// at its start: a daemon.port or daemon.api_key saved afterwards is for its next start.
// Until then whatever calls the daemon (the command line, the page, the tray) and every
// service given the token route must use what the daemon actually serves, or they would
// call a port anyone may listen on, or take the genuine daemon for another program. So the
// daemon records both, once it listens, in an owner-only file of the base folder (it holds
// the key), and takes the record away when it stops. A record a killed daemon left behind
// counts only while the process it names still listens on the port it names.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "error/app_error.h"
#include "os/process.h"

namespace zentrix::config {

inline constexpr std::string_view kDaemonInUseFile = "daemon-in-use.json";

struct DaemonInUse {
  os::Pid pid = 0;
  std::uint16_t port = 0;
  std::string api_key;
  friend bool operator==(const DaemonInUse&, const DaemonInUse&) = default;
};

// Written by the daemon, for this process, once it listens on `port`.
[[nodiscard]] Status record_daemon_in_use(std::uint16_t port, std::string_view api_key);
// Taken away by the daemon as it ends: only its own record (a later daemon's stays).
void forget_daemon_in_use();

// The record of the daemon running now for the base folder `base`: none without a record,
// or when the process it names is gone or no longer listens on its port.
[[nodiscard]] std::optional<DaemonInUse> running_daemon_in(const std::filesystem::path& base);

// The daemon section to reach the daemon, or to point a service at, by: the running
// daemon's port and key over the settings' (the rest is the settings'), the settings'
// alone when no daemon runs. For the current base folder.
[[nodiscard]] DaemonConfig daemon_in_use(const ZentrixConfig& config);
// The same for the installation whose base folder is `base`, with its settings `config`.
[[nodiscard]] DaemonConfig daemon_in_use_in(const std::filesystem::path& base, const ZentrixConfig& config);

// The token route a service posts to, on this machine, for the daemon at `port`: the
// native services' environment and the compose file's services both take it from here.
[[nodiscard]] std::string token_endpoint_url(std::uint16_t port);
// The names a service reads the token route and its key from.
inline constexpr std::string_view kTokenEndpointVariable = "ZELV_TOKEN_ENDPOINT";
inline constexpr std::string_view kTokenKeyVariable = "ZELV_TOKEN_KEY";

// Whether the settings name another port or key than the running daemon serves with: the
// change waits for the daemon's restart.
[[nodiscard]] bool daemon_restart_pending(const ZentrixConfig& config);

// The sentence that says so, naming what waits ("daemon.port", "daemon.api_key").
[[nodiscard]] std::optional<std::string> daemon_restart_notice(const ZentrixConfig& config);

}  // namespace zentrix::config
