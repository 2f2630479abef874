#include "daemon/routes.h"

#include <array>
#include <fmt/format.h>

#include "base/url_text.h"

namespace zentrix::daemon {

namespace {

constexpr Method G = Method::Get;
constexpr Method P = Method::Post;
constexpr Method U = Method::Put;

// clang-format off
constexpr std::array kRoutes{
    Route{G, "/api/health", "api_health", api_health, api_health_quick},
    Route{G, "/api/services", "api_services", nullptr},
    Route{P, "/api/services/:name/start", "api_services_start", nullptr},
    Route{P, "/api/services/:name/stop", "api_services_stop", nullptr},
    Route{P, "/api/services/:name/restart", "api_services_restart", nullptr},
    Route{G, "/api/services/:name/logs", "api_services_logs", nullptr},
    Route{G, "/api/system", "api_system", nullptr},
    Route{G, "/api/config", "api_get_config", nullptr},
    Route{G, "/api/performance", "api_get_performance", nullptr},
    Route{U, "/api/performance", "api_put_performance", nullptr},
    Route{P, "/api/backup", "api_backup", nullptr},
    Route{G, "/api/backup/list", "api_backup_list", nullptr},
    Route{G, "/api/backup/schedule", "api_get_backup_schedule", nullptr},
    Route{U, "/api/backup/schedule", "api_put_backup_schedule", nullptr},
    Route{G, "/api/updates/check", "api_updates_check", nullptr},
    Route{P, "/api/updates/:service", "api_updates", nullptr},
    Route{P, "/api/rollback/:service", "api_rollback", nullptr},
    Route{P, "/api/exec", "api_exec", nullptr},
    Route{G, "/api/exec/history", "api_exec_history", nullptr},
    Route{G, "/api/exec/allowed", "api_exec_allowed", nullptr},
    Route{G, "/api/alerts", "api_alerts", nullptr},
    Route{P, "/api/alerts/:id/ack", "api_alerts_ack", nullptr},
    Route{P, "/api/restore", "api_restore", nullptr},
    Route{P, "/api/restore/pitr", "api_restore_pitr", nullptr},
    Route{G, "/api/logs/sources", "api_logs_sources", nullptr},
    Route{G, "/api/logs/files", "api_logs_files", nullptr},
    Route{G, "/api/logs/file", "api_logs_file", nullptr},
    Route{P, "/api/pull", "api_pull", nullptr},
    Route{G, "/api/network", "api_network", nullptr},
    Route{P, "/api/network/speedtest", "api_network_speedtest", nullptr},
    Route{P, "/api/seed", "api_seed", nullptr},
    Route{P, "/api/seed/master-data", "api_seed_master_data", nullptr},
    Route{P, "/api/setup/prerequisites/check", "api_setup_prerequisites_check", nullptr},
    Route{P, "/api/setup/databases", "api_setup_databases", nullptr},
    Route{P, "/api/setup/compose", "api_setup_compose", nullptr},
    Route{P, "/api/setup/images", "api_setup_images", nullptr},
    Route{P, "/api/setup/services/start", "api_setup_services_start", nullptr},
    Route{P, "/api/setup/env-files", "api_setup_env_files", nullptr},
    Route{P, "/api/setup/jars", "api_setup_jars", nullptr},
    Route{P, "/api/setup/native-services/start", "api_setup_native_services_start", nullptr},
    Route{P, "/api/setup/init-auth", "api_setup_init_auth", nullptr},
    Route{P, "/api/setup/seed-database", "api_setup_seed_database", nullptr},
    Route{P, "/api/setup/health-check", "api_setup_health_check", nullptr},
    Route{P, "/api/setup/backups", "api_setup_backups", nullptr},
    Route{P, "/api/setup/tls", "api_setup_tls", nullptr},
    Route{P, "/api/setup/reset", "api_setup_reset", nullptr},
    Route{G, "/api/detect", "api_detect", nullptr},
    Route{G, "/api/prerequisites", "api_prerequisites", nullptr},
    Route{G, "/api/deployment-mode", "api_deployment_mode", nullptr},
    Route{G, "/api/modules", "api_modules", nullptr},
    Route{U, "/api/config", "api_put_config", nullptr},
    Route{P, "/api/templates/finalise", "api_templates_finalise", nullptr},
    Route{G, "/api/templates/updates", "api_templates_updates", nullptr},
    Route{P, "/api/templates/apply", "api_templates_apply", nullptr},
    Route{P, "/api/jars/pull", "api_jars_pull", nullptr},
    Route{G, "/api/jars/updates", "api_jars_updates", nullptr},
    Route{P, "/api/jars/update/:service", "api_jars_update", nullptr},
    Route{P, "/api/jars/rollback/:service", "api_jars_rollback", nullptr},
    Route{P, "/api/lan/binlog/ship", "api_lan_binlog_ship", nullptr},
    Route{P, "/api/gcp/token", "api_gcp_token", nullptr},
};
// clang-format on

// Matches `path` against a pattern segment by segment; fills `params` on success.
bool path_matches(std::string_view pattern, std::string_view path,
                  std::vector<std::pair<std::string, std::string>>& params) {
  params.clear();
  while (true) {
    if (pattern.empty() || path.empty()) return pattern.empty() && path.empty();
    if (pattern.front() != '/' || path.front() != '/') return false;
    pattern.remove_prefix(1);
    path.remove_prefix(1);
    auto pe = pattern.find('/');
    auto se = path.find('/');
    std::string_view pseg = pattern.substr(0, pe);
    std::string_view sseg = path.substr(0, se);
    if (pseg.starts_with(':')) {
      if (sseg.empty()) return false;
      params.emplace_back(std::string(pseg.substr(1)), base::percent_decode(sseg, false));
    } else if (pseg != sseg) {
      return false;
    }
    pattern = pe == std::string_view::npos ? std::string_view{} : pattern.substr(pe);
    path = se == std::string_view::npos ? std::string_view{} : path.substr(se);
  }
}

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
  }
  return "";
}

bool selects(Method m, std::string_view method) {
  return method == method_name(m) || (m == Method::Get && method == "HEAD");
}

}  // namespace

std::span<const Route> route_table() { return kRoutes; }

RouteMatch match_route(std::string_view method, std::string_view path) {
  std::vector<std::pair<std::string, std::string>> params;
  std::string allow;
  bool path_known = false;
  for (const Route& route : kRoutes) {
    if (!path_matches(route.path, path, params)) continue;
    if (selects(route.method, method)) return RouteFound{&route, std::move(params)};
    path_known = true;
    if (!allow.empty()) allow += ',';
    allow += method_name(route.method);
    if (route.method == Method::Get) allow += ",HEAD";
  }
  if (path_known) return MethodNotAllowed{std::move(allow)};
  return RouteNotFound{};
}

ApiResponse route_not_available(const Route& route) {
  return text_reply(501, fmt::format("{} {} is not available yet", method_name(route.method), route.path));
}

}  // namespace zentrix::daemon
