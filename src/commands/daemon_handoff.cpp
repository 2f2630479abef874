// Native starts, stops, restarts, updates, staged applies and rollbacks from the command
// line and the page go through the daemon when it runs.

#include "commands/daemon_handoff.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/proof.h"
#include "infra/infra.h"
#include "net/http_client.h"
#include "services/control.h"
#include "services/jar_manifest.h"
#include "services/native_table.h"
#include "updates/native_update.h"

namespace zentrix::commands {

namespace {

// Limits only the probe made before a POST. The POST itself runs under the call's own timeout,
// which is 30 minutes for an update.
constexpr auto kDaemonProbeTimeout = std::chrono::seconds(2);

// Exact match against the services' own list. The list is held in a local so that begin and end
// come from the same container.
bool is_native_service(std::string_view name) {
  const auto names = services::jar_service_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

using namespace std::chrono_literals;

// The daemon's answer to an update or an apply, as the caller's own result.
JarResultByDaemon jar_result_by_daemon(const config::ZentrixConfig& config, std::string_view service,
                                       const DaemonCall& call) {
  auto handed = hand_to_daemon(config, service, call);
  if (!handed) return std::unexpected(std::move(handed.error()));
  const auto* body = std::get_if<std::string>(&*handed);
  // HandledHere was returned: nullopt tells the caller to run the operation itself, which is not a
  // failure.
  if (body == nullptr) return std::nullopt;
  // With exceptions turned off, malformed text parses to a discarded value. That value and valid
  // JSON that is no object, such as a bare string, both fail the is_object test and become the
  // error below.
  const auto reply = nlohmann::json::parse(*body, nullptr, false);
  if (!reply.is_object()) return std::unexpected("The daemon's answer is not the update's result: " + *body);
  // An absent field takes the default given here, so a reply without "success" counts as an update
  // that did not succeed, and one without "service" keeps the name that was asked for.
  updates::JarPullResult result;
  result.service = reply.value("service", std::string(service));
  result.success = reply.value("success", false);
  result.local_path = reply.value("local_path", "");
  result.short_sha = reply.value("short_sha", "");
  result.size_mb = reply.value("size_mb", 0.0);
  result.message = reply.value("message", "");
  result.staged = reply.value("staged", false);
  return result;
}

// For operations whose reply text is not needed. True means the daemon answered with success,
// whatever the body says; false means HandledHere, so the caller must still do the work.
std::expected<bool, std::string> done_by_daemon(const config::ZentrixConfig& config, std::string_view service,
                                                const DaemonCall& call) {
  auto handed = hand_to_daemon(config, service, call);
  if (!handed) return std::unexpected(std::move(handed.error()));
  return std::holds_alternative<std::string>(*handed);
}

}  // namespace

namespace {

// The argument `kept` brings its own verb, so that "native services are" and "the web server is"
// both read on into "kept running by the daemon".
std::string would_end_with_caller_text(std::string_view service, std::string_view kept) {
  return fmt::format(
      "{} would be started by this command and would end with it: {} kept running by the daemon, which is not "
      "running. Start it (`zelv-zentrix service start`, or `zelv-zentrix daemon` in a terminal of its own) and "
      "run this again.",
      service, kept);
}

}  // namespace

std::string daemon_needed_text(std::string_view service) {
  return would_end_with_caller_text(service, "native services are");
}

std::string web_server_daemon_needed_text(std::string_view service) {
  return would_end_with_caller_text(service, "the web server is");
}

RunningDaemon running_daemon(const config::ZentrixConfig& config) {
  const auto probe = daemon::probe_local_daemon(config, kDaemonProbeTimeout);
  // Tested first so that a foreign listener becomes an error. A nullopt would tell the callers
  // that no daemon runs, and they would go on to act here.
  if (const auto* other = std::get_if<daemon::ForeignListener>(&probe)) return std::unexpected(other->text + ".");
  const auto proven = daemon::proven_daemon(probe);
  // No proof and no foreign listener counts as no daemon. The port and the key of a link are taken
  // from the proven answer alone.
  if (!proven) return std::nullopt;
  return DaemonLink{proven->port, proven->api_key};
}

std::expected<std::string, std::string> post_to_daemon(const DaemonLink& daemon, const std::string& path,
                                                       const std::string& json_body, std::chrono::seconds timeout) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}{}", daemon.port, path);
  // Without a body the request carries no JSON at all, as with a rollback to the previous build.
  if (!json_body.empty()) request.json(json_body);
  if (!daemon.api_key.empty()) request.headers.emplace_back("x-api-key", daemon.api_key);
  request.total_timeout = timeout;
  // The daemon answers only at the end (a download, a start, the health wait): nothing
  // arrives meanwhile.
  request.low_speed_window = std::chrono::seconds(0);
  auto response = net::http_request(request);
  // Three failures are told apart from here on: no answer at all, an error status with an empty
  // body (the status is put into words), and an error status with a body, which is passed on
  // unchanged as the error text.
  if (!response) return std::unexpected(fmt::format("The daemon did not answer: {}", response.error().message));
  if (response->ok()) return std::move(response->body);
  if (response->body.empty()) return std::unexpected(fmt::format("The daemon answered {}", net::status_text(response->status)));
  return std::unexpected(std::move(response->body));
}

// The order matters. Docker mode and unknown names leave before any probe, a running daemon gets
// the call, and the question whether the operation would start the service is asked only when no
// daemon runs.
Handoff hand_to_daemon(const config::ZentrixConfig& config, std::string_view service, const DaemonCall& call) {
  if (config.deployment_mode != config::DeploymentMode::Native || !is_native_service(service)) {
    return HandledHere{};
  }
  const auto daemon = running_daemon(config);
  // A foreign listener on the port stops the operation here, even one that would start nothing.
  if (!daemon) return std::unexpected(daemon.error());
  if (*daemon) {
    auto answer = post_to_daemon(**daemon, call.path, call.body, call.timeout);
    // A failed POST is not turned into HandledHere: after a timeout the daemon may still be at
    // work on the operation, and running it here as well could do it twice.
    if (!answer) return std::unexpected(std::move(answer.error()));
    return *std::move(answer);
  }
  // The function is tested before it is called because calling an empty std::function throws.
  // Empty means that the operation starts nothing.
  if (call.starts_service && call.starts_service(config, service)) return std::unexpected(daemon_needed_text(service));
  return HandledHere{};
}

// Serves as starts_service for the update: without a daemon, true refuses the update and false
// lets it run in the caller.
bool native_service_up(const config::ZentrixConfig& config, std::string_view service) {
  return updates::update_restarts_service(config, service);
}

JarResultByDaemon update_by_daemon(const config::ZentrixConfig& config, std::string_view service) {
  return jar_result_by_daemon(
      config, service,
      {.path = fmt::format("/api/jars/update/{}", service), .timeout = 30min, .starts_service = native_service_up});
}

JarResultByDaemon apply_by_daemon(const config::ZentrixConfig& config, std::string_view service) {
  return jar_result_by_daemon(config, service,
                              {.path = fmt::format("/api/jars/apply/{}", service),
                               .timeout = 30min,
                               // Nothing staged, or its file gone: the apply refuses before it
                               // starts anything, and says why. A service stopped by hand that
                               // does not run is left stopped, its build staged.
                               .starts_service = [](const config::ZentrixConfig& c, std::string_view name) {
                                 // Looked up only when no daemon runs, since hand_to_daemon calls
                                 // this last.
                                 const auto staged = services::find_staged_update(c, name);
                                 std::error_code ec;
                                 // The error_code overload does not throw, so a path that cannot
                                 // be examined counts as gone. `staged` is tested first because
                                 // the rest of the condition dereferences it.
                                 return staged && std::filesystem::exists(staged->staged_path, ec) &&
                                        (updates::update_restarts_service(c, name) ||
                                         !services::is_manually_stopped(name));
                               }});
}

std::expected<bool, std::string> rollback_by_daemon(const config::ZentrixConfig& config, std::string_view service,
                                                    const std::optional<std::string>& file) {
  // With a file "a.jar" the body is {"file":"a.jar"}; without one it is empty.
  return done_by_daemon(config, service,
                        {.path = fmt::format("/api/jars/rollback/{}", service),
                         .body = file ? nlohmann::json{{"file", *file}}.dump() : std::string(),
                         .timeout = 5min,
                         .starts_service = [](const config::ZentrixConfig& c, std::string_view name) {
                           // Only a service with a running process would be started again by the
                           // rollback. Without one, and without a daemon, the rollback runs in the
                           // caller.
                           return services::running_service_pid(c, name).has_value();
                         }});
}

std::expected<bool, std::string> force_restart_by_daemon(const config::ZentrixConfig& config,
                                                         std::string_view service) {
  // The predicate is true for every service, so without a daemon this is refused. False comes back
  // only in docker mode or for a name that is no native service. The timeout is DaemonCall's
  // default of five minutes.
  return done_by_daemon(config, service,
                        {.path = fmt::format("/api/jars/force-restart/{}", service),
                         .starts_service = [](const config::ZentrixConfig&, std::string_view) { return true; }});
}

std::expected<bool, std::string> control_by_daemon(const config::ZentrixConfig& config, std::string_view service,
                                                   std::string_view action) {
  DaemonCall call{.path = fmt::format("/api/services/{}/{}", service, action)};
  // Any action but "stop" counts as one that starts the service. For "stop" the function stays
  // empty, so without a daemon hand_to_daemon answers HandledHere and the caller stops the service
  // itself.
  if (action != "stop") call.starts_service = [](const config::ZentrixConfig&, std::string_view) { return true; };
  return done_by_daemon(config, service, call);
}

std::expected<std::string, std::string> infra_action_here_or_by_daemon(const config::ZentrixConfig& config,
                                                                      std::string_view name, std::string_view action) {
  // Only the web server is this program's child; a name or action the operation does not
  // know is refused by the operation itself, here.
  const bool known_action = action == "start" || action == "stop" || action == "restart";
  // hand_to_daemon is not used for the web server, because it would answer HandledHere in docker
  // mode, where the web server still belongs to the daemon.
  if (name != infra::kFileServer || !known_action) return services::request_infra_action(name, action);
  const auto daemon = running_daemon(config);
  if (!daemon) return std::unexpected(daemon.error());
  if (*daemon) {
    auto answer = post_to_daemon(**daemon, "/api/infra",
                                 nlohmann::json{{"name", name}, {"action", action}}.dump(), std::chrono::minutes(5));
    if (!answer) return std::unexpected(std::move(answer.error()));
    const auto text = nlohmann::json::parse(*answer, nullptr, false);
    // The reply must be one JSON string: "done" in quotes is unwrapped to the bare word, while an
    // object or plain text is reported as an error along with what was received.
    if (!text.is_string()) return std::unexpected("The daemon's answer is not the operation's text: " + *answer);
    return text.get<std::string>();
  }
  // No daemon runs at this point. A start or restart would tie the web server to this process, so
  // only a stop goes on.
  if (action != "stop") return std::unexpected(web_server_daemon_needed_text(name));
  return services::request_infra_action(name, action);
}

}  // namespace zentrix::commands
