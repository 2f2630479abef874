#pragma once

// A JVM (or nginx) that this program starts is tied to the process that starts it and
// ends with it. Started from the command line it would end with the command, and from the
// window with the window, so native starts, stops, restarts, updates, staged applies and
// rollbacks are handed to the daemon when it runs (it keeps the services running, and
// answers what happened); when it does not run, an operation that would start a service
// is refused, saying how to start the daemon. What starts nothing (a stop, an update or
// rollback of a stopped service) runs in the caller.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/config.h"
#include "updates/jar_pull.h"

namespace zentrix::commands {

// The daemon of this installation, on 127.0.0.1 at its configured port, with its key.
struct DaemonLink {
  std::uint16_t port = 0;
  std::string api_key;
};

// The daemon once it has proven it is this installation's (daemon/proof.h); none when
// nothing answers on its port; the failure ("Another program holds port N ...") when what
// answers does not prove it, which is sent nothing.
using RunningDaemon = std::expected<std::optional<DaemonLink>, std::string>;
[[nodiscard]] RunningDaemon running_daemon(const config::ZentrixConfig& config);
// The daemon's answer to a POST: its body, or its own words for a failure.
[[nodiscard]] std::expected<std::string, std::string> post_to_daemon(const DaemonLink& daemon, const std::string& path,
                                                                     const std::string& json_body,
                                                                     std::chrono::seconds timeout);

struct DaemonCall {
  std::string path;  // the API route, "/api/services/zelv-pacs/start"
  std::string body;  // JSON, or empty
  std::chrono::seconds timeout{std::chrono::minutes(5)};
  // Without the daemon: whether the operation would start the service here. None: never.
  std::function<bool(const config::ZentrixConfig&, std::string_view service)> starts_service;
};

// The caller runs the operation itself: docker mode, a name that is no native service
// (the operation says so), or no daemon and nothing to start.
struct HandledHere {};
// The daemon's reply body, HandledHere, or the text of the failure (the daemon's own
// words, or the refusal below).
using Handoff = std::expected<std::variant<HandledHere, std::string>, std::string>;

[[nodiscard]] Handoff hand_to_daemon(const config::ZentrixConfig& config, std::string_view service,
                                     const DaemonCall& call);

// "{service} would be started by this command and would end with it: ..."
[[nodiscard]] std::string daemon_needed_text(std::string_view service);
// The same for the web server (nginx: the web application, the viewer and the file server).
[[nodiscard]] std::string web_server_daemon_needed_text(std::string_view service);

// Whether an update would stop and start the service: it runs, or its port is taken.
[[nodiscard]] bool native_service_up(const config::ZentrixConfig& config, std::string_view service);

// The operations as the command line and the page hand them over. Each answers what the
// daemon did, nullopt (or false) when the caller runs the operation itself, or the text of
// the failure.
using JarResultByDaemon = std::expected<std::optional<updates::JarPullResult>, std::string>;
// The latest build, restarting a service that runs onto it.
[[nodiscard]] JarResultByDaemon update_by_daemon(const config::ZentrixConfig& config, std::string_view service);
// The staged build, which is always started.
[[nodiscard]] JarResultByDaemon apply_by_daemon(const config::ZentrixConfig& config, std::string_view service);
// To the previous build, or to `file` of the history; a service that runs is restarted.
[[nodiscard]] std::expected<bool, std::string> rollback_by_daemon(const config::ZentrixConfig& config,
                                                                  std::string_view service,
                                                                  const std::optional<std::string>& file);
// Ends the holders of the active JAR and restarts the service.
[[nodiscard]] std::expected<bool, std::string> force_restart_by_daemon(const config::ZentrixConfig& config,
                                                                       std::string_view service);
// "start", "stop" or "restart".
[[nodiscard]] std::expected<bool, std::string> control_by_daemon(const config::ZentrixConfig& config,
                                                                 std::string_view service, std::string_view action);
// An infra service's start, stop or restart (services::request_infra_action) as the window and
// the command line ask for it. The web server's goes to the daemon when it runs, in
// either deployment mode, and answers the daemon's text; without the daemon a start or
// restart is refused, and a stop runs here, as does everything for the host's database,
// which its own service manager keeps.
[[nodiscard]] std::expected<std::string, std::string> infra_action_here_or_by_daemon(
    const config::ZentrixConfig& config, std::string_view name, std::string_view action);

}  // namespace zentrix::commands
