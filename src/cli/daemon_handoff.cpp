// Native starts, stops, restarts, updates and rollbacks from the command line go through
// the daemon when it runs.

#include "cli/daemon_handoff.h"

#include <algorithm>

#include <fmt/format.h>

#include "net/http_client.h"
#include "services/native_table.h"
#include "updates/native_update.h"

namespace zentrix::cli {

namespace {

// Bounds only the probe that asks whether a daemon is there; the call itself waits for the timeout
// its `DaemonCall` carries.
constexpr auto kDaemonProbeTimeout = std::chrono::seconds(2);

// Exact, case-sensitive match against the JAR service names; any other word makes `hand_to_daemon`
// leave the work to its caller.
bool is_native_service(std::string_view name) {
  const auto names = services::jar_service_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Empty when nothing answers on the configured port within the probe timeout. Port and key come
// from the same effective config, so the POST goes to the port that was probed.
std::optional<DaemonLink> running_daemon(const config::ZentrixConfig& config) {
  const auto daemon = config::effective_daemon_config(config);
  if (!net::local_daemon_answers(daemon.port, kDaemonProbeTimeout)) return std::nullopt;
  return DaemonLink{daemon.port, daemon.api_key};
}

// The daemon's answer to a POST: its body, or its own words for a failure.
std::expected<std::string, std::string> post_to_daemon(const DaemonLink& daemon, const std::string& path,
                                                       const std::string& json_body, std::chrono::seconds timeout) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}{}", daemon.port, path);
  if (!json_body.empty()) request.json(json_body);
  // With no key configured the header is left out rather than sent empty.
  if (!daemon.api_key.empty()) request.headers.emplace_back("x-api-key", daemon.api_key);
  request.total_timeout = timeout;
  // The daemon answers only at the end (a download, a start, the health wait): nothing
  // arrives meanwhile.
  request.low_speed_window = std::chrono::seconds(0);
  auto response = net::http_request(request);
  if (!response) return std::unexpected(fmt::format("The daemon did not answer: {}", response.error().message));
  if (response->ok()) return std::move(response->body);
  // A failure without a body still needs words, so the status text is used.
  if (response->body.empty()) return std::unexpected(fmt::format("The daemon answered {}", net::status_text(response->status)));
  return std::unexpected(std::move(response->body));
}

}  // namespace

std::string daemon_needed_text(std::string_view service) {
  return fmt::format(
      "{} would be started by this command and would end with it: native services are kept running by the "
      "daemon, which is not running. Start it (`zelv-zentrix service start`, or `zelv-zentrix daemon` in a "
      "terminal of its own) and run this again.",
      service);
}

// Three outcomes: `HandledHere` tells the caller to do the work itself, a string is the daemon's
// answer, an error is text for the user. Once the probe was answered, a failed POST is final:
// doing the work here as well could run it twice.
Handoff hand_to_daemon(const config::ZentrixConfig& config, std::string_view service, const DaemonCall& call) {
  if (config.deployment_mode != config::DeploymentMode::Native || !is_native_service(service)) {
    return HandledHere{};
  }
  if (auto daemon = running_daemon(config)) {
    auto answer = post_to_daemon(*daemon, call.path, call.body, call.timeout);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return *std::move(answer);
  }
  // Without a daemon, only work that starts nothing may go on here. A call with no
  // `starts_service` test counts as such work.
  if (call.starts_service && call.starts_service(config, service)) return std::unexpected(daemon_needed_text(service));
  return HandledHere{};
}

bool native_service_up(const config::ZentrixConfig& config, std::string_view service) {
  return updates::service_running_or_port_taken(config, service);
}

}  // namespace zentrix::cli
