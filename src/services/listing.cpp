/*
 * Picks the native or docker listing by the configured deployment mode, and builds the database
 * row that both share.
 */
#include "services/listing.h"

#include "config/config.h"
#include "config/store.h"
#include "infra/infra.h"

namespace zentrix::services {

// Both listings show the database as their first infra row.
ServiceInfo database_service_row(const config::ZentrixConfig& config) {
  const infra::DatabaseRow db = infra::database_row(config);
  ServiceInfo row;
  row.name = db.name;
  row.status = db.running ? ServiceStatus::Running : ServiceStatus::Stopped;
  row.ports = db.ports;
  row.detail = db.detail;
  row.infra = true;
  return row;
}

Result<std::vector<ServiceInfo>> list_services() {
  auto config = config::load_config();
  // Without a configuration the mode is unknown, so the load error is returned and nothing is
  // listed.
  if (!config) return fail(config.error());
  // Any mode other than Native gets the docker listing.
  if (config->deployment_mode == config::DeploymentMode::Native) return list_native_services(*config);
  return list_docker_services(*config);
}

}  // namespace zentrix::services
