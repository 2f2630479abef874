/*
 * Finds the route for a request's method and path in one constant table, and the handler that
 * serves it. match_route() walks the table from the top and stops at the first row where both path
 * and method fit, so where two patterns fit one path with the same method, the earlier row wins.
 * Its result goes to access_of() for the access rule, and a found route goes to resolve_handler()
 * for the function, lane and answer mode. Nothing here changes after start-up, so these functions
 * need no lock.
 */
#include "daemon/routes.h"

#include <array>
#include <fmt/format.h>

#include "base/url_text.h"
#include "daemon/proof.h"

namespace zentrix::daemon {

namespace {

constexpr Method G = Method::Get;
constexpr Method P = Method::Post;
constexpr Method U = Method::Put;
constexpr Access O = Access::Open;
constexpr Access K = Access::Key;
constexpr Access L = Access::LoopbackOrKey;

// clang-format off
constexpr std::array kRoutes{
    Route{G, "/api/health", O, "api_health", api_health, api_health_quick, Lane::Health, Answer::SharedWhileRunning},
    Route{G, "/api/daemon/proof", L, "api_daemon_proof", api_daemon_proof, api_daemon_proof_quick, Lane::Health},
    Route{G, "/api/services", K, "api_services", nullptr},
    Route{P, "/api/services/:name/start", K, "api_services_start", nullptr},
    Route{P, "/api/services/:name/stop", K, "api_services_stop", nullptr},
    Route{P, "/api/services/:name/restart", K, "api_services_restart", nullptr},
    Route{G, "/api/services/:name/logs", K, "api_services_logs", nullptr},
    Route{P, "/api/infra", K, "api_infra_control", nullptr},
    Route{G, "/api/system", K, "api_system", nullptr},
    Route{G, "/api/config", K, "api_get_config", nullptr},
    Route{G, "/api/performance", K, "api_get_performance", nullptr},
    Route{U, "/api/performance", K, "api_put_performance", nullptr},
    Route{P, "/api/backup", K, "api_backup", nullptr},
    Route{G, "/api/backup/list", K, "api_backup_list", nullptr},
    Route{G, "/api/changes", K, "api_changes", nullptr},
    Route{G, "/api/backup/schedule", K, "api_get_backup_schedule", nullptr},
    Route{U, "/api/backup/schedule", K, "api_put_backup_schedule", nullptr},
    Route{G, "/api/updates/check", K, "api_updates_check", nullptr},
    Route{G, "/api/updates/history", K, "api_updates_history", nullptr},
    Route{P, "/api/updates/:service", K, "api_updates", nullptr},
    Route{P, "/api/rollback/:service", K, "api_rollback", nullptr},
    Route{P, "/api/exec", K, "api_exec", nullptr},
    Route{G, "/api/exec/history", K, "api_exec_history", nullptr},
    Route{G, "/api/exec/allowed", K, "api_exec_allowed", nullptr},
    Route{G, "/api/alerts", K, "api_alerts", nullptr},
    Route{P, "/api/alerts/:id/ack", K, "api_alerts_ack", nullptr},
    Route{P, "/api/restore", K, "api_restore", nullptr},
    Route{P, "/api/restore/pitr", K, "api_restore_pitr", nullptr},
    Route{G, "/api/logs/sources", K, "api_logs_sources", nullptr},
    Route{G, "/api/logs/files", K, "api_logs_files", nullptr},
    Route{G, "/api/logs/file", K, "api_logs_file", nullptr},
    Route{P, "/api/pull", K, "api_pull", nullptr},
    Route{G, "/api/network", K, "api_network", nullptr},
    Route{P, "/api/network/speedtest", K, "api_network_speedtest", nullptr},
    Route{P, "/api/seed", K, "api_seed", nullptr},
    Route{P, "/api/seed/master-data", K, "api_seed_master_data", nullptr},
    Route{P, "/api/setup/prerequisites/check", K, "api_setup_prerequisites_check", nullptr},
    Route{P, "/api/setup/databases", K, "api_setup_databases", nullptr},
    Route{P, "/api/setup/compose", K, "api_setup_compose", nullptr},
    Route{P, "/api/setup/images", K, "api_setup_images", nullptr},
    Route{P, "/api/setup/services/start", K, "api_setup_services_start", nullptr},
    Route{P, "/api/setup/env-files", K, "api_setup_env_files", nullptr},
    Route{P, "/api/setup/jars", K, "api_setup_jars", nullptr},
    Route{P, "/api/setup/native-services/start", K, "api_setup_native_services_start", nullptr},
    Route{P, "/api/setup/init-auth", K, "api_setup_init_auth", nullptr},
    Route{P, "/api/setup/seed-database", K, "api_setup_seed_database", nullptr},
    Route{P, "/api/setup/health-check", K, "api_setup_health_check", nullptr},
    Route{P, "/api/setup/backups", K, "api_setup_backups", nullptr},
    Route{P, "/api/setup/tls", K, "api_setup_tls", nullptr},
    Route{P, "/api/setup/reset", K, "api_setup_reset", nullptr},
    Route{G, "/api/detect", K, "api_detect", nullptr},
    Route{G, "/api/prerequisites", K, "api_prerequisites", nullptr},
    Route{G, "/api/deployment-mode", K, "api_deployment_mode", nullptr},
    Route{G, "/api/modules", K, "api_modules", nullptr},
    Route{U, "/api/config", K, "api_put_config", nullptr},
    Route{P, "/api/templates/finalise", K, "api_templates_finalise", nullptr},
    Route{G, "/api/templates/updates", K, "api_templates_updates", nullptr},
    Route{P, "/api/templates/apply", K, "api_templates_apply", nullptr},
    Route{P, "/api/jars/pull", K, "api_jars_pull", nullptr},
    Route{G, "/api/jars/updates", K, "api_jars_updates", nullptr},
    Route{P, "/api/jars/update/:service", K, "api_jars_update", nullptr},
    Route{P, "/api/jars/rollback/:service", K, "api_jars_rollback", nullptr},
    Route{P, "/api/jars/apply/:service", K, "api_jars_apply", nullptr},
    Route{P, "/api/jars/force-restart/:service", K, "api_jars_force_restart", nullptr},
    Route{G, "/api/jars/updates/:service", K, "api_jars_check", nullptr},
    Route{G, "/api/jars/manifest/:service", K, "api_jars_manifest", nullptr},
    Route{G, "/api/jars/holders/:service", K, "api_jars_holders", nullptr},
    Route{P, "/api/jars/download/:service", K, "api_jars_download", nullptr},
    Route{P, "/api/jars/discard/:service", K, "api_jars_discard", nullptr},
    Route{P, "/api/lan/binlog/ship", K, "api_lan_binlog_ship", nullptr},
    Route{P, "/api/gcp/token", K, "api_gcp_token", nullptr},
};
// clang-format on

// Matches `path` against a pattern segment by segment; fills `params` on success.
bool path_matches(std::string_view pattern, std::string_view path,
                  std::vector<std::pair<std::string, std::string>>& params) {
  // match_route() passes the same vector for each row, and a pattern that fails late may already
  // have added values, so they are cleared at each try.
  params.clear();
  while (true) {
    // Both must run out together. "/api/exec" does not match "/api/exec/history", and
    // "/api/system/" does not match "/api/system", as one slash is left over.
    if (pattern.empty() || path.empty()) return pattern.empty() && path.empty();
    if (pattern.front() != '/' || path.front() != '/') return false;
    pattern.remove_prefix(1);
    path.remove_prefix(1);
    // The leading slash is gone, so this finds the end of the segment; npos means it is the last
    // one, and substr() then takes the rest.
    auto pe = pattern.find('/');
    auto se = path.find('/');
    std::string_view pseg = pattern.substr(0, pe);
    std::string_view sseg = path.substr(0, se);
    if (pseg.starts_with(':')) {
      // An empty value is no match: "/api/services//start" does not reach the start route with an
      // empty name.
      if (sseg.empty()) return false;
      // Decoding comes after the split, so an encoded slash cannot add a segment; a handler may
      // therefore find a slash inside a value. Literal segments are compared as sent, without
      // decoding.
      params.emplace_back(std::string(pseg.substr(1)), base::percent_decode(sseg, false));
    } else if (pseg != sseg) {
      return false;
    }
    // The slash is kept for the check at the top of the next turn. The npos case is handled apart
    // because substr(npos) would throw.
    pattern = pe == std::string_view::npos ? std::string_view{} : pattern.substr(pe);
    path = se == std::string_view::npos ? std::string_view{} : path.substr(se);
  }
}

// A new Method needs a case here: without one its name is empty, and selects() would not match its
// routes to a real method.
std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
  }
  return "";
}

// The comparison is exact and case-sensitive: "get" on a known path selects nothing and ends as
// MethodNotAllowed.
bool selects(Method m, std::string_view method) {
  return method == method_name(m) || (m == Method::Get && method == "HEAD");
}

}  // namespace

// The table has static storage, so this span, and the route pointer in RouteFound, stay valid for
// the whole run of the program.
std::span<const Route> route_table() { return kRoutes; }

RouteMatch match_route(std::string_view method, std::string_view path) {
  std::vector<std::pair<std::string, std::string>> params;
  std::string allow;
  const Route* path_known = nullptr;
  for (const Route& route : kRoutes) {
    if (!path_matches(route.path, path, params)) continue;
    // A path match with the wrong method does not end the search, as a later row may take it: POST
    // /api/config passes the GET row and goes on, and PUT /api/config is found further down.
    if (selects(route.method, method)) return RouteFound{&route, std::move(params)};
    if (path_known == nullptr) path_known = &route;
    // The Allow list grows in table order. DELETE /api/updates/check fits the GET row for "check",
    // giving "GET,HEAD", then the POST row for ":service", giving "GET,HEAD,POST".
    if (!allow.empty()) allow += ',';
    allow += method_name(route.method);
    if (route.method == Method::Get) allow += ",HEAD";
  }
  if (path_known != nullptr) return MethodNotAllowed{std::move(allow), path_known->access};
  return RouteNotFound{};
}

// POST /api/health gives Open, from the path's GET row, while an unknown path falls through to
// Key.
Access access_of(const RouteMatch& match) {
  if (const auto* found = std::get_if<RouteFound>(&match)) return found->route->access;
  if (const auto* other = std::get_if<MethodNotAllowed>(&match)) return other->access;
  return Access::Key;
}

std::optional<ResolvedHandler> resolve_handler(const Route& route, const RouteHandlers& plugged) {
  // The route's own handler wins over a plugged one of the same name, and runs with the lane and
  // answer mode of the table row.
  if (route.handler != nullptr) return ResolvedHandler{route.handler, route.lane, route.answer};
  for (const auto& p : plugged) {
    // The lane and answer mode come from the plugged entry here; those in the table row are not
    // used. Entries with a null handler are passed over, and the first usable one of the name is
    // taken.
    if (p.name == route.name && p.handler != nullptr) return ResolvedHandler{p.handler, p.lane, p.answer};
  }
  return std::nullopt;
}

ApiResponse route_without_handler(const Route& route) {
  // Names the row, not the request: a HEAD request shows as GET, and the path keeps its ":name"
  // parts.
  return text_reply(500, fmt::format("{} {} has no handler in this program", method_name(route.method), route.path));
}

}  // namespace zentrix::daemon
