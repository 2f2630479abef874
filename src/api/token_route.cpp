// POST /api/gcp/token: short-lived Google access tokens for the hospital services on
// this machine. Only the daemon reads the stored service-account key; a service asks
// by its name, with the daemon's key once one is set (the key layer checks it, as on
// every keyed route), and gets a token of the one scope the catalogue gives it. Nothing is
// cached and nothing of the exchange is logged; why a stored key cannot be used is.

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "api/reply.h"
#include "api/routes.h"
#include "base/log.h"
#include "catalog/services.h"
#include "cloud/token_source.h"
#include "config/store.h"
#include "daemon/auth.h"

namespace zentrix::api {

namespace {

using base::Node;

struct GcpTokenRequest {
  std::optional<std::string> service;
};

GcpTokenRequest read_token_request(const Node& n) {
  auto request = base::read_record<GcpTokenRequest>(
      n, "struct GcpTokenRequest", {}, {{"service", [](GcpTokenRequest& r, const Node& v) { r.service = v.text(); }}});
  if (!request.service) n.fail("missing field `service`");
  return request;
}

// The scope of the tokens the named service asks for; none for a name that asks none.
// Names are compared exactly: "ZELV-PACS" is no service.
std::optional<std::string_view> scope_of(std::string_view service) {
  const catalog::Service* row = catalog::find(service);
  if (row == nullptr) return std::nullopt;
  switch (row->token_scope) {
    case catalog::TokenScope::CloudPlatform: return cloud::kCloudPlatformScope;
    case catalog::TokenScope::UserinfoEmail: return cloud::kUserinfoEmailScope;
    case catalog::TokenScope::None: break;
  }
  return std::nullopt;
}

std::int64_t unix_seconds(const std::optional<std::chrono::system_clock::time_point>& at) {
  if (!at) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(at->time_since_epoch()).count();
}

}  // namespace

ApiResponse api_gcp_token(const ApiRequest& request, const DaemonApiState&) {
  auto body = daemon::read_json_body<GcpTokenRequest>(request, read_token_request);
  if (!body) return std::move(body.error());
  // The key layer lets a peer elsewhere through with the API key; the tokens still go to
  // this machine's services only.
  if (!request.peer || !daemon::is_loopback(request.peer->ip)) {
    return daemon::text_reply(403, "token endpoint is loopback-only");
  }
  const std::string& service = *body->service;
  const auto scope = scope_of(service);
  if (!scope) return daemon::text_reply(400, fmt::format("unknown service '{}'", service));
  auto config = config::load_config();
  if (!config) return daemon::app_error_reply(config.error());
  if (!config->gcs_credentials_path) return daemon::text_reply(412, "No cloud credentials configured.");
  auto source = cloud::create_token_source(*config->gcs_credentials_path, *scope);
  if (!source) {
    // A key file that is missing, damaged or saved on another machine: the service is
    // told that cloud authentication failed, the log says why.
    log::get("api")->warn("Token for {}: the stored key cannot be used: {}", service, source.error().to_string());
    return daemon::app_error_reply(AppError::firestore_auth(source.error().message));
  }
  auto token = source->exchange();
  if (!token) return daemon::internal_error(fmt::format("Failed to mint token: {}", token.error()));
  return sorted_reply({{"access_token", token->access_token},
                       {"expires_at", unix_seconds(token->expires_at)},
                       {"token_type", token->token_type}});
}

}  // namespace zentrix::api
