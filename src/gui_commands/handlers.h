#pragma once

// The handlers of the command table, one group per file. Each reads its arguments, calls
// one operation of a feature module and encodes its result (see contract.h).

#include "gui_commands/contract.h"

namespace zentrix::gui_commands {

// The answer of a row whose command this build does not have yet.
Outcome not_yet_available(Call& call);

// Service control, infra services, telemetry and image updates (service_commands.cpp).
Outcome start_service(Call& call);
Outcome stop_service(Call& call);
Outcome restart_service(Call& call);
Outcome control_infra_service(Call& call);
Outcome get_telemetry_snapshot(Call& call);
Outcome update_docker_service(Call& call);
Outcome rollback_docker_service(Call& call);

// Logs (log_commands.cpp).
Outcome get_container_logs(Call& call);
Outcome list_log_files(Call& call);
Outcome read_log_file(Call& call);
Outcome tail_log_stop(Call& call);

// Elevation (elevation_commands.cpp).
Outcome is_elevated(Call& call);

}  // namespace zentrix::gui_commands
