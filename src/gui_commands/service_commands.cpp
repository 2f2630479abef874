// Start, stop and restart of one hospital service, the two infra services, the host's
// telemetry and the image updates of the docker mode. Names and tags go to the
// operations unchanged: they check them against the catalogue and the engine's rules
// before anything is started, written or pulled. A native service's JVM started here
// would end with the window: its start, stop and restart are the daemon's when it runs,
// and a start is refused when it does not.

#include <nlohmann/json.hpp>

#include "commands/daemon_handoff.h"
#include "config/store.h"
#include "gui_commands/handlers.h"
#include "infra/infra.h"
#include "services/control.h"
#include "telemetry/telemetry.h"
#include "updates/docker_update.h"

namespace zentrix::gui_commands {

namespace {

using ServiceControl = Status (*)(const config::ZentrixConfig&, std::string_view);

Outcome control(Call& call, ServiceControl operation, std::string_view action) {
  const auto name = call.text("name");
  auto config = config::load_config();
  if (!config) return display_error(config.error());
  auto by_daemon = commands::control_by_daemon(*config, name, action);
  if (!by_daemon) return std::unexpected(by_daemon.error());
  if (*by_daemon) return encode_null();
  return encode_status(operation(*config, name));
}

}  // namespace

Outcome start_service(Call& call) { return control(call, services::start_managed_service, "start"); }

Outcome stop_service(Call& call) { return control(call, services::stop_managed_service, "stop"); }

Outcome restart_service(Call& call) { return control(call, services::restart_managed_service, "restart"); }

Outcome control_infra_service(Call& call) {
  const auto name = call.text("name");
  const auto action = call.text("action");
  // The web server started here would end with the window: the daemon's it is.
  auto config = config::load_config();
  if (!config) return encode_text_result(std::unexpected(config.error().to_string()));
  return encode_text_result(commands::infra_action_here_or_by_daemon(*config, name, action));
}

Outcome get_telemetry_snapshot(Call&) {
  return encode(telemetry::telemetry_snapshot_to_json(telemetry::collect_telemetry_snapshot()));
}

Outcome update_docker_service(Call& call) {
  const auto service = call.text("serviceName");
  const auto tag = call.text("newTag");
  return encode_result(updates::update_docker_service_image(service, tag), updates::docker_update_result_to_json);
}

Outcome rollback_docker_service(Call& call) {
  const auto service = call.text("serviceName");
  return encode_result(updates::rollback_docker_service_image(service), updates::docker_update_result_to_json);
}

}  // namespace zentrix::gui_commands
